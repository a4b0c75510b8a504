// The primary image as coded tiles laid out on a canvas: a grid item's tiles, or a plain coded image as a
// grid of one. The canvas is cropped to the picture's size, then turned and mirrored as the item's
// transforms say, in their order, as libheif applies them.
#pragma once

#include <cstdint>
#include <vector>

#include "codec.h"
#include "item_table.h"

namespace codecs::heif {

// Where an output pixel comes from: the picture is transposed (rows become columns) first when `transpose`
// is set, then mirrored left to right and top to bottom as the flags say.
struct Orientation {
  bool transpose = false, flipX = false, flipY = false;
  // Turns the image as it stands now `quarters` quarter turns anticlockwise (irot).
  void Rotate(int quarters);
  // Mirrors the image as it stands now: left to right about a vertical axis, else top to bottom (imir).
  void Mirror(bool leftRight);
};

struct TileGrid {
  uint32_t rows = 1, columns = 1;
  uint32_t tileWidth = 0, tileHeight = 0;
  uint32_t width = 0, height = 0;  // the picture before it is turned: the canvas cropped
  std::vector<const Item*> cells;  // row by row
  Orientation orientation;
  uint32_t OutputWidth() const { return orientation.transpose ? height : width; }
  uint32_t OutputHeight() const { return orientation.transpose ? width : height; }
};

// Reads `item` (the primary image) as tiles when the tiled road can take it: a grid of HEVC or AV1 tiles of
// one size, or one such image, with no properties but those of size, colour and the transforms; no alpha
// plane (`table` has none auxiliary to it). False when libheif must decode it.
bool ReadTileGrid(const Source& source, const ItemTable& table, const Item& item, TileGrid& grid);

}  // namespace codecs::heif
