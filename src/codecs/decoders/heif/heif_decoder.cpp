// HEIF, HEIC and AVIF decoder over libheif: the primary image, turned and mirrored as the file says.
//
// libheif applies the file's rotation and mirroring while decoding, so the EXIF block carried on has its
// Orientation set to 1; left as stored, a viewer of the JPEG would turn the picture a second time.
//
// libheif decodes HEVC through our plugin (hevc_plugin.h). For the YCbCr road, a grid of HEVC or AV1 tiles,
// or a plain coded image, turned or not, is decoded by the tiled road instead (tiled_picture.h), band by
// band; the file's item table (item_table.h) is read for that and to check canvases and streams before
// libheif allocates them. libde265 and libdav1d print about damaged streams, libde265 with no way to stop it,
// so every decode runs under the process's StderrSilencer.
#include <libheif/heif.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "byte_order.h"
#include "decoders.h"
#include "exif.h"
#include "frame_buffer.h"
#include "heif_colour.h"
#include "hevc_plugin.h"
#include "item_table.h"
#include "silenced.h"
#include "stream_headers.h"
#include "threads.h"
#include "tiled_picture.h"

namespace codecs::heif {

namespace {

// The flattest pictures the HEVC and AV1 encoders make hold about 37,000 pixels a byte (a one-colour
// 6000x4000 AVIF is 652 bytes); a file claiming several times that many has no data for its frame.
constexpr uint64_t kMostPixelsPerByte = 1 << 17;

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

// libheif reads the file through a SourceReader. It also asks whether the file reaches a size, which counts
// as running out when it does not: libheif's complaint about a file that stops early names whatever box it
// could not finish, so running out of bytes is noted on the way and decides.
struct LibheifInput {
  explicit LibheifInput(const Source& file) : reader(file) {}
  bool RanOut() const { return reader.ranOut() || askedPastEnd; }
  SourceReader reader;
  bool askedPastEnd = false;
};

int64_t GetPosition(void* user) { return int64_t(static_cast<LibheifInput*>(user)->reader.position()); }

int ReadBytes(void* data, size_t length, void* user) {
  return static_cast<LibheifInput*>(user)->reader.Read(data, length) == length ? 0 : 1;
}

int SeekTo(int64_t position, void* user) {
  SourceReader& reader = static_cast<LibheifInput*>(user)->reader;
  if (position < 0 || position > reader.size()) return 1;
  reader.Seek(uint64_t(position));
  return 0;
}

heif_reader_grow_status WaitForSize(int64_t target, void* user) {
  auto* input = static_cast<LibheifInput*>(user);
  if (target <= input->reader.size()) return heif_reader_grow_status_size_reached;
  input->askedPastEnd = true;
  return heif_reader_grow_status_size_beyond_eof;
}

constexpr heif_reader kReader = {1, GetPosition, ReadBytes, SeekTo, WaitForSize};

// libheif loads, when first initialised, every library in the folders LIBHEIF_PLUGIN_PATH names (the working
// folder, say), or else in a folder of its own, which later versions fill with their decoders; the libraries'
// code runs in this process as they load. It is initialised once, for the life of the process, with that
// variable naming a path that is no folder, so that it loads none, and then set back as it was: initialised
// again after a last deinit, it would look again.
bool LibheifReady() {
  static const bool ready = [] {
    constexpr char kVariable[] = "LIBHEIF_PLUGIN_PATH";
    const char* before = std::getenv(kVariable);
    std::string saved = before != nullptr ? before : "";
    setenv(kVariable, "/dev/null", 1);
    bool ok = GuardedDecode([] { return MapError(heif_init(nullptr)); }) == CodecError::kNone;
    if (before != nullptr) {
      setenv(kVariable, saved.c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
    return ok;
  }();
  return ready;
}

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
  HeifDecoder(const Source& source, const DecoderOptions& options) : input_(source), options_(options) {}

  CodecError Open() {
    if (!LibheifReady()) return CodecError::kUnsupported;
    if (input_.reader.size() < 0) return CodecError::kIo;
    fileSize_ = uint64_t(input_.reader.size());
    return GuardedDecode([this] { return OpenFile(); });
  }

  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    if (error_ != CodecError::kNone) return error_;
    if (rowCount > info_.height - nextRow_) return error_ = CodecError::kCorrupt;
    if (!image_) {
      if (wholeBound_ != CodecError::kNone) return error_ = wholeBound_;
      error_ = GuardedDecode([this] { return DecodeRgb(); });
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
    if (tiled_) {
      CodecError error = GuardedDecode([&] { return tiled_->Read(band, nextRow_, rowCount); });
      if (error == CodecError::kNone) {
        nextRow_ += rowCount;
        return CodecError::kNone;
      }
      // What the tiles here could not give, libheif is asked for while nothing has been handed out; it
      // judges damage the same way.
      if (tiled_->handedOut() || wholeBound_ != CodecError::kNone) return error_ = error;
      tiled_.reset();
    }
    if (!image_) {
      error_ = GuardedDecode([this] { return DecodePlanes(); });
      if (error_ != CodecError::kNone) {
        image_.reset();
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
    if (pixels > options_.limits.framePixels) return CodecError::kTooLarge;
    if (pixels > fileSize_ * kMostPixelsPerByte) return CodecError::kTruncated;
    // The canvases libheif would allocate are checked from the item table: a file whose table cannot be
    // read here could name any canvas, and is refused.
    std::vector<uint8_t> meta;
    bool haveTable = false;
    error = ReadMetaBox(source(), fileSize_, meta, haveTable);
    if (error != CodecError::kNone) return error;
    haveTable = haveTable && table_.Parse(std::move(meta));
    error = haveTable ? CheckCanvases(source(), table_, options_.limits) : CodecError::kCorrupt;
    if (error == CodecError::kNone) error = CheckStreams(source(), table_, fileSize_);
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
    const Item* primary = table_.Primary();
    TileGrid grid;
    if (ycbcrRoad_ && primary && ReadTileGrid(source(), table_, *primary, grid) &&
        grid.OutputWidth() == info_.width && grid.OutputHeight() == info_.height) {
      int matrix = -1;
      bool fullRange = false;
      NclxMatrix(
          [&](heif_color_profile_nclx** out) {
            return heif_image_handle_get_nclx_color_profile(handle_.get(), out);
          },
          matrix, fullRange);
      tiled_ = std::make_unique<TiledPicture>(source(), table_, grid, fileSize_, options_, matrix >= 0,
                                              matrix, fullRange);
    }
    // Whole pictures are held on every road but the tiled one: the video decoders' (a byte and a half a
    // pixel at 4:2:0), libheif's copy of its planes, and of its RGB when the picture goes out as rows; a
    // stream the direct road refuses goes to libheif, after the direct road has let its picture go. The
    // tiled road holds a row of tiles, each its decoder's picture, and goes to libheif when it fails only
    // from a file large enough for the whole. None can be read ahead without decoding, so the file must be
    // large enough for what its road may hold.
    const uint64_t heldPerPixel = ycbcrRoad_ ? 4 : 4 + uint64_t(ChannelCount(info_.format));
    wholeBound_ = CheckHeldBytes(pixels * heldPerPixel, fileSize_, options_.limits);
    if (!tiled_) return wholeBound_;
    return CheckHeldBytes(uint64_t{grid.columns} * grid.tileWidth * grid.tileHeight * 4, fileSize_,
                          options_.limits);
  }

  // libheif's complaint about a file that stops early names whatever box it could not finish, so running out
  // of bytes is noted on the way and decides.
  CodecError Check(const heif_error& error) const {
    CodecError mapped = MapError(error);
    return mapped != CodecError::kNone && input_.RanOut() ? CodecError::kTruncated : mapped;
  }

  // The first EXIF block, from its TIFF header on, with Orientation reset because libheif turns the pixels.
  void ReadExif() {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle_.get(), "Exif", &id, 1) != 1) return;
    size_t size = heif_image_handle_get_metadata_size(handle_.get(), id);
    if (size < 4 || size > fileSize_ || size > options_.limits.metadataBytes) return;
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
    if (size == 0 || size > fileSize_ || size > options_.limits.metadataBytes) return;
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

  // The tiles of the primary image when it is a grid, which libheif decodes side by side; 0 otherwise.
  uint32_t PrimaryTiles() const {
    const Item* primary = table_.Primary();
    uint8_t record[4] = {};  // version, flags, then the rows and columns less one
    if (!primary || primary->type != FourCc("grid") || !table_.ReadData(source(), *primary, 0, record, 4))
      return 0;
    return (uint32_t{record[2]} + 1) * (uint32_t{record[3]} + 1);
  }

  // Decoding options and threads shared by both roads. A grid's tiles are decoded side by side, a thread a
  // tile, on no more threads than there are tiles: our HEVC plugin under libheif takes threads of its own for
  // a large tile's stream from what is left of the process's budget.
  CodecError Decode(heif_colorspace colorspace, heif_chroma chroma) {
    std::unique_ptr<heif_decoding_options, OptionsFreer> options(heif_decoding_options_alloc());
    if (!options) return CodecError::kOutOfMemory;
    options->convert_hdr_to_8bit = 1;
    // Damaged data is an error rather than a picture patched up by the decoder.
    options->strict_decoding = 1;
    // The grant is given back once the decode is done: libheif's threads are busy only while it decodes.
    LibraryThreads threads = StartableThreads(std::min(UsableCpus(), PrimaryTiles()));
    heif_context_set_max_decoding_threads(context_.get(), int(threads.count));
    heif_image* image = nullptr;
    CodecError error = RunSilenced(options_.stderrSilencer, [&] {
      return Check(heif_decode_image(handle_.get(), &image, colorspace, chroma, options.get()));
    });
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

  // The picture for the YCbCr road when the tiled road cannot take it: libheif's planes without their
  // interleaving, else libheif's RGB.
  CodecError DecodePlanes() {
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

  const Source& source() const { return input_.reader.source(); }

  LibheifInput input_;
  DecoderOptions options_;
  uint64_t fileSize_ = 0;
  std::unique_ptr<heif_context, ContextFreer> context_;
  std::unique_ptr<heif_image_handle, HandleReleaser> handle_;
  std::unique_ptr<heif_image, ImageReleaser> image_;
  ItemTable table_;
  std::unique_ptr<TiledPicture> tiled_;  // the picture from its coded tiles, when this road can take it
  Planes planes_;
  bool alpha_ = false, premultiplied_ = false, ycbcrRoad_ = false;
  uint32_t nextRow_ = 0;
  CodecError wholeBound_ = CodecError::kNone;  // kTooLarge when the file is too small for a whole picture
  CodecError error_ = CodecError::kNone;
};

}  // namespace

}  // namespace codecs::heif

namespace codecs {

CodecError OpenHeif(const Source& source, const DecoderOptions& options,
                    std::unique_ptr<ImageDecoder>& decoder) {
  return OpenAs<heif::HeifDecoder>(decoder, source, options);
}

}  // namespace codecs
