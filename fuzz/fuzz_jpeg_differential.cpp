// Differential fuzz target: a baseline JPEG scan decoded on several threads in small chunks, against
// libjpeg's jpeg_read_coefficients of the same bytes. Every block of the bands the threads say they could
// follow must be libjpeg's, coefficient for coefficient, up to the row of MCUs where libjpeg first warned:
// the program ends a decode at libjpeg's first warning, so what libjpeg makes of damaged data after one is
// never handed out; what the threads cannot follow is libjpeg's to decode.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "libjpeg_support.h"
#include "planes_reader.h"

namespace {

// libjpeg over the bytes in memory; warnings do not stop it, so that it decodes as far as it can, but the
// row of MCUs it was reading at the first one is noted. The decompression is the first member, so that the
// warning handler finds the session from it.
struct Session {
  jpeg_decompress_struct decompress{};
  codecs::LibjpegErrors error{};
  bool created = false;
  JDIMENSION firstWarningRow = ~JDIMENSION{0};
  ~Session() {
    if (created) jpeg_destroy_decompress(&decompress);
  }
};

bool Open(Session& session, const uint8_t* data, size_t size, bool raw) {
  codecs::InstallLibjpegErrors(reinterpret_cast<j_common_ptr>(&session.decompress), session.error,
                               [](j_common_ptr info, int level) {
                                 if (level >= 0) return;
                                 auto* d = reinterpret_cast<j_decompress_ptr>(info);
                                 auto* owner = reinterpret_cast<Session*>(d);
                                 owner->firstWarningRow = std::min(owner->firstWarningRow, d->input_iMCU_row);
                               });
  if (setjmp(session.error.jump)) return false;
  jpeg_create_decompress(&session.decompress);
  session.created = true;
  jpeg_mem_src(&session.decompress, data, size);
  if (jpeg_read_header(&session.decompress, TRUE) != JPEG_HEADER_OK) return false;
  // Enough for any picture the threads take here; larger ones only cost the fuzzer time.
  if (uint64_t{session.decompress.image_width} * session.decompress.image_height > (uint64_t{1} << 22))
    return false;
  if (raw) {
    session.decompress.raw_data_out = TRUE;
    session.decompress.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&session.decompress);
  }
  return true;
}

bool ReadCoefficients(Session& session, std::array<std::vector<JCOEF>, 3>& out) {
  if (setjmp(session.error.jump)) return false;
  jpeg_decompress_struct& d = session.decompress;
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& info = d.comp_info[c];
    for (JDIMENSION row = 0; row < info.height_in_blocks; ++row) {
      JBLOCKARRAY blocks =
          d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), arrays[c], row, 1, FALSE);
      for (JDIMENSION column = 0; column < info.width_in_blocks; ++column)
        out[c].insert(out[c].end(), blocks[0][column], blocks[0][column] + DCTSIZE2);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
  Session started;
  if (!Open(started, data, size, true) || !codecs::PlanesReader::Takes(started.decompress)) return 0;
  uint64_t scanOffset = uint64_t(started.decompress.src->next_input_byte - data);
  int fd = memfd_create("fuzz_jpeg", MFD_CLOEXEC);
  if (fd < 0) return 0;
  codecs::Source source(fd);
  bool written = write(fd, data, size) == static_cast<ssize_t>(size) && source.Size() == int64_t(size);
  std::array<std::vector<JCOEF>, 3> ours;
  uint32_t bands = 0;
  codecs::CodecError error = codecs::CodecError::kUnsupported;
  // Chunks of a few hundred bytes, so that even a small file is cut in several places.
  if (written) {
    error = codecs::DecodeScanCoefficients(started.decompress, source, scanOffset, 3, 256, ours, bands);
  }
  close(fd);
  if (error != codecs::CodecError::kNone || bands == 0) return 0;

  Session oracle;
  std::array<std::vector<JCOEF>, 3> expected;
  if (!Open(oracle, data, size, false) || !ReadCoefficients(oracle, expected)) return 0;
  // jpeg_read_coefficients goes on through any later scan, which may overwrite coefficients; a decoder that
  // streams rows, as this program's does, stops after the first.
  if (oracle.decompress.input_scan_number != 1) return 0;
  const jpeg_decompress_struct& d = started.decompress;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& info = d.comp_info[c];
    // Band b covers each component's block rows up to (b + 1) * 16 picture rows.
    uint64_t rows = std::min<uint64_t>(
        info.height_in_blocks, uint64_t{bands} * 2 * info.v_samp_factor / uint64_t(d.max_v_samp_factor));
    // A row of MCUs holds v_samp_factor rows of the component's blocks.
    rows = std::min<uint64_t>(rows, uint64_t{oracle.firstWarningRow} * uint64_t(info.v_samp_factor));
    size_t count = size_t(rows) * info.width_in_blocks * DCTSIZE2;
    if (expected[c].size() < count || ours[c].size() < count) std::abort();
    for (size_t i = 0; i < count; ++i) {
      if (ours[c][i] != expected[c][i]) {
        std::fprintf(stderr, "component %d, coefficient %zu: ours %d, libjpeg's %d\n", c, i, ours[c][i],
                     expected[c][i]);
        std::abort();
      }
    }
  }
  return 0;
}
