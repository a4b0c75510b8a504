// HEIF, HEIC and AVIF decoder over libheif: the primary image, turned and mirrored as the file says.
//
// libheif applies the file's rotation and mirroring while decoding, so the EXIF block carried on has its
// Orientation set to 1; left as stored, a viewer of the JPEG would turn the picture a second time.
//
// HEVC is decoded by a libde265 plugin of our own, registered on each context, because the one built into
// libheif gives libde265 one worker thread only and does not notice when even that cannot be started
// (libde265 then waits for it for ever). A plain HEVC or AV1 image (no grid, no turn, no alpha) is decoded
// straight from its stream with libde265 or dav1d for the YCbCr road, since libheif turns every colour
// picture into RGB; the file's item table is read here for that and to check canvases before libheif
// allocates them.
#include <dav1d/dav1d.h>
#include <fcntl.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

#include "byte_order.h"
#include "decoders.h"
#include "exif.h"
#include "ycbcr.h"

namespace codecs {

namespace {

// The flattest pictures the HEVC and AV1 encoders make hold about 37,000 pixels a byte (a one-colour
// 6000x4000 AVIF is 652 bytes); a file claiming several times that many has no data for its frame.
constexpr uint64_t kMostPixelsPerByte = 1 << 17;

// A stream this large is a picture worth decoding on several threads; tiles of a grid are smaller, and
// libheif decodes them side by side instead.
constexpr size_t kThreadedStreamBytes = 256 * 1024;

// libde265 starts at most this many worker threads.
constexpr int kMostDecoderThreads = 32;

constexpr heif_error kHeifOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};

CodecError MapError(const heif_error& error) {
  switch (error.code) {
    case heif_error_Ok: return CodecError::kNone;
    case heif_error_Input_does_not_exist: return CodecError::kIo;
    case heif_error_Unsupported_filetype:
    case heif_error_Unsupported_feature:
    case heif_error_Plugin_loading_error: return CodecError::kUnsupported;
    case heif_error_Memory_allocation_error:
      return error.subcode == heif_suberror_Security_limit_exceeded ? CodecError::kTooLarge
                                                                    : CodecError::kOutOfMemory;
    case heif_error_Invalid_input:
      if (error.subcode == heif_suberror_End_of_data) return CodecError::kTruncated;
      if (error.subcode == heif_suberror_Security_limit_exceeded) return CodecError::kTooLarge;
      return CodecError::kCorrupt;
    default: return CodecError::kCorrupt;
  }
}

// libheif and the codecs under it are C++ and throw when memory or threads run out; none of that may leave
// the decoder.
template <typename Call>
CodecError Guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    return CodecError::kOutOfMemory;
  } catch (const std::system_error&) {
    return CodecError::kOutOfMemory;
  } catch (...) {
    return CodecError::kCorrupt;
  }
}

// The processors this process may run on.
int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void* WaitAtGate(void* gate) {
  pthread_mutex_lock(static_cast<pthread_mutex_t*>(gate));
  pthread_mutex_unlock(static_cast<pthread_mutex_t*>(gate));
  return nullptr;
}

// Under an address-space limit every thread's stack counts against it; threads may take a quarter of what
// is left, so that the decode itself still fits.
int AffordableThreads(int wanted) {
  rlimit space{}, stack{};
  if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY) return wanted;
  const uint64_t stackBytes =
      getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY ? stack.rlim_cur : 8 << 20;
  uint64_t usedPages = 0;
  if (FILE* statm = fopen("/proc/self/statm", "re")) {
    if (fscanf(statm, "%lu", &usedPages) != 1) usedPages = 0;
    fclose(statm);
  }
  const uint64_t used = usedPages * uint64_t(sysconf(_SC_PAGESIZE));
  if (usedPages == 0 || used >= space.rlim_cur) return 0;
  return int(
      std::min<uint64_t>(uint64_t(wanted), (space.rlim_cur - used) / 4 / std::max<uint64_t>(stackBytes, 1)));
}

// How many of `wanted` threads can be started now (when memory or the process limit is short, perhaps none).
// They are all started, held until the last has been tried, then ended; their stacks go back to the C
// library's cache, where the decoder's own threads, started next, find them.
int StartableThreads(int wanted) {
  std::array<pthread_t, kMostDecoderThreads> threads;
  wanted = std::clamp(AffordableThreads(wanted), 0, kMostDecoderThreads);
  pthread_mutex_t gate = PTHREAD_MUTEX_INITIALIZER;
  pthread_mutex_lock(&gate);
  int started = 0;
  while (started < wanted && pthread_create(&threads[started], nullptr, WaitAtGate, &gate) == 0) ++started;
  pthread_mutex_unlock(&gate);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], nullptr);
  pthread_mutex_destroy(&gate);
  return started;
}

// libde265 and libdav1d print complaints about damaged streams straight to descriptor 2, libde265 with no way
// to stop it; while a picture is decoded, descriptor 2 points at /dev/null. The descriptor belongs to the
// whole process, so one count, kept for the whole process, says when the first decode starts and the last one
// ends; a descriptor 2 that was closed is closed again afterwards.
class SilencedStderr {
 public:
  SilencedStderr() {
    State& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.users++ > 0) return;
    state.saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    state.redirected = dup2(null, STDERR_FILENO) == STDERR_FILENO;
    if (null != STDERR_FILENO) close(null);
  }
  ~SilencedStderr() {
    State& state = Shared();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.users > 0) return;
    if (state.saved >= 0) {
      dup2(state.saved, STDERR_FILENO);
      close(state.saved);
    } else if (state.redirected) {
      close(STDERR_FILENO);
    }
    state.saved = -1;
    state.redirected = false;
  }
  SilencedStderr(const SilencedStderr&) = delete;
  SilencedStderr& operator=(const SilencedStderr&) = delete;

 private:
  struct State {
    std::mutex mutex;
    int users = 0;
    int saved = -1;
    bool redirected = false;
  };
  static State& Shared() {
    static State state;
    return state;
  }
};

// ---------------------------------------------------------------------------------------------------------
// The HEVC plugin: libheif hands it the stream (parameter sets first) as NAL units after four-byte lengths.

struct HevcStream {
  de265_decoder_context* context = nullptr;
  size_t bytes = 0;
};

const char* HevcPluginName() { return "libde265 HEVC decoder, threaded"; }

// Above libheif's own HEVC plugin, so that this one is chosen.
int HevcSupports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }

heif_error PluginError(heif_error_code code, heif_suberror_code subcode) { return {code, subcode, ""}; }

heif_error HevcNew(void** decoder) {
  auto* stream = new (std::nothrow) HevcStream;
  if (stream) stream->context = de265_new_decoder();
  if (!stream || !stream->context) {
    delete stream;
    return PluginError(heif_error_Memory_allocation_error, heif_suberror_Unspecified);
  }
  *decoder = stream;
  return kHeifOk;
}

void HevcFree(void* decoder) {
  auto* stream = static_cast<HevcStream*>(decoder);
  de265_free_decoder(stream->context);
  delete stream;
}

heif_error HevcPush(void* decoder, const void* data, size_t size) {
  auto* stream = static_cast<HevcStream*>(decoder);
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t at = 0; at < size;) {
    if (size - at < 4) return PluginError(heif_error_Decoder_plugin_error, heif_suberror_End_of_data);
    size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) |
                    bytes[at + 3];
    at += 4;
    if (length > size - at || length > INT32_MAX)
      return PluginError(heif_error_Decoder_plugin_error, heif_suberror_End_of_data);
    if (de265_push_NAL(stream->context, bytes + at, int(length), 0, nullptr) != DE265_OK)
      return PluginError(heif_error_Memory_allocation_error, heif_suberror_Unspecified);
    at += length;
  }
  stream->bytes += size;
  return kHeifOk;
}

// The picture as a libheif image with the stream's own colour description, which libheif uses when the file
// carries none.
heif_error HevcPicture(const de265_image* picture, heif_image** out) {
  int width = de265_get_image_width(picture, 0), height = de265_get_image_height(picture, 0);
  if (width <= 0 || height <= 0)
    return PluginError(heif_error_Decoder_plugin_error, heif_suberror_Invalid_image_size);
  if (uint64_t(width) * uint64_t(height) > kMaxFramePixels)
    return PluginError(heif_error_Memory_allocation_error, heif_suberror_Security_limit_exceeded);
  de265_chroma chroma = de265_get_chroma_format(picture);
  bool mono = chroma == de265_chroma_mono;
  heif_image* image = nullptr;
  heif_error error = heif_image_create(
      width, height, mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr, heif_chroma(chroma), &image);
  if (error.code != heif_error_Ok) return error;
  constexpr heif_channel kChannels[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};
  int depth = de265_get_bits_per_pixel(picture, 0);
  for (int c = 0; c < (mono ? 1 : 3); ++c) {
    int planeWidth = de265_get_image_width(picture, c), planeHeight = de265_get_image_height(picture, c);
    if (de265_get_bits_per_pixel(picture, c) != depth || planeWidth <= 0 || planeHeight <= 0) {
      heif_image_release(image);
      return PluginError(heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion);
    }
    error = heif_image_add_plane(image, kChannels[c], planeWidth, planeHeight, depth);
    if (error.code != heif_error_Ok) {
      heif_image_release(image);
      return error;
    }
    int inStride = 0, outStride = 0;
    const uint8_t* in = de265_get_image_plane(picture, c, &inStride);
    uint8_t* out = heif_image_get_plane(image, kChannels[c], &outStride);
    size_t rowBytes = size_t(planeWidth) * ((depth + 7) / 8);
    for (int y = 0; y < planeHeight; ++y) {
      std::memcpy(out + size_t(y) * outStride, in + size_t(y) * inStride, rowBytes);
    }
  }
  if (heif_color_profile_nclx* nclx = heif_nclx_color_profile_alloc()) {
    // Values libheif does not know leave the field unspecified.
    heif_nclx_color_profile_set_color_primaries(nclx, uint16_t(de265_get_image_colour_primaries(picture)));
    heif_nclx_color_profile_set_transfer_characteristics(
        nclx, uint16_t(de265_get_image_transfer_characteristics(picture)));
    heif_nclx_color_profile_set_matrix_coefficients(nclx,
                                                    uint16_t(de265_get_image_matrix_coefficients(picture)));
    nclx->full_range_flag = uint8_t(de265_get_image_full_range_flag(picture) != 0);
    heif_image_set_nclx_color_profile(image, nclx);
    heif_nclx_color_profile_free(nclx);
  }
  *out = image;
  return kHeifOk;
}

// Decodes what was pushed; the picture stays with the decoder until it is freed.
const de265_image* HevcDecodePicture(HevcStream* stream) {
  // libde265 is told of only the threads that could be started a moment ago; with none, it decodes on the
  // calling thread and cannot wait for a thread that never came.
  if (stream->bytes >= kThreadedStreamBytes) {
    int workers = StartableThreads(std::min(UsableCores(), kMostDecoderThreads));
    if (workers > 0) de265_start_worker_threads(stream->context, workers);
  }
  if (de265_flush_data(stream->context) != DE265_OK) return nullptr;
  for (;;) {
    int more = 0;
    de265_error error = de265_decode(stream->context, &more);
    if (error != DE265_OK && error != DE265_ERROR_IMAGE_BUFFER_FULL) return nullptr;
    if (const de265_image* picture = de265_peek_next_picture(stream->context)) return picture;
    if (!more) return nullptr;
  }
}

heif_error HevcDecode(void* decoder, heif_image** out) {
  *out = nullptr;
  const de265_image* picture = HevcDecodePicture(static_cast<HevcStream*>(decoder));
  if (!picture) return PluginError(heif_error_Decoder_plugin_error, heif_suberror_Unspecified);
  return HevcPicture(picture, out);
}

const heif_decoder_plugin kHevcPlugin = {
    .plugin_api_version = 3,
    .get_plugin_name = HevcPluginName,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = HevcSupports,
    .new_decoder = HevcNew,
    .free_decoder = HevcFree,
    .push_data = HevcPush,
    .decode_image = HevcDecode,
    .set_strict_decoding = nullptr,
    .id_name = "tojpeg-libde265",
};

// ---------------------------------------------------------------------------------------------------------
// Reading the file through libheif.

struct HeifInput {
  explicit HeifInput(const Source& file) : source(file), size(file.Size()) {}
  HeifInput(const HeifInput&) = delete;
  HeifInput& operator=(const HeifInput&) = delete;
  Source source;
  int64_t size;
  uint64_t position = 0;
  bool ranOut = false;  // libheif wanted bytes past the end of the file
};

int64_t GetPosition(void* user) { return int64_t(static_cast<HeifInput*>(user)->position); }

int ReadBytes(void* data, size_t length, void* user) {
  auto* input = static_cast<HeifInput*>(user);
  int64_t got = input->source.ReadAt(input->position, data, length);
  if (got >= 0 && uint64_t(got) < length) input->ranOut = true;
  if (got < 0 || uint64_t(got) != length) return 1;
  input->position += length;
  return 0;
}

int SeekTo(int64_t position, void* user) {
  auto* input = static_cast<HeifInput*>(user);
  if (position < 0 || position > input->size) return 1;
  input->position = uint64_t(position);
  return 0;
}

heif_reader_grow_status WaitForSize(int64_t target, void* user) {
  auto* input = static_cast<HeifInput*>(user);
  if (target <= input->size) return heif_reader_grow_status_size_reached;
  input->ranOut = true;
  return heif_reader_grow_status_size_beyond_eof;
}

constexpr heif_reader kReader = {1, GetPosition, ReadBytes, SeekTo, WaitForSize};

// libheif counts its users; each decoder is one for as long as it lives.
struct LibraryUse {
  LibraryUse() : ok(Guarded([] { return MapError(heif_init(nullptr)); }) == CodecError::kNone) {}
  ~LibraryUse() {
    if (ok) heif_deinit();
  }
  LibraryUse(const LibraryUse&) = delete;
  LibraryUse& operator=(const LibraryUse&) = delete;
  bool ok;
};

struct ContextFreer {
  void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleReleaser {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageReleaser {
  void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFreer {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct NclxFreer {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

uint8_t Unpremultiply(uint8_t value, uint8_t alpha) {
  if (alpha == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (uint32_t(value) * 255 + alpha / 2) / alpha));
}

// ---------------------------------------------------------------------------------------------------------
// From the decoded planes to the JPEG's full-range BT.601 YCbCr.

// The luma weights of red and blue in the YCbCr matrices named by number, as libheif reads them.
bool MatrixWeights(int matrix, double& kr, double& kb) {
  switch (matrix) {
    case heif_matrix_coefficients_ITU_R_BT_709_5: kr = 0.2126, kb = 0.0722; return true;
    case heif_matrix_coefficients_unspecified:
    case heif_matrix_coefficients_ITU_R_BT_470_6_System_B_G:
    case heif_matrix_coefficients_ITU_R_BT_601_6: kr = 0.299, kb = 0.114; return true;
    case heif_matrix_coefficients_US_FCC_T47: kr = 0.30, kb = 0.11; return true;
    case heif_matrix_coefficients_SMPTE_240M: kr = 0.212, kb = 0.087; return true;
    case heif_matrix_coefficients_ITU_R_BT_2020_2_non_constant_luminance:
      kr = 0.2627, kb = 0.0593;
      return true;
    default: return false;
  }
}

// The mapping from a stream's YCbCr, named by its matrix number, to the JPEG's.
bool MappingFor(int matrix, bool fullRange, YcbcrMapping& mapping) {
  double kr = 0, kb = 0;
  if (!MatrixWeights(matrix, kr, kb)) return false;
  mapping = YcbcrMapping::Make(kr, kb, fullRange);
  return true;
}

// The decoded picture as the YCbCr road reads it: native YCbCr planes (any subsampling), grey, or RGB
// (planar as libheif assembles a grid, or interleaved).
struct Planes {
  enum class Kind { kYcbcr, kGray, kRgb } kind = Kind::kRgb;
  const uint8_t* plane[3] = {};
  size_t stride[3] = {};
  int step = 1;                // bytes from one RGB pixel to the next in each plane
  int shiftX = 1, shiftY = 1;  // chroma subsampling of native YCbCr
  YcbcrMapping mapping;
};

// Full-range BT.601, as libjpeg converts RGB.
uint8_t RgbLuma(int r, int g, int b) { return uint8_t((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }

// Writes luma rows `y0` and `y0 + 1` (when `luma1` is set) and the chroma row between them, `width` pixels.
void FillRowPair(const Planes& planes, uint32_t width, uint32_t y0, uint8_t* luma0, uint8_t* luma1,
                 uint8_t* cbOut, uint8_t* crOut) {
  const uint32_t chromaWidth = (width + 1) / 2;
  uint8_t* luma[2] = {luma0, luma1};
  const int rows = luma1 ? 2 : 1;
  switch (planes.kind) {
    case Planes::Kind::kGray: {
      const YcbcrMapping& map = planes.mapping;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* in = planes.plane[0] + size_t(y0 + r) * planes.stride[0];
        if (map.identity) {
          std::memcpy(luma[r], in, width);
        } else {
          for (uint32_t x = 0; x < width; ++x) luma[r][x] = map.Luma(in[x], 128, 128);
        }
      }
      std::memset(cbOut, 128, chromaWidth);
      std::memset(crOut, 128, chromaWidth);
      return;
    }
    case Planes::Kind::kYcbcr: {
      const YcbcrMapping& map = planes.mapping;
      const int sx = planes.shiftX, sy = planes.shiftY;
      auto chromaRow = [&](int c, uint32_t y) {
        return planes.plane[c] + size_t(y >> sy) * planes.stride[c];
      };
      if (map.identity && sx == 1 && sy == 1) {
        for (int r = 0; r < rows; ++r)
          std::memcpy(luma[r], planes.plane[0] + size_t(y0 + r) * planes.stride[0], width);
        std::memcpy(cbOut, chromaRow(1, y0), chromaWidth);
        std::memcpy(crOut, chromaRow(2, y0), chromaWidth);
        return;
      }
      for (int r = 0; r < rows; ++r) {
        const uint8_t* in = planes.plane[0] + size_t(y0 + r) * planes.stride[0];
        const uint8_t* cb = chromaRow(1, y0 + r);
        const uint8_t* cr = chromaRow(2, y0 + r);
        for (uint32_t x = 0; x < width; ++x) luma[r][x] = map.Luma(in[x], cb[x >> sx], cr[x >> sx]);
      }
      // Each output chroma sample is the mean of the source samples that the 2x2 block of pixels uses.
      const int chromaRows = sy == 0 ? rows : 1;
      for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
        const int columns = sx == 0 && 2 * cx + 1 < width ? 2 : 1;
        int cbSum = 0, crSum = 0;
        for (int r = 0; r < chromaRows; ++r) {
          const uint8_t* cb = chromaRow(1, y0 + r);
          const uint8_t* cr = chromaRow(2, y0 + r);
          for (int c = 0; c < columns; ++c) {
            uint32_t at = sx == 0 ? 2 * cx + c : cx;
            cbSum += cb[at], crSum += cr[at];
          }
        }
        const int count = chromaRows * columns;
        int cb = (cbSum + count / 2) / count, cr = (crSum + count / 2) / count;
        cbOut[cx] = map.Cb(cb, cr);
        crOut[cx] = map.Cr(cb, cr);
      }
      return;
    }
    case Planes::Kind::kRgb: {
      const int step = planes.step;
      const uint8_t* in[2][3];
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 3; ++c) in[r][c] = planes.plane[c] + size_t(y0 + r) * planes.stride[c];
        for (uint32_t x = 0; x < width; ++x) {
          size_t at = size_t(x) * step;
          luma[r][x] = RgbLuma(in[r][0][at], in[r][1][at], in[r][2][at]);
        }
      }
      for (uint32_t cx = 0; cx < chromaWidth; ++cx) {
        const int columns = 2 * cx + 1 < width ? 2 : 1;
        int sum[3] = {0, 0, 0};
        for (int r = 0; r < rows; ++r) {
          for (int c = 0; c < columns; ++c) {
            size_t at = size_t(2 * cx + c) * step;
            for (int k = 0; k < 3; ++k) sum[k] += in[r][k][at];
          }
        }
        const int count = rows * columns;
        // The chroma of the block's mean colour, which is the mean of its pixels' chroma.
        int cb = -11059 * sum[0] - 21709 * sum[1] + 32768 * sum[2];
        int cr = 32768 * sum[0] - 27439 * sum[1] - 5329 * sum[2];
        cbOut[cx] = Clamp8(128 + int(std::lround(double(cb) / (65536.0 * count))));
        crOut[cx] = Clamp8(128 + int(std::lround(double(cr) / (65536.0 * count))));
      }
      return;
    }
  }
}

// The matrix and range of the nclx colour description that `get` hands out, when it has one.
template <typename Get>
void NclxMatrix(Get&& get, int& matrix, bool& fullRange) {
  heif_color_profile_nclx* raw = nullptr;
  heif_error error = get(&raw);
  std::unique_ptr<heif_color_profile_nclx, NclxFreer> nclx(raw);
  if (error.code != heif_error_Ok || !nclx) return;
  matrix = nclx->matrix_coefficients;
  fullRange = nclx->full_range_flag != 0;
}

// Transfer characteristics, by their number, as the colour description names them.
bool DescribeTransfer(int transfer, ColourDescription& colour) {
  auto power = [&](double gamma) {
    colour.transfer = ColourDescription::Transfer::kPower;
    colour.gamma[0] = colour.gamma[1] = colour.gamma[2] = gamma;
  };
  switch (transfer) {
    case heif_transfer_characteristic_ITU_R_BT_709_5:
    case heif_transfer_characteristic_ITU_R_BT_601_6:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_10bit:
    case heif_transfer_characteristic_ITU_R_BT_2020_2_12bit:
      colour.transfer = ColourDescription::Transfer::kRec709;
      return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_M: power(2.2); return true;
    case heif_transfer_characteristic_ITU_R_BT_470_6_System_B_G: power(2.8); return true;
    case heif_transfer_characteristic_linear: power(1); return true;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_PQ:
      colour.transfer = ColourDescription::Transfer::kPq;
      return true;
    case heif_transfer_characteristic_ITU_R_BT_2100_0_HLG:
      colour.transfer = ColourDescription::Transfer::kHlg;
      return true;
    default: return false;  // sRGB, unspecified, and curves we do not convert: the samples are kept as stored
  }
}

// ---------------------------------------------------------------------------------------------------------
// The file's item table, read from its meta box. libheif reads the file too; this is for what its API does
// not give: the canvas a grid or overlay names (libheif takes, and for an overlay fills, the canvas before
// it decodes anything, so a canvas larger than its image says is refused first), and the stream of a plain
// coded image, which is decoded here straight to YCbCr because libheif turns every picture into RGB.

// Bounds-checked big-endian reading of one box's payload.
class BoxReader {
 public:
  explicit BoxReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t left() const { return bytes_.size() - at_; }
  uint64_t Uint(int size) {
    if (size < 0 || size > 8 || left() < size_t(size)) {
      ok_ = false;
      return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | bytes_[at_++];
    return value;
  }
  void Skip(size_t count) {
    if (left() < count) ok_ = false;
    at_ += std::min(count, left());
  }
  std::span<const uint8_t> Rest() const { return bytes_.subspan(at_); }
  // The next child box: its type and payload; false at the end or on a malformed header.
  bool NextBox(uint32_t& type, std::span<const uint8_t>& payload) {
    if (left() < 8) return false;
    uint64_t size = Uint(4);
    type = uint32_t(Uint(4));
    size_t header = 8;
    if (size == 1) {
      size = Uint(8);
      header = 16;
    } else if (size == 0) {
      size = left() + header;
    }
    if (!ok_ || size < header || size - header > left()) return ok_ = false;
    payload = bytes_.subspan(at_, size_t(size - header));
    at_ += payload.size();
    return true;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

constexpr uint32_t FourCc(const char (&name)[5]) {
  return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
         uint32_t(uint8_t(name[2])) << 8 | uint8_t(name[3]);
}

struct Extent {
  uint64_t offset = 0, length = 0;  // a length of 0 runs to the end of the file (or of the idat box)
};

struct Property {
  uint32_t type = 0;
  std::span<const uint8_t> payload;
};

struct Item {
  uint32_t id = 0;
  uint32_t type = 0;
  bool inIdat = false;  // construction method 1: offsets within the idat box
  std::vector<Extent> extents;
  std::vector<size_t> properties;  // indices into ItemTable::properties
  uint32_t ispeWidth = 0, ispeHeight = 0;
};

class ItemTable {
 public:
  // Reads the meta box; false when the file has none that can be read (libheif then judges the file).
  CodecError Read(const Source& source, int64_t fileSize, bool& found);
  const Item* Find(uint32_t id) const {
    for (const Item& item : items_) {
      if (item.id == id) return &item;
    }
    return nullptr;
  }
  const Item* Primary() const { return Find(primary_); }
  const std::vector<Item>& items() const { return items_; }
  const Property& property(size_t index) const { return properties_[index]; }
  // The first property of `type` the item has, or null.
  const Property* ItemProperty(const Item& item, uint32_t type) const {
    for (size_t index : item.properties) {
      if (properties_[index].type == type) return &properties_[index];
    }
    return nullptr;
  }
  // Reads `length` bytes of the item's data from `offset` on, across its extents.
  bool ReadData(const Source& source, const Item& item, uint64_t offset, uint8_t* out, size_t length) const;
  // The length of the item's data, when every extent states it.
  bool DataLength(const Source& source, const Item& item, uint64_t& length) const;

 private:
  Item& ItemFor(uint32_t id) {
    for (Item& item : items_) {
      if (item.id == id) return item;
    }
    items_.emplace_back().id = id;
    return items_.back();
  }
  bool ReadItemInfo(std::span<const uint8_t> payload);
  bool ReadLocations(std::span<const uint8_t> payload);
  bool ReadProperties(std::span<const uint8_t> payload);

  std::vector<uint8_t> meta_;
  std::vector<Item> items_;
  std::vector<Property> properties_;
  std::span<const uint8_t> idat_;
  uint32_t primary_ = 0;
};

bool ItemTable::ReadItemInfo(std::span<const uint8_t> payload) {
  BoxReader box(payload);
  int version = int(box.Uint(1));
  box.Skip(3);
  box.Skip(version == 0 ? 2 : 4);
  uint32_t type = 0;
  std::span<const uint8_t> entry;
  while (box.NextBox(type, entry)) {
    if (type != FourCc("infe")) continue;
    BoxReader infe(entry);
    int entryVersion = int(infe.Uint(1));
    infe.Skip(3);
    if (entryVersion < 2) continue;  // no item type before version 2
    uint32_t id = uint32_t(infe.Uint(entryVersion == 2 ? 2 : 4));
    infe.Skip(2);
    uint32_t itemType = uint32_t(infe.Uint(4));
    if (!infe.ok()) return false;
    ItemFor(id).type = itemType;
  }
  return box.ok();
}

bool ItemTable::ReadLocations(std::span<const uint8_t> payload) {
  BoxReader box(payload);
  int version = int(box.Uint(1));
  box.Skip(3);
  int sizes = int(box.Uint(2));
  int offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
  int indexSize = version >= 1 ? sizes & 15 : 0;
  uint64_t count = box.Uint(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && box.ok(); ++i) {
    Item& item = ItemFor(uint32_t(box.Uint(version < 2 ? 2 : 4)));
    if (version >= 1) item.inIdat = (box.Uint(2) & 15) == 1;
    box.Skip(2);
    uint64_t base = box.Uint(baseSize);
    uint64_t extents = box.Uint(2);
    item.extents.clear();
    for (uint64_t e = 0; e < extents && box.ok(); ++e) {
      box.Uint(indexSize);
      uint64_t offset = box.Uint(offsetSize), length = box.Uint(lengthSize);
      item.extents.push_back({base + offset, length});
    }
  }
  return box.ok();
}

bool ItemTable::ReadProperties(std::span<const uint8_t> payload) {
  BoxReader box(payload);
  uint32_t type = 0;
  std::span<const uint8_t> child;
  std::vector<std::span<const uint8_t>> associations;
  while (box.NextBox(type, child)) {
    if (type == FourCc("ipco")) {
      BoxReader ipco(child);
      Property property;
      while (ipco.NextBox(property.type, property.payload)) properties_.push_back(property);
      if (!ipco.ok()) return false;
    } else if (type == FourCc("ipma")) {
      associations.push_back(child);
    }
  }
  for (std::span<const uint8_t> ipmaBytes : associations) {
    BoxReader ipma(ipmaBytes);
    int version = int(ipma.Uint(1));
    bool wide = (ipma.Uint(3) & 1) != 0;
    uint64_t entries = ipma.Uint(4);
    for (uint64_t i = 0; i < entries && ipma.ok(); ++i) {
      Item& item = ItemFor(uint32_t(ipma.Uint(version < 1 ? 2 : 4)));
      uint64_t count = ipma.Uint(1);
      for (uint64_t a = 0; a < count && ipma.ok(); ++a) {
        uint64_t index = ipma.Uint(wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
        if (index < 1 || index > properties_.size()) continue;  // 0: no property
        item.properties.push_back(size_t(index - 1));
        const Property& property = properties_[index - 1];
        if (property.type != FourCc("ispe")) continue;
        BoxReader ispe(property.payload);
        ispe.Skip(4);
        uint32_t width = uint32_t(ispe.Uint(4)), height = uint32_t(ispe.Uint(4));
        if (ispe.ok()) item.ispeWidth = width, item.ispeHeight = height;
      }
    }
    if (!ipma.ok()) return false;
  }
  return box.ok();
}

CodecError ItemTable::Read(const Source& source, int64_t fileSize, bool& found) {
  constexpr uint64_t kMostMetaBytes = 16 << 20;
  found = false;
  for (uint64_t at = 0; at + 8 <= uint64_t(fileSize);) {
    uint8_t header[16] = {};
    if (source.ReadAt(at, header, 16) < 8) return CodecError::kNone;
    BoxReader reader(header);
    uint64_t size = reader.Uint(4);
    uint32_t type = uint32_t(reader.Uint(4));
    uint64_t headerSize = 8;
    if (size == 1) size = reader.Uint(8), headerSize = 16;
    if (size == 0) size = uint64_t(fileSize) - at;
    if (!reader.ok() || size < headerSize + 4 || size > uint64_t(fileSize) - at) return CodecError::kNone;
    if (type != FourCc("meta")) {
      at += size;
      continue;
    }
    if (size > kMostMetaBytes) return CodecError::kTooLarge;
    meta_.resize(size_t(size - headerSize));
    if (source.ReadAt(at + headerSize, meta_.data(), meta_.size()) != int64_t(meta_.size()))
      return CodecError::kNone;
    break;
  }
  if (meta_.size() < 4) return CodecError::kNone;
  BoxReader meta(std::span<const uint8_t>(meta_).subspan(4));
  uint32_t type = 0;
  std::span<const uint8_t> payload;
  while (meta.NextBox(type, payload)) {
    bool ok = true;
    if (type == FourCc("iinf")) ok = ReadItemInfo(payload);
    if (type == FourCc("iloc")) ok = ReadLocations(payload);
    if (type == FourCc("iprp")) ok = ReadProperties(payload);
    if (type == FourCc("idat")) idat_ = payload;
    if (type == FourCc("pitm")) {
      BoxReader pitm(payload);
      int version = int(pitm.Uint(1));
      pitm.Skip(3);
      primary_ = uint32_t(pitm.Uint(version == 0 ? 2 : 4));
      ok = pitm.ok();
    }
    if (!ok) return CodecError::kNone;
  }
  found = meta.ok();
  return CodecError::kNone;
}

bool ItemTable::DataLength(const Source& source, const Item& item, uint64_t& length) const {
  length = 0;
  for (const Extent& extent : item.extents) {
    uint64_t extentLength = extent.length;
    if (extentLength == 0) {
      int64_t end = item.inIdat ? int64_t(idat_.size()) : source.Size();
      if (end < 0 || extent.offset > uint64_t(end)) return false;
      extentLength = uint64_t(end) - extent.offset;
    }
    length += extentLength;
  }
  return !item.extents.empty();
}

bool ItemTable::ReadData(const Source& source, const Item& item, uint64_t offset, uint8_t* out,
                         size_t length) const {
  size_t done = 0;
  for (const Extent& extent : item.extents) {
    if (done == length) break;
    uint64_t extentLength = extent.length;
    if (extentLength == 0) extentLength = UINT64_MAX - extent.offset;
    if (offset >= extentLength) {
      offset -= extentLength;
      continue;
    }
    size_t want = size_t(std::min<uint64_t>(length - done, extentLength - offset));
    uint64_t from = extent.offset + offset;
    offset = 0;
    if (item.inIdat) {
      if (from > idat_.size() || idat_.size() - from < want) return false;
      std::memcpy(out + done, idat_.data() + from, want);
    } else if (source.ReadAt(from, out + done, want) != int64_t(want)) {
      return false;
    }
    done += want;
  }
  return done == length;
}

// Refuses a file whose grid or overlay canvas is larger than the image it makes says it is, or than the
// primary image (which every other image serves: tiles, thumbnails, the image it is derived from), or than a
// frame may be.
CodecError CheckCanvases(const Source& source, const ItemTable& table) {
  const Item* primary = table.Primary();
  if (!primary) return CodecError::kNone;
  for (const Item& item : table.items()) {
    bool overlay = item.type == FourCc("iovl");
    if (item.type != FourCc("grid") && !overlay) continue;
    // version, flags, (an overlay's fill colour,) then the width and height, 16 or 32 bits each.
    uint8_t record[18] = {};
    if (!table.ReadData(source, item, 0, record, 2)) continue;
    const size_t field = (record[1] & 1) != 0 ? 4 : 2, at = overlay ? 10 : 4;
    if (!table.ReadData(source, item, 0, record, at + 2 * field)) continue;
    BoxReader fields(std::span<const uint8_t>(record + at, 2 * field));
    uint64_t width = fields.Uint(int(field)), height = fields.Uint(int(field));
    if (width * height > kMaxFramePixels) return CodecError::kTooLarge;
    // Some writers record a turned grid's declared size turned as well.
    auto fits = [&](const Item& within) {
      return (width <= within.ispeWidth && height <= within.ispeHeight) ||
             (width <= within.ispeHeight && height <= within.ispeWidth);
    };
    if (!fits(item) || !fits(*primary)) return CodecError::kCorrupt;
  }
  return CodecError::kNone;
}

// ---------------------------------------------------------------------------------------------------------
// A plain coded image decoded straight from its stream; the picture stays with its codec until released.

void NoLog(void*, const char*, va_list) {}

class DirectPicture {
 public:
  DirectPicture() = default;
  ~DirectPicture() {
    if (hevc_) HevcFree(hevc_);
    if (av1Picture_.data[0]) dav1d_picture_unref(&av1Picture_);
    if (av1_) dav1d_close(&av1_);
  }
  DirectPicture(const DirectPicture&) = delete;
  DirectPicture& operator=(const DirectPicture&) = delete;

  // Decodes `stream` (parameter sets, then the picture, each NAL unit after a four-byte length).
  bool DecodeHevc(std::span<const uint8_t> stream, Planes& planes, int& matrix, bool& fullRange) {
    void* raw = nullptr;
    if (HevcNew(&raw).code != heif_error_Ok) return false;
    hevc_ = static_cast<HevcStream*>(raw);
    if (HevcPush(hevc_, stream.data(), stream.size()).code != heif_error_Ok) return false;
    const de265_image* picture = HevcDecodePicture(hevc_);
    if (!picture || de265_get_bits_per_pixel(picture, 0) != 8) return false;
    de265_chroma chroma = de265_get_chroma_format(picture);
    const int planeCount = chroma == de265_chroma_mono ? 1 : 3;
    for (int c = 0; c < planeCount; ++c) {
      if (de265_get_bits_per_pixel(picture, c) != 8) return false;
      int stride = 0;
      planes.plane[c] = de265_get_image_plane(picture, c, &stride);
      planes.stride[c] = size_t(stride);
    }
    width_ = de265_get_image_width(picture, 0), height_ = de265_get_image_height(picture, 0);
    planes.kind = chroma == de265_chroma_mono ? Planes::Kind::kGray : Planes::Kind::kYcbcr;
    planes.shiftX = chroma == de265_chroma_444 ? 0 : 1;
    planes.shiftY = chroma == de265_chroma_420 ? 1 : 0;
    matrix = de265_get_image_matrix_coefficients(picture);
    fullRange = de265_get_image_full_range_flag(picture) != 0;
    return true;
  }

  // Decodes `stream` (the configuration OBUs, then the item's), on as many threads as can be had.
  bool DecodeAv1(std::span<const uint8_t> stream, Planes& planes, int& matrix, bool& fullRange) {
    Dav1dSettings settings;
    dav1d_default_settings(&settings);
    settings.n_threads = std::max(1, StartableThreads(std::min(UsableCores(), kMostDecoderThreads)));
    settings.max_frame_delay = 1;
    settings.all_layers = 0;
    settings.frame_size_limit = unsigned(kMaxFramePixels);
    settings.logger.callback = NoLog;
    if (dav1d_open(&av1_, &settings) != 0) {
      // Threads that could be started a moment ago may be gone; one thread needs none of its own.
      settings.n_threads = 1;
      if (dav1d_open(&av1_, &settings) != 0) return false;
    }
    Dav1dData data{};
    uint8_t* bytes = dav1d_data_create(&data, stream.size());
    if (!bytes) return false;
    std::memcpy(bytes, stream.data(), stream.size());
    bool flushed = false;
    for (;;) {
      int result = dav1d_send_data(av1_, &data);
      if (result < 0 && result != DAV1D_ERR(EAGAIN)) break;
      result = dav1d_get_picture(av1_, &av1Picture_);
      if (result == 0) break;
      if (result != DAV1D_ERR(EAGAIN) || flushed) break;
      flushed = data.sz == 0;
    }
    if (data.sz > 0) dav1d_data_unref(&data);
    const Dav1dPicture& picture = av1Picture_;
    if (!picture.data[0] || picture.p.bpc != 8 || !picture.seq_hdr) return false;
    planes.kind = picture.p.layout == DAV1D_PIXEL_LAYOUT_I400 ? Planes::Kind::kGray : Planes::Kind::kYcbcr;
    planes.shiftX = picture.p.layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
    planes.shiftY = picture.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
    for (int c = 0; c < (planes.kind == Planes::Kind::kGray ? 1 : 3); ++c) {
      planes.plane[c] = static_cast<const uint8_t*>(picture.data[c]);
      planes.stride[c] = size_t(picture.stride[c > 0 ? 1 : 0]);
    }
    width_ = picture.p.w, height_ = picture.p.h;
    matrix = picture.seq_hdr->mtrx;
    fullRange = picture.seq_hdr->color_range != 0;
    return true;
  }

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  HevcStream* hevc_ = nullptr;
  Dav1dContext* av1_ = nullptr;
  Dav1dPicture av1Picture_{};
  int width_ = 0, height_ = 0;
};

// The properties a plain coded image may have for its stream to be decoded here: none that turns, crops,
// selects a layer or adds alpha, which libheif applies.
bool PlainProperties(const ItemTable& table, const Item& item) {
  for (size_t index : item.properties) {
    uint32_t type = table.property(index).type;
    if (type != FourCc("hvcC") && type != FourCc("av1C") && type != FourCc("ispe") &&
        type != FourCc("colr") && type != FourCc("pixi") && type != FourCc("pasp") &&
        type != FourCc("a1lx")) {
      return false;
    }
  }
  return true;
}

// The primary image's stream as its codec reads it: for HEVC the parameter sets from hvcC and then the
// NAL units, each after a four-byte length; for AV1 the configuration OBUs from av1C and then the item's.
bool ReadStream(const Source& source, const ItemTable& table, const Item& item, int64_t fileSize,
                std::vector<uint8_t>& stream) {
  uint64_t length = 0;
  if (!table.DataLength(source, item, length) || length > uint64_t(fileSize)) return false;
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (!table.ReadData(source, item, 0, data.data(), data.size())) return false;
  if (item.type == FourCc("av01")) {
    const Property* av1C = table.ItemProperty(item, FourCc("av1C"));
    if (!av1C || av1C->payload.size() < 4) return false;
    stream.assign(av1C->payload.begin() + 4, av1C->payload.end());
    stream.insert(stream.end(), data.begin(), data.end());
    return true;
  }
  const Property* hvcC = table.ItemProperty(item, FourCc("hvcC"));
  if (!hvcC) return false;
  auto putNal = [&](std::span<const uint8_t> nal) {
    const size_t size = nal.size();
    stream.insert(stream.end(),
                  {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    stream.insert(stream.end(), nal.begin(), nal.end());
  };
  BoxReader config(hvcC->payload);
  config.Skip(21);
  const int lengthSize = int(config.Uint(1) & 3) + 1;
  uint64_t arrays = config.Uint(1);
  for (uint64_t a = 0; a < arrays && config.ok(); ++a) {
    config.Skip(1);
    uint64_t count = config.Uint(2);
    for (uint64_t n = 0; n < count && config.ok(); ++n) {
      size_t size = size_t(config.Uint(2));
      std::span<const uint8_t> rest = config.Rest();
      if (!config.ok() || size > rest.size()) return false;
      putNal(rest.first(size));
      config.Skip(size);
    }
  }
  if (!config.ok() || lengthSize == 3) return false;
  BoxReader units(data);
  while (units.left() > 0) {
    size_t size = size_t(units.Uint(lengthSize));
    std::span<const uint8_t> rest = units.Rest();
    if (!units.ok() || size > rest.size()) return false;
    putNal(rest.first(size));
    units.Skip(size);
  }
  return true;
}

class HeifDecoder final : public ImageDecoder {
 public:
  explicit HeifDecoder(const Source& source) : input_(source) {}

  CodecError Open() {
    if (!library_.ok) return CodecError::kUnsupported;
    if (input_.size < 0) return CodecError::kIo;
    return Guarded([this] { return OpenFile(); });
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (!image_) {
      error_ = Guarded([this] { return DecodeRgb(); });
      if (error_ != CodecError::kNone) {
        image_.reset();
        return error_;
      }
    }
    const int channels = ChannelCount(info_.format);
    const size_t rowBytes = size_t(info_.width) * channels;
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      const uint8_t* in = planes_.plane[0] + size_t(nextRow_) * planes_.stride[0];
      uint8_t* out = rows + i * rowBytes;
      std::memcpy(out, in, rowBytes);
      if (!premultiplied_) continue;
      for (uint32_t x = 0; x < info_.width; ++x, out += 4) {
        for (int c = 0; c < 3; ++c) out[c] = Unpremultiply(out[c], out[3]);
      }
    }
    return CodecError::kNone;
  }

  bool ProvidesYcbcr420() const override { return ycbcrRoad_; }

  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override {
    if (!ycbcrRoad_) return CodecError::kUnsupported;
    if (error_ != CodecError::kNone) return error_;
    // Bands start on even rows, so that each chroma row belongs to one band.
    if (rowCount > info_.height - nextRow_ || (rowCount % 2 != 0 && nextRow_ + rowCount != info_.height))
      return error_ = CodecError::kCorrupt;
    if (!image_ && !plain_) {
      error_ = Guarded([this] { return DecodePlanes(); });
      if (error_ != CodecError::kNone) {
        image_.reset();
        plain_.reset();
        return error_;
      }
    }
    for (uint32_t i = 0; i < rowCount; i += 2) {
      uint8_t* luma1 = i + 1 < rowCount ? band.y + (i + 1) * band.yStride : nullptr;
      FillRowPair(planes_, info_.width, nextRow_ + i, band.y + i * band.yStride, luma1,
                  band.cb + (i / 2) * band.chromaStride, band.cr + (i / 2) * band.chromaStride);
    }
    nextRow_ += rowCount;
    return CodecError::kNone;
  }

 private:
  CodecError OpenFile() {
    context_.reset(heif_context_alloc());
    if (!context_) return CodecError::kOutOfMemory;
    // No item in the file may be wider or taller than a JPEG can be.
    heif_context_set_maximum_image_size_limit(context_.get(), int(kMaxJpegDimension));
    CodecError error = Check(heif_register_decoder(context_.get(), &kHevcPlugin));
    if (error != CodecError::kNone) return error;
    error = Check(heif_context_read_from_reader(context_.get(), &kReader, &input_, nullptr));
    if (error != CodecError::kNone) return error;
    heif_image_handle* handle = nullptr;
    error = Check(heif_context_get_primary_image_handle(context_.get(), &handle));
    handle_.reset(handle);
    if (error != CodecError::kNone) return error;

    // The handle's size is the size after rotation, which is what decoding yields.
    int width = heif_image_handle_get_width(handle_.get());
    int height = heif_image_handle_get_height(handle_.get());
    if (width <= 0 || height <= 0) return CodecError::kCorrupt;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > kMaxFramePixels) return CodecError::kTooLarge;
    if (pixels > uint64_t(input_.size) * kMostPixelsPerByte) return CodecError::kTruncated;
    // The canvases libheif would allocate are checked from the item table: a file whose table cannot be
    // read here could name any canvas, and is refused.
    bool haveTable = false;
    error = table_.Read(input_.source, input_.size, haveTable);
    if (error == CodecError::kNone)
      error = haveTable ? CheckCanvases(input_.source, table_) : CodecError::kCorrupt;
    if (error != CodecError::kNone) return error;

    info_.width = uint32_t(width);
    info_.height = uint32_t(height);
    alpha_ = heif_image_handle_has_alpha_channel(handle_.get()) != 0;
    premultiplied_ = alpha_ && heif_image_handle_is_premultiplied_alpha(handle_.get()) != 0;
    info_.format = alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
    ReadExif();
    ReadProfile();
    ReadColourDescription();
    // Alpha is flattened over white by the encoder, from RGB; deeper samples go through libheif's own
    // rounding to 8 bits.
    ycbcrRoad_ = !alpha_ && heif_image_handle_get_luma_bits_per_pixel(handle_.get()) == 8 &&
                 heif_image_handle_get_chroma_bits_per_pixel(handle_.get()) == 8;
    const Item* primary = haveTable ? table_.Primary() : nullptr;
    if (ycbcrRoad_ && primary && (primary->type == FourCc("hvc1") || primary->type == FourCc("av01")) &&
        primary->ispeWidth == info_.width && primary->ispeHeight == info_.height &&
        PlainProperties(table_, *primary)) {
      plainItem_ = primary;
    }
    return CodecError::kNone;
  }

  // libheif's complaint about a file that stops early names whatever box it could not finish, so running out
  // of bytes is noted on the way and decides.
  CodecError Check(const heif_error& error) const {
    CodecError mapped = MapError(error);
    return mapped != CodecError::kNone && input_.ranOut ? CodecError::kTruncated : mapped;
  }

  // The first EXIF block, from its TIFF header on, with Orientation reset because libheif turns the pixels.
  void ReadExif() {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle_.get(), "Exif", &id, 1) != 1) return;
    size_t size = heif_image_handle_get_metadata_size(handle_.get(), id);
    if (size < 4 || size > uint64_t(input_.size)) return;
    std::vector<uint8_t> block;
    try {
      block.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (heif_image_handle_get_metadata(handle_.get(), id, block.data()).code != heif_error_Ok) return;
    // The block opens with a big-endian count of bytes to skip, after those four, to reach the TIFF header.
    uint64_t skip = Be32(block.data());
    if (skip > size - 4) return;
    std::span<uint8_t> tiff(block.data() + 4 + skip, size - 4 - skip);
    if (!IsExifTiff(tiff)) return;
    SetExifOrientation(tiff, 1);
    metadata_.exif.assign(tiff.begin(), tiff.end());
  }

  void ReadProfile() {
    heif_color_profile_type type = heif_image_handle_get_color_profile_type(handle_.get());
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return;
    size_t size = heif_image_handle_get_raw_color_profile_size(handle_.get());
    if (size == 0 || size > uint64_t(input_.size)) return;
    std::vector<uint8_t> profile;
    try {
      profile.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (heif_image_handle_get_raw_color_profile(handle_.get(), profile.data()).code != heif_error_Ok) return;
    metadata_.icc = std::move(profile);
  }

  // An nclx colour box, when there is no profile: primaries other than BT.709's and the transfer curve.
  void ReadColourDescription() {
    if (!metadata_.icc.empty()) return;
    heif_color_profile_nclx* raw = nullptr;
    heif_error error = heif_image_handle_get_nclx_color_profile(handle_.get(), &raw);
    // libheif hands the box out even with some errors (primaries it does not know), so it is owned first.
    std::unique_ptr<heif_color_profile_nclx, NclxFreer> nclx(raw);
    if (error.code != heif_error_Ok || !nclx) return;
    ColourDescription& colour = metadata_.colour;
    DescribeTransfer(nclx->transfer_characteristics, colour);
    const bool sRgbPrimaries = nclx->color_primaries == heif_color_primaries_ITU_R_BT_709_5 ||
                               nclx->color_primaries == heif_color_primaries_unspecified;
    const Chromaticity white{nclx->color_primary_white_x, nclx->color_primary_white_y};
    const Chromaticity red{nclx->color_primary_red_x, nclx->color_primary_red_y};
    const Chromaticity green{nclx->color_primary_green_x, nclx->color_primary_green_y};
    const Chromaticity blue{nclx->color_primary_blue_x, nclx->color_primary_blue_y};
    // libheif leaves the coordinates at zero for primaries it does not know.
    if (sRgbPrimaries || white.y <= 0 || red.y <= 0 || green.y <= 0 || blue.y <= 0) return;
    colour.hasPrimaries = true;
    colour.white = white, colour.red = red, colour.green = green, colour.blue = blue;
  }

  // Decoding options and threads shared by both roads. Grid tiles are decoded side by side on as many
  // threads as could be started.
  CodecError Decode(heif_colorspace colorspace, heif_chroma chroma) {
    std::unique_ptr<heif_decoding_options, OptionsFreer> options(heif_decoding_options_alloc());
    if (!options) return CodecError::kOutOfMemory;
    options->convert_hdr_to_8bit = 1;
    // Damaged data is an error rather than a picture patched up by the decoder.
    options->strict_decoding = 1;
    heif_context_set_max_decoding_threads(context_.get(), StartableThreads(UsableCores()));
    heif_image* image = nullptr;
    CodecError error;
    {
      SilencedStderr quiet;
      error = Check(heif_decode_image(handle_.get(), &image, colorspace, chroma, options.get()));
    }
    image_.reset(image);
    if (error != CodecError::kNone) return error;
    return image_ ? CodecError::kNone : CodecError::kCorrupt;
  }

  // Points planes_ at `channel` of the decoded image, checking that it has the picture's size (or the
  // subsampled size for chroma) and 8 bits a sample.
  bool TakePlane(heif_channel channel, int index, int shiftX, int shiftY) {
    const int width = int((info_.width + (1u << shiftX) - 1) >> shiftX);
    const int height = int((info_.height + (1u << shiftY) - 1) >> shiftY);
    if (heif_image_get_width(image_.get(), channel) != width ||
        heif_image_get_height(image_.get(), channel) != height ||
        heif_image_get_bits_per_pixel_range(image_.get(), channel) != 8) {
      return false;
    }
    int stride = 0;
    planes_.plane[index] = heif_image_get_plane_readonly(image_.get(), channel, &stride);
    planes_.stride[index] = size_t(stride);
    return planes_.plane[index] != nullptr && stride >= width * planes_.step;
  }

  CodecError DecodeRgb() {
    CodecError error =
        Decode(heif_colorspace_RGB, alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    if (error != CodecError::kNone) return error;
    planes_.kind = Planes::Kind::kRgb;
    planes_.step = ChannelCount(info_.format);
    if (!TakePlane(heif_channel_interleaved, 0, 0, 0)) return CodecError::kCorrupt;
    planes_.plane[1] = planes_.plane[0] + 1, planes_.plane[2] = planes_.plane[0] + 2;
    planes_.stride[1] = planes_.stride[2] = planes_.stride[0];
    return CodecError::kNone;
  }

  // A plain coded image straight from its stream, with the colour box's matrix and range where there is one
  // (libheif's choice too), else the stream's.
  bool DecodePlain() {
    std::vector<uint8_t> stream;
    if (!ReadStream(input_.source, table_, *plainItem_, input_.size, stream)) return false;
    plain_ = std::make_unique<DirectPicture>();
    int matrix = 0;
    bool fullRange = false, decoded = false;
    {
      SilencedStderr quiet;
      decoded = plainItem_->type == FourCc("av01") ? plain_->DecodeAv1(stream, planes_, matrix, fullRange)
                                                   : plain_->DecodeHevc(stream, planes_, matrix, fullRange);
    }
    if (!decoded || plain_->width() != int(info_.width) || plain_->height() != int(info_.height))
      return false;
    NclxMatrix(
        [&](heif_color_profile_nclx** out) {
          return heif_image_handle_get_nclx_color_profile(handle_.get(), out);
        },
        matrix, fullRange);
    planes_.step = 1;
    return MappingFor(matrix, fullRange, planes_.mapping);
  }

  // The picture for the YCbCr road: a plain image from its stream, else libheif's planes without their
  // interleaving, else libheif's RGB.
  CodecError DecodePlanes() {
    if (plainItem_) {
      if (DecodePlain()) return CodecError::kNone;
      // What the stream here could not give, libheif is asked for; it judges damage the same way.
      plain_.reset();
      planes_ = Planes();
    }
    CodecError error = Decode(heif_colorspace_undefined, heif_chroma_undefined);
    if (error != CodecError::kNone) return error;
    // libheif hands out every colour picture as RGB planes, and a grey one as it is.
    const heif_colorspace colorspace = heif_image_get_colorspace(image_.get());
    const heif_chroma chroma = heif_image_get_chroma_format(image_.get());
    planes_.step = 1;
    if (colorspace == heif_colorspace_monochrome) {
      int matrix = heif_matrix_coefficients_ITU_R_BT_601_6;
      bool fullRange = true;
      NclxMatrix(
          [&](heif_color_profile_nclx** out) { return heif_image_get_nclx_color_profile(image_.get(), out); },
          matrix, fullRange);
      planes_.kind = Planes::Kind::kGray;
      if (MappingFor(matrix, fullRange, planes_.mapping) && TakePlane(heif_channel_Y, 0, 0, 0))
        return CodecError::kNone;
    } else if (colorspace == heif_colorspace_RGB && chroma == heif_chroma_444) {
      planes_.kind = Planes::Kind::kRgb;
      if (TakePlane(heif_channel_R, 0, 0, 0) && TakePlane(heif_channel_G, 1, 0, 0) &&
          TakePlane(heif_channel_B, 2, 0, 0))
        return CodecError::kNone;
    }
    image_.reset();
    return DecodeRgb();
  }

  LibraryUse library_;
  HeifInput input_;
  std::unique_ptr<heif_context, ContextFreer> context_;
  std::unique_ptr<heif_image_handle, HandleReleaser> handle_;
  std::unique_ptr<heif_image, ImageReleaser> image_;
  ItemTable table_;
  const Item* plainItem_ = nullptr;  // the primary image, when its stream can be decoded here
  std::unique_ptr<DirectPicture> plain_;
  Planes planes_;
  bool alpha_ = false, premultiplied_ = false, ycbcrRoad_ = false;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

CodecError OpenHeif(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<HeifDecoder>(decoder, source);
}

}  // namespace codecs
