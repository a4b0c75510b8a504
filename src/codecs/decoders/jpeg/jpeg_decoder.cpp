// JPEG decoding over libjpeg-turbo, reading through a SourceReader; every lost byte of image data is an
// error.
#include "jpeg_decoder.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cmyk.h"
#include "decoders.h"
#include "exif.h"
#include "frame_buffer.h"
#include "jpeg_markers.h"
#include "jpeg_scans.h"
#include "libjpeg_support.h"
#include "planes_reader.h"

namespace codecs {

namespace {

constexpr size_t kInputBufferSize = 64 * 1024;
constexpr uint32_t kRowsPerRead = 16;
// At most this many threads beside the reading one decode a baseline scan: more did not make it faster.
constexpr unsigned kScanWorkers = 4;
// What libjpeg may take beside a buffered frame's coefficients: its row buffers, tables and markers.
constexpr uint64_t kWorkingMemory = uint64_t{32} << 20;
// Warnings that leave every pixel intact; any other warning means lost or damaged data and ends the decode.
bool IsHarmless(int code) {
  return code == JWRN_EXTRANEOUS_DATA || code == JWRN_JFIF_MAJOR || code == JWRN_ADOBE_XFORM ||
         code == JWRN_BOGUS_ICC;
}

// An arithmetic-coded scan may legally end in a marker before its last symbols, which then decode from
// zero bits, so libjpeg says nothing when such a scan meets the end of the file. When the file runs out
// there, a few zero bytes come first: as many as a whole scan can still need. A scan that asks for more was
// cut short: when rows stream, the entropy decoder is the only reader and that ends the decode at once;
// when libjpeg buffers every scan, more zeros follow and the marker reader's count of the ones it skipped
// tells how many the scan took.
constexpr size_t kZerosAWholeScanTakes = 4;
constexpr size_t kZerosAfterThose = 64;

struct SourceManager {
  jpeg_source_mgr base;
  SourceReader* reader;
  bool reachedEnd;     // the file ran out and an end marker stands in for the rest
  bool failed;         // reading the file failed
  bool streaming;      // rows are decoded as they are asked for, from one scan
  size_t zerosServed;  // zero bytes given an arithmetic-coded scan after the file ran out
  bool zerosSkipped;   // the marker reader passed over the last `zerosLeft` of them
  size_t zerosLeft;
  JOCTET buffer[kInputBufferSize];
};

void EmitMessage(j_common_ptr info, int level) {
  if (level >= 0) return;
  int code = info->err->msg_code;
  auto* source = reinterpret_cast<SourceManager*>(reinterpret_cast<j_decompress_ptr>(info)->src);
  if (code == JWRN_EXTRANEOUS_DATA && source->zerosServed > 0 && !source->zerosSkipped &&
      info->err->msg_parm.i[1] == JPEG_EOI) {
    source->zerosSkipped = true;
    source->zerosLeft = size_t(info->err->msg_parm.i[0]);
  }
  if (!IsHarmless(code)) info->err->error_exit(info);
}

// True when a buffered arithmetic-coded scan took more of the zeros after the end of the file than a whole
// one needs.
bool CutInArithmeticScan(const SourceManager& source) {
  if (source.zerosServed == 0) return false;
  size_t taken =
      source.zerosServed - (source.zerosSkipped ? std::min(source.zerosServed, source.zerosLeft) : 0);
  return taken > kZerosAWholeScanTakes;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr info) {
  auto* source = reinterpret_cast<SourceManager*>(info->src);
  size_t got = source->reader->Read(source->buffer, kInputBufferSize);
  if (got == 0) {
    if (source->reader->failed()) {
      source->failed = true;
      info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
    }
    source->reachedEnd = true;
    // Short of a scan's last row of blocks, the scan was cut; it ends here rather than decode the rest of
    // the frame from zeros.
    if (info->arith_code && info->input_iMCU_row + 1 < info->total_iMCU_rows) {
      info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
    }
    if (info->arith_code && source->zerosServed == 0) {
      got = source->zerosServed = kZerosAWholeScanTakes;
      std::memset(source->buffer, 0, got);
    } else {
      if (info->arith_code && source->zerosServed == kZerosAWholeScanTakes) {
        if (source->streaming) info->err->error_exit(reinterpret_cast<j_common_ptr>(info));
        std::memset(source->buffer, 0, kZerosAfterThose);
        got = kZerosAfterThose;
        source->zerosServed += got;
      }
      // libjpeg then stops at the marker; if it still needed data it warns, and that warning is fatal.
      source->buffer[got] = 0xFF;
      source->buffer[got + 1] = JPEG_EOI;
      got += 2;
    }
  }
  source->base.next_input_byte = source->buffer;
  source->base.bytes_in_buffer = got;
  return TRUE;
}

void SkipInputData(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  auto* source = reinterpret_cast<SourceManager*>(info->src);
  auto skip = static_cast<size_t>(count);
  if (skip <= source->base.bytes_in_buffer) {
    source->base.next_input_byte += skip;
    source->base.bytes_in_buffer -= skip;
    return;
  }
  skip -= source->base.bytes_in_buffer;
  source->base.bytes_in_buffer = 0;
  source->reader->Seek(source->reader->position() + skip);
}

// libjpeg's state for one decode, kept where the library's pointers into it stay valid.
struct Session {
  jpeg_decompress_struct decompress{};
  LibjpegErrors error{};
  SourceManager source{};
  KeptMarkers kept;
  bool created = false;

  ~Session() {
    if (created) jpeg_destroy_decompress(&decompress);
  }
};

// Each libjpeg call that may fail runs in one of these small functions, the only places that catch its
// longjmp.
bool ReadHeader(Session& session) {
  jpeg_decompress_struct& decompress = session.decompress;
  InstallLibjpegErrors(reinterpret_cast<j_common_ptr>(&decompress), session.error, EmitMessage);
  if (setjmp(session.error.jump)) return false;
  jpeg_create_decompress(&decompress);
  session.created = true;
  decompress.src = &session.source.base;
  KeepMetadataMarkers(&decompress, session.kept);
  jpeg_read_header(&decompress, TRUE);
  return true;
}

bool StartDecompress(Session& session) {
  if (setjmp(session.error.jump)) return false;
  jpeg_start_decompress(&session.decompress);
  return true;
}

jvirt_barray_ptr* ReadCoefficients(Session& session) {
  if (setjmp(session.error.jump)) return nullptr;
  return jpeg_read_coefficients(&session.decompress);
}

bool ReadRawRows(Session& session, JSAMPIMAGE planes, JDIMENSION rowCount) {
  if (setjmp(session.error.jump)) return false;
  return jpeg_read_raw_data(&session.decompress, planes, rowCount) == rowCount;
}

bool ReadScanlines(Session& session, JSAMPROW* rows, uint32_t rowCount) {
  if (setjmp(session.error.jump)) return false;
  uint32_t done = 0;
  while (done < rowCount) done += jpeg_read_scanlines(&session.decompress, rows + done, rowCount - done);
  return true;
}

class JpegDecoder final : public ImageDecoder {
 public:
  JpegDecoder(const Source& source, const DecodeLimits& limits, bool heldInMemory = false)
      : source_(source), limits_(limits), heldInMemory_(heldInMemory), reader_(source_) {}

  CodecError Open();
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override;
  bool ProvidesYcbcr420() const override { return ycbcr420_; }
  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override;
  CodecError WriteJpegDirectly(int fd, const JpegSettings& settings) override;

 private:
  CodecError Failure() const;
  bool StoredAs420() const;
  bool StoredAsWritten() const;
  CodecError Start();
  CodecError StartPlanes();
  bool MissingScans();
  CodecError ReadMetadata();

  Source source_;
  DecodeLimits limits_;
  bool heldInMemory_;  // the coefficients' copy costs no memory that matters, one scan or several
  SourceReader reader_;
  Session session_;  // after reader_, which its source manager uses
  CmykConverter cmyk_;
  bool isCmyk_ = false;
  bool started_ = false;
  bool transcoded_ = false;
  bool ycbcr420_ = false;  // the stored planes are what the encoder takes
  bool raw_ = false;       // this pass hands out planes, not rows
  std::vector<uint8_t> cmykRow_;
  std::unique_ptr<PlanesReader> planes_;  // after session_, whose decompression its threads use
  uint32_t nextRow_ = 0;
  CodecError failure_ = CodecError::kNone;
};

CodecError JpegDecoder::Failure() const {
  if (session_.source.failed) return CodecError::kIo;
  int code = session_.error.base.msg_code;
  if (code == JERR_OUT_OF_MEMORY) return CodecError::kOutOfMemory;
  if (session_.source.reachedEnd) return CodecError::kTruncated;
  switch (code) {
    case JERR_IMAGE_TOO_BIG:
    case JERR_NO_BACKING_STORE:
    case JERR_WIDTH_OVERFLOW: return CodecError::kTooLarge;
    case JERR_BAD_PRECISION:
    case JERR_SOF_UNSUPPORTED:
    case JERR_NOT_COMPILED:
    case JERR_NOTIMPL:
    case JERR_ARITH_NOTIMPL:
    case JERR_CONVERSION_NOTIMPL: return CodecError::kUnsupported;
    default: return CodecError::kCorrupt;
  }
}

CodecError JpegDecoder::Open() {
  session_.source.base.init_source = InitSource;
  session_.source.base.fill_input_buffer = FillInputBuffer;
  session_.source.base.skip_input_data = SkipInputData;
  session_.source.base.resync_to_restart = jpeg_resync_to_restart;
  session_.source.base.term_source = TermSource;
  session_.source.reader = &reader_;
  session_.kept.mostBytes = limits_.metadataBytes;
  if (!ReadHeader(session_)) return session_.created ? Failure() : CodecError::kOutOfMemory;

  jpeg_decompress_struct& decompress = session_.decompress;
  info_.width = decompress.image_width;
  info_.height = decompress.image_height;
  session_.source.streaming = !jpeg_has_multiple_scans(&decompress);
  // Files with several scans are buffered whole by libjpeg before the first row comes out.
  if (jpeg_has_multiple_scans(&decompress)) {
    if (uint64_t{info_.width} * info_.height > limits_.framePixels) return CodecError::kTooLarge;
    uint64_t blocks = 0;
    for (int c = 0; c < decompress.num_components; ++c) {
      const jpeg_component_info& component = decompress.comp_info[c];
      blocks += uint64_t{component.width_in_blocks} * component.height_in_blocks;
    }
    // Every block takes at least one bit of a Huffman-coded first scan, so a file with fewer bits than the
    // frame has blocks cannot hold it, and is refused before its coefficients are taken.
    const uint64_t fileSize = uint64_t(std::max<int64_t>(0, source_.Size()));
    if (!decompress.arith_code && blocks > 8 * fileSize) return CodecError::kTruncated;
    // Nor are they taken for scans that repeat one another, or that end before the file's end marker.
    const uint64_t held = blocks * sizeof(JBLOCK);
    if (CodecError error = CheckHeldBytes(held, fileSize, limits_); error != CodecError::kNone) return error;
    if (CodecError error = CheckJpegScans(source_, limits_, HoldsMoreThanFree(held, limits_));
        error != CodecError::kNone)
      return error;
    // libjpeg may take the frame's coefficients and its working rows, but nothing beyond.
    decompress.mem->max_memory_to_use =
        long(std::min<uint64_t>(blocks * sizeof(JBLOCK) + kWorkingMemory, LONG_MAX));
  }
  if (CodecError error = ReadMetadata(); error != CodecError::kNone) return error;

  switch (decompress.jpeg_color_space) {
    case JCS_GRAYSCALE:
      decompress.out_color_space = JCS_GRAYSCALE;
      info_.format = PixelFormat::kGray8;
      break;
    case JCS_CMYK:
    case JCS_YCCK: {
      decompress.out_color_space = JCS_CMYK;
      info_.format = PixelFormat::kRgb8;
      isCmyk_ = true;
      // Adobe's writers store CMYK as 255 minus the ink, in plain and YCCK files alike.
      if (CodecError error = cmyk_.Init(metadata_.icc, decompress.saw_Adobe_marker);
          error != CodecError::kNone) {
        return error;
      }
      // Either way the pixels come out as sRGB, which a CMYK profile does not describe.
      metadata_.icc.clear();
      break;
    }
    default:
      decompress.out_color_space = JCS_RGB;
      info_.format = PixelFormat::kRgb8;
      // The planes go to the encoder as stored, neither turned (the EXIF block keeps its Orientation) nor
      // converted (a profile is carried, not applied): the same picture the rows give, without their trip
      // through RGB and back, and with the source's chroma rather than a resampling of it.
      ycbcr420_ = PlanesReader::Takes(decompress);
      break;
  }
  return CodecError::kNone;
}

CodecError JpegDecoder::ReadMetadata() {
  KeptMarkers& kept = session_.kept;
  if (kept.outOfMemory) return CodecError::kOutOfMemory;
  try {
    metadata_.icc = JoinIccProfile(kept);
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  }
  metadata_.exif = std::move(kept.exif);
  kept.iccChunks = {};
  return CodecError::kNone;
}

// When the file ran out, a multi-scan image may still have come out whole: libjpeg stops quietly between
// scans. A progressive image is whole once every coefficient has had its last refinement.
bool JpegDecoder::MissingScans() {
  jpeg_decompress_struct& decompress = session_.decompress;
  if (!session_.source.reachedEnd || !jpeg_has_multiple_scans(&decompress)) return false;
  if (!decompress.progressive_mode || !decompress.coef_bits) return true;
  for (int c = 0; c < decompress.num_components; ++c) {
    for (int k = 0; k < DCTSIZE2; ++k) {
      if (decompress.coef_bits[c][k] != 0) return true;
    }
  }
  return false;
}

CodecError JpegDecoder::Start() {
  if (isCmyk_) {
    try {
      cmykRow_.resize(size_t{info_.width} * 4);
    } catch (const std::bad_alloc&) {
      return CodecError::kOutOfMemory;
    }
  }
  if (!StartDecompress(session_)) return Failure();
  if (MissingScans() || CutInArithmeticScan(session_.source)) return CodecError::kTruncated;
  started_ = true;
  return CodecError::kNone;
}

CodecError JpegDecoder::ReadRows(uint8_t* rows, uint32_t rowCount) {
  if (failure_ != CodecError::kNone) return failure_;
  if (transcoded_ || raw_) return failure_ = CodecError::kCorrupt;
  if (rowCount > info_.height - nextRow_) return failure_ = CodecError::kCorrupt;
  if (!started_) {
    if (CodecError error = Start(); error != CodecError::kNone) return failure_ = error;
  }
  size_t stride = size_t{info_.width} * ChannelCount(info_.format);
  if (isCmyk_) {
    JSAMPROW row = cmykRow_.data();
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      if (!ReadScanlines(session_, &row, 1)) return failure_ = Failure();
      cmyk_.Convert(cmykRow_.data(), rows + stride * i, info_.width);
    }
    return CodecError::kNone;
  }
  JSAMPROW pointers[kRowsPerRead];
  for (uint32_t done = 0; done < rowCount;) {
    uint32_t count = std::min(kRowsPerRead, rowCount - done);
    for (uint32_t i = 0; i < count; ++i) pointers[i] = rows + stride * (done + i);
    if (!ReadScanlines(session_, pointers, count)) return failure_ = Failure();
    done += count;
    nextRow_ += count;
  }
  return CodecError::kNone;
}

CodecError JpegDecoder::StartPlanes() {
  jpeg_decompress_struct& decompress = session_.decompress;
  raw_ = true;
  decompress.raw_data_out = TRUE;
  decompress.out_color_space = JCS_YCbCr;
  if (CodecError error = Start(); error != CodecError::kNone) return error;
  // The scan's data starts at the first byte libjpeg has not taken; a file read whole already is small.
  uint64_t scanOffset =
      session_.source.reachedEnd ? UINT64_MAX : reader_.position() - session_.source.base.bytes_in_buffer;
  auto readRaw = [this](JSAMPIMAGE planes, JDIMENSION rows) {
    return ReadRawRows(session_, planes, rows) ? CodecError::kNone : Failure();
  };
  planes_.reset(new (std::nothrow) PlanesReader(decompress, source_, scanOffset, readRaw));
  if (!planes_) return CodecError::kOutOfMemory;
  return planes_->Start(kScanWorkers);
}

CodecError JpegDecoder::ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) {
  if (!ycbcr420_) return CodecError::kUnsupported;
  if (failure_ != CodecError::kNone) return failure_;
  if (transcoded_ || (started_ && !raw_)) return failure_ = CodecError::kCorrupt;
  // Bands start on even rows, so that each chroma row belongs to one band.
  if (rowCount > info_.height - nextRow_ || (rowCount % 2 != 0 && nextRow_ + rowCount != info_.height))
    return failure_ = CodecError::kCorrupt;
  if (!started_) {
    if (CodecError error = StartPlanes(); error != CodecError::kNone) return failure_ = error;
  }
  if (CodecError error = planes_->Read(band, rowCount); error != CodecError::kNone) return failure_ = error;
  nextRow_ += rowCount;
  return CodecError::kNone;
}

// The JPEG written from the source's coefficients: one compression, owning libjpeg's state.
struct Transcoder {
  jpeg_compress_struct compress{};
  LibjpegErrors error{};
  FdDestination destination{};
  bool created = false;

  ~Transcoder() {
    if (created) jpeg_destroy_compress(&compress);
  }
};

bool CreateTranscoder(Transcoder& transcoder) {
  InstallLibjpegErrors(reinterpret_cast<j_common_ptr>(&transcoder.compress), transcoder.error);
  if (setjmp(transcoder.error.jump)) return false;
  jpeg_create_compress(&transcoder.compress);
  transcoder.created = true;
  return true;
}

// The output's quantisation tables at `quality`, by component, in natural order.
bool OutputTables(Transcoder& transcoder, int components, int quality, const UINT16* tables[]) {
  if (setjmp(transcoder.error.jump)) return false;
  jpeg_compress_struct& compress = transcoder.compress;
  compress.input_components = components;
  compress.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&compress);
  jpeg_set_quality(&compress, quality, TRUE);
  for (int c = 0; c < components; ++c) tables[c] = compress.quant_tbl_ptrs[c == 0 ? 0 : 1]->quantval;
  return true;
}

bool Transcode(Transcoder& transcoder, Session& session, jvirt_barray_ptr* coefficients, int quality,
               const Metadata& metadata) {
  if (setjmp(transcoder.error.jump)) return false;
  jpeg_compress_struct& compress = transcoder.compress;
  jpeg_copy_critical_parameters(&session.decompress, &compress);
  // The same file the rows would give: JFIF 1.01 without a density, the standard component numbering and
  // quantisation tables, no restart markers.
  compress.write_JFIF_header = TRUE;
  compress.JFIF_major_version = 1;
  compress.JFIF_minor_version = 1;
  compress.density_unit = 0;
  compress.X_density = compress.Y_density = 1;
  compress.write_Adobe_marker = FALSE;
  compress.restart_interval = 0;
  compress.restart_in_rows = 0;
  // Huffman tables fitted to the picture, as the rows' encoder fits them: libjpeg holds the coefficients.
  compress.optimize_coding = TRUE;
  jpeg_set_quality(&compress, quality, TRUE);
  for (int c = 0; c < compress.num_components; ++c) {
    jpeg_component_info& component = compress.comp_info[c];
    component.component_id = c + 1;
    component.quant_tbl_no = component.dc_tbl_no = component.ac_tbl_no = c == 0 ? 0 : 1;
  }
  jpeg_write_coefficients(&compress, coefficients);
  WriteMetadataMarkers(&compress, metadata);
  jpeg_finish_compress(&compress);
  return true;
}

// True for 8-bit YCbCr with chroma halved both ways: the encoder's own layout.
bool JpegDecoder::StoredAs420() const {
  const jpeg_decompress_struct& decompress = session_.decompress;
  const jpeg_component_info* components = decompress.comp_info;
  if (decompress.data_precision != 8 || decompress.jpeg_color_space != JCS_YCbCr ||
      decompress.num_components != 3) {
    return false;
  }
  return components[0].h_samp_factor == 2 && components[0].v_samp_factor == 2 &&
         components[1].h_samp_factor == 1 && components[1].v_samp_factor == 1 &&
         components[2].h_samp_factor == 1 && components[2].v_samp_factor == 1;
}

// True when the source is laid out as the JPEG written from rows would be: 8-bit grey, or 4:2:0 YCbCr, with
// nothing to turn it into RGB first.
bool JpegDecoder::StoredAsWritten() const {
  const jpeg_decompress_struct& decompress = session_.decompress;
  if (isCmyk_ || decompress.data_precision != 8) return false;
  const jpeg_component_info* components = decompress.comp_info;
  if (decompress.jpeg_color_space == JCS_GRAYSCALE && decompress.num_components == 1) {
    return components[0].h_samp_factor == 1 && components[0].v_samp_factor == 1;
  }
  return StoredAs420();
}

// The coefficients of a source of several scans are written as they are, with new headers, when they are
// already quantised as the output would be: an exact copy of the source's picture, without the rows'
// decoding, resampling and encoding. Coefficients brought to other tables measured either a little larger
// than the rows' file or, for sources coarser than the output, up to 1.2 dB further from the source, and
// Huffman tables fitted to them made the road slower than the rows; so those sources take the rows.
CodecError JpegDecoder::WriteJpegDirectly(int fd, const JpegSettings& settings) {
  jpeg_decompress_struct& decompress = session_.decompress;
  if (started_ || transcoded_ || failure_ != CodecError::kNone || !StoredAsWritten()) {
    return CodecError::kUnsupported;
  }
  // A single-scan file streams as rows in a few rows' memory, as fast as its coefficients are copied; only
  // a file of several scans, which libjpeg holds whole either way, is faster copied.
  if (!jpeg_has_multiple_scans(&decompress) && !heldInMemory_) return CodecError::kUnsupported;
  std::unique_ptr<Transcoder> transcoder(new (std::nothrow) Transcoder);
  if (!transcoder || !CreateTranscoder(*transcoder)) return CodecError::kOutOfMemory;
  const UINT16* tables[3] = {};
  if (!OutputTables(*transcoder, decompress.num_components, std::clamp(settings.quality, 1, 100), tables)) {
    return CodecError::kOutOfMemory;
  }
  for (int c = 0; c < decompress.num_components; ++c) {
    // The header's table number is checked by libjpeg only when decoding starts.
    int slot = decompress.comp_info[c].quant_tbl_no;
    if (slot < 0 || slot >= NUM_QUANT_TBLS) return CodecError::kUnsupported;
    const JQUANT_TBL* source = decompress.quant_tbl_ptrs[slot];
    if (source == nullptr || !std::equal(tables[c], tables[c] + DCTSIZE2, source->quantval)) {
      return CodecError::kUnsupported;
    }
  }

  // From here on the rows are gone: whatever fails is this file's failure. The source is read whole, and
  // found whole, before anything is written.
  transcoded_ = true;
  jvirt_barray_ptr* coefficients = ReadCoefficients(session_);
  if (coefficients == nullptr) return failure_ = Failure();
  if (MissingScans() || CutInArithmeticScan(session_.source)) return failure_ = CodecError::kTruncated;
  // A table redefined between scans may have quantised a component after all; its coefficients cannot be
  // written under the output's table.
  for (int c = 0; c < decompress.num_components; ++c) {
    const JQUANT_TBL* used = decompress.comp_info[c].quant_table;
    if (used == nullptr || !std::equal(tables[c], tables[c] + DCTSIZE2, used->quantval)) {
      return failure_ = CodecError::kUnsupported;
    }
  }
  AttachFdDestination(&transcoder->compress, transcoder->destination, fd);
  if (!Transcode(*transcoder, session_, coefficients, std::clamp(settings.quality, 1, 100), metadata_)) {
    if (transcoder->destination.failed) return failure_ = CodecError::kIo;
    return failure_ = transcoder->error.base.msg_code == JERR_OUT_OF_MEMORY ? CodecError::kOutOfMemory
                                                                            : CodecError::kIo;
  }
  return CodecError::kNone;
}

}  // namespace

bool SniffJpeg(std::span<const uint8_t> head) {
  return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

CodecError OpenJpeg(const Source& source, const DecoderOptions& options,
                    std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<JpegDecoder>(decoder, source, options.limits);
}

CodecError OpenJpegHeldInMemory(const Source& source, const DecoderOptions& options,
                                std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<JpegDecoder>(decoder, source, options.limits, true);
}

}  // namespace codecs
