// Differential fuzz target: a baseline JPEG scan decoded on several threads in small chunks, against
// libjpeg's jpeg_read_coefficients of the same bytes. Every block of the bands the threads say they could
// follow must be libjpeg's, coefficient for coefficient, up to the row of MCUs where libjpeg first warned:
// the program ends a decode at libjpeg's first warning, so what libjpeg makes of damaged data after one is
// never handed out; what the threads cannot follow is libjpeg's to decode.
//
// Most of a picture the fuzzer keeps lies past what its data describes (a real photograph cut at the
// input's size limit), so libjpeg is given a copy whose frame header says the picture ends with the last
// band the threads followed: blocks come in the same order from the same bits whatever the height, so every
// block compared is what libjpeg makes of the whole picture, without the cost of the rows never compared.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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

bool ReadCoefficients(Session& session, jvirt_barray_ptr*& arrays) {
  if (setjmp(session.error.jump)) return false;
  arrays = jpeg_read_coefficients(&session.decompress);
  return arrays != nullptr;
}

// A row of a component's blocks as libjpeg holds them; nullptr when libjpeg fails to give it.
JBLOCKROW BlockRow(Session& session, jvirt_barray_ptr array, JDIMENSION row) {
  if (setjmp(session.error.jump)) return nullptr;
  jpeg_decompress_struct& d = session.decompress;
  return d.mem->access_virt_barray(reinterpret_cast<j_common_ptr>(&d), array, row, 1, FALSE)[0];
}

// Where the frame header's height is, found as libjpeg's marker reader finds the frame header (bytes before
// a marker's 0xFF and fill bytes passed over); 0 when there is none before the scan.
size_t FrameHeightAt(const uint8_t* data, size_t size) {
  size_t p = 2;
  for (;;) {
    while (p < size && data[p] != 0xFF) ++p;
    while (p < size && data[p] == 0xFF) ++p;
    if (p >= size) return 0;
    uint8_t code = data[p++];
    if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (code == 0xD8 || code == 0xD9 || code == 0xDA || p + 2 > size) return 0;
    bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
    if (frame) return p + 5 <= size ? p + 3 : 0;  // after the length and the precision
    p += size_t{data[p]} << 8 | data[p + 1];
  }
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

  const jpeg_decompress_struct& d = started.decompress;
  // libjpeg is asked for the followed bands alone, which are whole rows of MCUs.
  std::vector<uint8_t> cut;
  const uint64_t followedRows = uint64_t{bands} * 16;
  if (followedRows < d.image_height) {
    size_t at = FrameHeightAt(data, size);
    if (at != 0) {
      cut.assign(data, data + size);
      cut[at] = uint8_t(followedRows >> 8), cut[at + 1] = uint8_t(followedRows);
    }
  }
  auto oracleSession = std::make_unique<Session>();
  jvirt_barray_ptr* arrays = nullptr;
  bool opened = Open(*oracleSession, cut.empty() ? data : cut.data(), size, false);
  // Should the bytes changed not be the height libjpeg reads, libjpeg has the input as it came.
  const jpeg_decompress_struct& header = oracleSession->decompress;
  if (opened && !cut.empty() &&
      (header.image_height != followedRows || header.image_width != d.image_width ||
       uint64_t(header.src->next_input_byte - cut.data()) != scanOffset)) {
    oracleSession = std::make_unique<Session>();
    opened = Open(*oracleSession, data, size, false);
  }
  Session& oracle = *oracleSession;
  if (!opened || !ReadCoefficients(oracle, arrays)) return 0;
  // jpeg_read_coefficients goes on through any later scan, which may overwrite coefficients; a decoder that
  // streams rows, as this program's does, stops after the first.
  if (oracle.decompress.input_scan_number != 1) return 0;
  for (int c = 0; c < 3; ++c) {
    const jpeg_component_info& info = d.comp_info[c];
    // Band b covers each component's block rows up to (b + 1) * 16 picture rows.
    uint64_t rows = std::min<uint64_t>(
        info.height_in_blocks, uint64_t{bands} * 2 * info.v_samp_factor / uint64_t(d.max_v_samp_factor));
    // A row of MCUs holds v_samp_factor rows of the component's blocks.
    rows = std::min<uint64_t>(rows, uint64_t{oracle.firstWarningRow} * uint64_t(info.v_samp_factor));
    const size_t rowCoefficients = size_t{info.width_in_blocks} * DCTSIZE2;
    if (ours[c].size() < size_t(rows) * rowCoefficients ||
        oracle.decompress.comp_info[c].height_in_blocks < rows)
      std::abort();
    for (JDIMENSION row = 0; row < rows; ++row) {
      JBLOCKROW blocks = BlockRow(oracle, arrays[c], row);
      if (blocks == nullptr) std::abort();
      // The row's blocks lie one after another.
      const JCOEF* expected = reinterpret_cast<const JCOEF*>(blocks);
      const JCOEF* mine = ours[c].data() + row * rowCoefficients;
      if (std::memcmp(mine, expected, rowCoefficients * sizeof(JCOEF)) == 0) continue;
      for (size_t i = 0; i < rowCoefficients; ++i) {
        if (mine[i] != expected[i]) {
          std::fprintf(stderr, "component %d, coefficient %zu: ours %d, libjpeg's %d\n", c,
                       row * rowCoefficients + i, mine[i], expected[i]);
          std::abort();
        }
      }
    }
  }
  return 0;
}
