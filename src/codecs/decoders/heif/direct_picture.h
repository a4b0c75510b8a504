// The direct road: a plain HEVC or AV1 image (no grid, no turn, no alpha) decoded straight from its stream,
// with libde265 or dav1d, to YCbCr planes for the encoder, since libheif turns every colour picture into RGB.
#pragma once

#include <dav1d/dav1d.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec.h"
#include "heif_colour.h"
#include "hevc_plugin.h"
#include "item_table.h"

namespace codecs::heif {

// A picture decoded straight from its stream; it stays with its codec until this goes.
class DirectPicture {
 public:
  DirectPicture() = default;
  ~DirectPicture();
  DirectPicture(const DirectPicture&) = delete;
  DirectPicture& operator=(const DirectPicture&) = delete;

  // Decodes `stream` (parameter sets, then the picture, each NAL unit after a four-byte length) into
  // `planes`, with the stream's own matrix and range; on the calling thread alone when `oneThread`.
  bool DecodeHevc(std::span<const uint8_t> stream, Planes& planes, int& matrix, bool& fullRange,
                  bool oneThread = false);
  // Decodes `stream` (the configuration OBUs, then the item's), a frame of at most `framePixels`, on as many
  // threads as the process's budget grants and the system starts, or one when `oneThread`.
  bool DecodeAv1(std::span<const uint8_t> stream, uint64_t framePixels, Planes& planes, int& matrix,
                 bool& fullRange, bool oneThread = false);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  std::unique_ptr<HevcStream> hevc_;
  Dav1dContext* av1_ = nullptr;
  Dav1dPicture av1Picture_{};
  int width_ = 0, height_ = 0;
};

// The properties a plain coded image may have for its stream to be decoded here: none that turns, crops,
// selects a layer or adds alpha, which libheif applies.
bool PlainProperties(const ItemTable& table, const Item& item);

// The item's stream as its codec reads it: for HEVC the parameter sets from hvcC and then the NAL units,
// each after a four-byte length; for AV1 the configuration OBUs from av1C and then the item's.
bool ReadStream(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize,
                std::vector<uint8_t>& stream);

}  // namespace codecs::heif
