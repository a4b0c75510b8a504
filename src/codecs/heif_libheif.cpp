// HEIF, HEIC and AVIF decoder over libheif: the primary image, turned and mirrored as the file says.
//
// libheif applies the file's rotation and mirroring while decoding, so the EXIF block carried on has its
// Orientation set to 1; left as stored, a viewer of the JPEG would turn the picture a second time.
#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "decoders.h"
#include "exif.h"

namespace codecs {

namespace {

// The brands a HEIF still image or sequence names in its ftyp box.
constexpr std::array<const char*, 13> kHeifBrands = {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm",
                                                     "hevs", "mif1", "msf1", "mif2", "avif", "avis"};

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
  LibraryUse() : ok(heif_init(nullptr).code == heif_error_Ok) {}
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

uint8_t Unpremultiply(uint8_t value, uint8_t alpha) {
  if (alpha == 0) return 0;
  return uint8_t(std::min<uint32_t>(255, (uint32_t(value) * 255 + alpha / 2) / alpha));
}

class HeifDecoder final : public ImageDecoder {
 public:
  explicit HeifDecoder(const Source& source) : input_(source) {}

  CodecError Open() {
    if (!library_.ok) return CodecError::kUnsupported;
    if (input_.size < 0) return CodecError::kIo;
    context_.reset(heif_context_alloc());
    if (!context_) return CodecError::kOutOfMemory;
    CodecError error = Check(heif_context_read_from_reader(context_.get(), &kReader, &input_, nullptr));
    if (error != CodecError::kNone) return error;
    heif_image_handle* handle = nullptr;
    error = Check(heif_context_get_primary_image_handle(context_.get(), &handle));
    handle_.reset(handle);
    if (error != CodecError::kNone) return error;

    // The handle's size is the size after rotation, which is what decoding yields.
    int width = heif_image_handle_get_width(handle_.get());
    int height = heif_image_handle_get_height(handle_.get());
    if (width <= 0 || height <= 0) return CodecError::kCorrupt;
    if (uint64_t(width) * uint64_t(height) > kMaxFramePixels) return CodecError::kTooLarge;
    info_.width = uint32_t(width);
    info_.height = uint32_t(height);
    alpha_ = heif_image_handle_has_alpha_channel(handle_.get()) != 0;
    premultiplied_ = alpha_ && heif_image_handle_is_premultiplied_alpha(handle_.get()) != 0;
    info_.format = alpha_ ? PixelFormat::kRgba8 : PixelFormat::kRgb8;
    ReadExif();
    ReadProfile();
    return CodecError::kNone;
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (!image_) {
      error_ = Decode();
      if (error_ != CodecError::kNone) {
        image_.reset();
        return error_;
      }
    }
    const int channels = ChannelCount(info_.format);
    const size_t rowBytes = size_t(info_.width) * channels;
    for (uint32_t i = 0; i < rowCount; ++i, ++nextRow_) {
      const uint8_t* in = plane_ + size_t(nextRow_) * stride_;
      uint8_t* out = rows + i * rowBytes;
      std::memcpy(out, in, rowBytes);
      if (!premultiplied_) continue;
      for (uint32_t x = 0; x < info_.width; ++x, out += 4) {
        for (int c = 0; c < 3; ++c) out[c] = Unpremultiply(out[c], out[3]);
      }
    }
    return CodecError::kNone;
  }

 private:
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
    if (size < 4) return;
    std::vector<uint8_t> block;
    try {
      block.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (heif_image_handle_get_metadata(handle_.get(), id, block.data()).code != heif_error_Ok) return;
    // The block opens with a big-endian count of bytes to skip, after those four, to reach the TIFF header.
    uint64_t skip =
        (uint64_t{block[0]} << 24) | (uint64_t{block[1]} << 16) | (uint64_t{block[2]} << 8) | block[3];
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
    if (size == 0) return;
    std::vector<uint8_t> profile;
    try {
      profile.resize(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    if (heif_image_handle_get_raw_color_profile(handle_.get(), profile.data()).code != heif_error_Ok) return;
    metadata_.icc = std::move(profile);
  }

  CodecError Decode() {
    std::unique_ptr<heif_decoding_options, OptionsFreer> options(heif_decoding_options_alloc());
    if (!options) return CodecError::kOutOfMemory;
    options->convert_hdr_to_8bit = 1;
    // Damaged data is an error rather than a picture patched up by the decoder.
    options->strict_decoding = 1;
    heif_image* image = nullptr;
    heif_chroma chroma = alpha_ ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    CodecError error =
        Check(heif_decode_image(handle_.get(), &image, heif_colorspace_RGB, chroma, options.get()));
    image_.reset(image);
    if (error != CodecError::kNone) return error;
    if (!image_) return CodecError::kCorrupt;
    if (heif_image_get_width(image_.get(), heif_channel_interleaved) != int(info_.width) ||
        heif_image_get_height(image_.get(), heif_channel_interleaved) != int(info_.height) ||
        heif_image_get_bits_per_pixel_range(image_.get(), heif_channel_interleaved) != 8) {
      return CodecError::kCorrupt;
    }
    int stride = 0;
    plane_ = heif_image_get_plane_readonly(image_.get(), heif_channel_interleaved, &stride);
    if (plane_ == nullptr || stride < int(info_.width) * ChannelCount(info_.format))
      return CodecError::kCorrupt;
    stride_ = size_t(stride);
    return CodecError::kNone;
  }

  LibraryUse library_;
  HeifInput input_;
  std::unique_ptr<heif_context, ContextFreer> context_;
  std::unique_ptr<heif_image_handle, HandleReleaser> handle_;
  std::unique_ptr<heif_image, ImageReleaser> image_;
  const uint8_t* plane_ = nullptr;
  size_t stride_ = 0;
  bool alpha_ = false, premultiplied_ = false;
  uint32_t nextRow_ = 0;
  CodecError error_ = CodecError::kNone;
};

}  // namespace

bool SniffHeif(std::span<const uint8_t> head) {
  if (head.size() < 12 || std::memcmp(head.data() + 4, "ftyp", 4) != 0) return false;
  size_t boxSize = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) | head[3];
  size_t end = std::min(boxSize, head.size());
  auto named = [&](size_t at) {
    return std::any_of(kHeifBrands.begin(), kHeifBrands.end(),
                       [&](const char* brand) { return std::memcmp(head.data() + at, brand, 4) == 0; });
  };
  // The major brand, then the compatible brands after the minor version.
  if (named(8)) return true;
  for (size_t at = 16; at + 4 <= end; at += 4) {
    if (named(at)) return true;
  }
  return false;
}

CodecError OpenHeif(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  auto heif = std::make_unique<HeifDecoder>(source);
  CodecError error = heif->Open();
  if (error == CodecError::kNone) decoder = std::move(heif);
  return error;
}

}  // namespace codecs
