// libde265 and dav1d driven straight, for the direct road.
#include "direct_picture.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

#include "threads.h"

namespace codecs::heif {

namespace {

// dav1d starts at most this many threads of its own.
constexpr unsigned kMostDecoderThreads = 32;

// Given to dav1d in place of its default logger, which writes to stderr.
void NoLog(void*, const char*, va_list) {}

}  // namespace

// The picture is let go before the context that decoded it is closed. A null data[0] in the zeroed
// av1Picture_ means that no picture was ever taken, so there is nothing to unreference.
DirectPicture::~DirectPicture() {
  if (av1Picture_.data[0]) dav1d_picture_unref(&av1Picture_);
  if (av1_) dav1d_close(&av1_);
}

// The planes handed out point into the picture held by hevc_, so they last only until this object
// goes or DecodeHevc is called again. On false, `planes` may already be partly filled and must not
// be used.
bool DirectPicture::DecodeHevc(std::span<const uint8_t> stream, Planes& planes, int& matrix, bool& fullRange,
                               bool oneThread) {
  hevc_ = std::make_unique<HevcStream>();
  if (!hevc_->Open() || hevc_->Push(stream.data(), stream.size()).code != heif_error_Ok) return false;
  const de265_image* picture = hevc_->Decode(oneThread);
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
  // Only 4:2:0 halves the rows; 4:2:2 ends with shiftX 1 and shiftY 0. Grey readers ignore both
  // shifts.
  planes.shiftY = chroma == de265_chroma_420 ? 1 : 0;
  matrix = de265_get_image_matrix_coefficients(picture);
  fullRange = de265_get_image_full_range_flag(picture) != 0;
  return true;
}

bool DirectPicture::DecodeAv1(std::span<const uint8_t> stream, uint64_t framePixels, Planes& planes,
                              int& matrix, bool& fullRange, bool oneThread) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // dav1d's threads are busy only while it decodes, so the grant is given back when it is done.
  LibraryThreads threads = oneThread ? LibraryThreads{} : StartableThreads(kMostDecoderThreads);
  // dav1d takes 0 as leave to choose a thread count from the machine's cores, so a count of 0 is
  // raised to 1.
  settings.n_threads = int(std::max(1u, threads.count));
  // One frame in flight makes dav1d give the picture out without waiting for later frames.
  settings.max_frame_delay = 1;
  settings.all_layers = 0;
  // The limit is clamped rather than cut to 32 bits: a limit of 2^32 pixels would become 0, which
  // dav1d reads as no limit.
  settings.frame_size_limit = unsigned(std::min<uint64_t>(framePixels, UINT_MAX));
  settings.logger.callback = NoLog;
  if (dav1d_open(&av1_, &settings) != 0) {
    // Threads that could be started a moment ago may be gone; one thread needs none of its own.
    settings.n_threads = 1;
    if (dav1d_open(&av1_, &settings) != 0) return false;
  }
  if (stream.empty()) return false;
  Dav1dData data{};
  uint8_t* bytes = dav1d_data_create(&data, stream.size());
  if (!bytes) return false;
  std::memcpy(bytes, stream.data(), stream.size());
  bool flushed = false;
  for (;;) {
    // EAGAIN from sending means that dav1d still holds earlier data, so a picture is asked for
    // before the rest is offered again. EAGAIN from the picture call means that it wants more.
    // Once all bytes are taken, one further round drains it, and a second EAGAIN then ends the
    // loop.
    int result = dav1d_send_data(av1_, &data);
    if (result < 0 && result != DAV1D_ERR(EAGAIN)) break;
    result = dav1d_get_picture(av1_, &av1Picture_);
    if (result == 0) break;
    if (result != DAV1D_ERR(EAGAIN) || flushed) break;
    flushed = data.sz == 0;
  }
  // dav1d owns only what it accepted; bytes left after an early exit are still ours to release.
  if (data.sz > 0) dav1d_data_unref(&data);
  const Dav1dPicture& picture = av1Picture_;
  // A failed loop leaves data[0] null, so this one test covers all its ways out. The sequence
  // header is needed below for matrix and range.
  if (!picture.data[0] || picture.p.bpc != 8 || !picture.seq_hdr) return false;
  planes.kind = picture.p.layout == DAV1D_PIXEL_LAYOUT_I400 ? Planes::Kind::kGray : Planes::Kind::kYcbcr;
  planes.shiftX = picture.p.layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
  planes.shiftY = picture.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
  for (int c = 0; c < (planes.kind == Planes::Kind::kGray ? 1 : 3); ++c) {
    planes.plane[c] = static_cast<const uint8_t*>(picture.data[c]);
    // dav1d keeps two strides, one for luma and one shared by both chroma planes.
    planes.stride[c] = size_t(picture.stride[c > 0 ? 1 : 0]);
  }
  width_ = picture.p.w, height_ = picture.p.h;
  matrix = picture.seq_hdr->mtrx;
  fullRange = picture.seq_hdr->color_range != 0;
  return true;
}

// This lists what is allowed, so a property type unknown here also turns the item away.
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

// The HEVC branch appends to `stream`, which must therefore come in empty; the AV1 branch replaces
// its contents.
bool ReadStream(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize,
                std::vector<uint8_t>& stream) {
  uint64_t length = 0;
  // The length is held to the file's size before the buffer is allocated.
  if (!table.DataLength(item, fileSize, length) || length > fileSize) return false;
  std::vector<uint8_t> data(static_cast<size_t>(length));
  if (!table.ReadData(source, item, 0, data.data(), data.size())) return false;
  if (item.type == FourCc("av01")) {
    const Property* av1C = table.ItemProperty(item, FourCc("av1C"));
    if (!av1C || av1C->payload.size() < 4) return false;
    // The first four bytes of av1C are fixed fields; the configuration OBUs follow them.
    stream.assign(av1C->payload.begin() + 4, av1C->payload.end());
    stream.insert(stream.end(), data.begin(), data.end());
    return true;
  }
  const Property* hvcC = table.ItemProperty(item, FourCc("hvcC"));
  if (!hvcC) return false;
  auto putNal = [&](std::span<const uint8_t> nal) {
    // The length goes out big-endian: a unit of 300 bytes is preceded by 0, 0, 1, 44.
    const size_t size = nal.size();
    stream.insert(stream.end(),
                  {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
    stream.insert(stream.end(), nal.begin(), nal.end());
  };
  int lengthSize = 0;
  // HEVC files store unit lengths in one, two or four bytes, so three is refused.
  if (!ForEachConfigNal(hvcC->payload, lengthSize, putNal) || lengthSize == 3) return false;
  BoxReader units(data);
  while (units.left() > 0) {
    size_t size = size_t(units.Uint(lengthSize));
    std::span<const uint8_t> rest = units.Rest();
    // A unit claiming more bytes than remain fails the whole item, which also keeps first(size)
    // within the data.
    if (!units.ok() || size > rest.size()) return false;
    putNal(rest.first(size));
    units.Skip(size);
  }
  return true;
}

}  // namespace codecs::heif
