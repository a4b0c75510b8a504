// libde265 behind libheif's decoder plugin interface, on threads from the process's budget.
#include "hevc_plugin.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "codec.h"
#include "threads.h"

namespace codecs::heif {

namespace {

// A stream this large is a picture worth decoding on several threads; tiles of a grid are smaller, and
// libheif decodes them side by side instead.
constexpr size_t kThreadedStreamBytes = 256 * 1024;

// libde265 starts at most this many worker threads.
constexpr unsigned kMostDecoderThreads = 32;

constexpr heif_error kHeifOk = {heif_error_Ok, heif_suberror_Unspecified, "Success"};

heif_error PluginError(heif_error_code code, heif_suberror_code subcode) { return {code, subcode, ""}; }

const char* HevcPluginName() { return "libde265 HEVC decoder, threaded"; }

// Above libheif's own HEVC plugin, so that this one is chosen.
int HevcSupports(heif_compression_format format) { return format == heif_compression_HEVC ? 200 : 0; }

heif_error HevcNew(void** decoder) {
  auto* stream = new (std::nothrow) HevcStream;
  if (!stream || !stream->Open()) {
    delete stream;
    return PluginError(heif_error_Memory_allocation_error, heif_suberror_Unspecified);
  }
  *decoder = stream;
  return kHeifOk;
}

void HevcFree(void* decoder) { delete static_cast<HevcStream*>(decoder); }

heif_error HevcPush(void* decoder, const void* data, size_t size) {
  return static_cast<HevcStream*>(decoder)->Push(data, size);
}

// The picture as a libheif image with the stream's own colour description, which libheif uses when the file
// carries none. libheif makes the plugin's decoders with nothing of ours, so the frame limit here is the
// program's own; the HEIF decoder has held the image to its limits before decoding.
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

heif_error HevcDecode(void* decoder, heif_image** out) {
  *out = nullptr;
  const de265_image* picture = static_cast<HevcStream*>(decoder)->Decode();
  if (!picture) return PluginError(heif_error_Decoder_plugin_error, heif_suberror_Unspecified);
  return HevcPicture(picture, out);
}

}  // namespace

HevcStream::~HevcStream() {
  if (context_) de265_free_decoder(context_);
}

bool HevcStream::Open() {
  if (!context_) context_ = de265_new_decoder();
  return context_ != nullptr;
}

heif_error HevcStream::Push(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t at = 0; at < size;) {
    if (size - at < 4) return PluginError(heif_error_Decoder_plugin_error, heif_suberror_End_of_data);
    size_t length = (size_t{bytes[at]} << 24) | (size_t{bytes[at + 1]} << 16) | (size_t{bytes[at + 2]} << 8) |
                    bytes[at + 3];
    at += 4;
    if (length > size - at || length > INT32_MAX)
      return PluginError(heif_error_Decoder_plugin_error, heif_suberror_End_of_data);
    if (de265_push_NAL(context_, bytes + at, int(length), 0, nullptr) != DE265_OK)
      return PluginError(heif_error_Memory_allocation_error, heif_suberror_Unspecified);
    at += length;
  }
  bytes_ += size;
  return kHeifOk;
}

const de265_image* HevcStream::Decode(bool oneThread) {
  // libde265 is told of only the threads that could be started a moment ago; with none, it decodes on the
  // calling thread and cannot wait for a thread that never came. They are busy only while it decodes, so the
  // grant is given back when it is done.
  LibraryThreads threads;
  if (bytes_ >= kThreadedStreamBytes && !oneThread) {
    threads = StartableThreads(kMostDecoderThreads);
    if (threads.count > 0) de265_start_worker_threads(context_, int(threads.count));
  }
  if (de265_flush_data(context_) != DE265_OK) return nullptr;
  for (;;) {
    int more = 0;
    de265_error error = de265_decode(context_, &more);
    if (error != DE265_OK && error != DE265_ERROR_IMAGE_BUFFER_FULL) return nullptr;
    if (const de265_image* picture = de265_peek_next_picture(context_)) return picture;
    if (!more) return nullptr;
  }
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

}  // namespace codecs::heif
