// A grid item's record and references, and the transforms of an image item, read from the item table.
#include "tile_grid.h"

#include <span>
#include <string_view>
#include <utility>

#include "direct_picture.h"

namespace codecs::heif {

void Orientation::Rotate(int quarters) {
  for (int i = 0; i < (quarters & 3); ++i) {
    // A quarter turn anticlockwise is a transpose, then a mirror top to bottom; a transpose swaps the
    // mirrors made before it.
    std::swap(flipX, flipY);
    transpose = !transpose;
    flipY = !flipY;
  }
}

void Orientation::Mirror(bool leftRight) {
  bool& flip = leftRight ? flipX : flipY;
  flip = !flip;
}

namespace {

bool IsAlpha(const ItemTable& table, const Item& item) {
  const Property* auxC = table.ItemProperty(item, FourCc("auxC"));
  if (!auxC || auxC->payload.size() < 4) return false;
  std::string_view urn(reinterpret_cast<const char*>(auxC->payload.data()) + 4, auxC->payload.size() - 4);
  return urn.starts_with("urn:mpeg:hevc:2015:auxid:1") ||
         urn.starts_with("urn:mpeg:mpegB:cicp:systems:auxiliary:alpha");
}

// The item's size, colour and transform properties, the transforms applied to `orientation`; false for any
// other property that changes the picture (a crop, a layer selection, ...).
bool ReadTransforms(const ItemTable& table, const Item& item, Orientation& orientation) {
  for (size_t index : item.properties) {
    const Property& property = table.property(index);
    if (property.type == FourCc("irot")) {
      if (property.payload.empty()) return false;
      orientation.Rotate(property.payload[0] & 3);
    } else if (property.type == FourCc("imir")) {
      if (property.payload.empty()) return false;
      // As libheif reads it, and writes it for a picture mirrored left to right: axis 1.
      orientation.Mirror((property.payload[0] & 1) != 0);
    } else if (property.type != FourCc("ispe") && property.type != FourCc("colr") &&
               property.type != FourCc("pixi") && property.type != FourCc("pasp") &&
               property.type != FourCc("hvcC") && property.type != FourCc("av1C") &&
               property.type != FourCc("a1lx") && property.type != FourCc("clli") &&
               property.type != FourCc("mdcv")) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ReadTileGrid(const Source& source, const ItemTable& table, const Item& item, TileGrid& grid) {
  grid = TileGrid();
  if (!table.referencesWhole()) return false;
  for (const Reference& reference : table.references()) {
    if (reference.type != FourCc("auxl")) continue;
    const Item* auxiliary = table.Find(reference.from);
    for (uint32_t to : reference.to) {
      if (to == item.id && auxiliary && IsAlpha(table, *auxiliary)) return false;
    }
  }
  if (!ReadTransforms(table, item, grid.orientation)) return false;
  grid.width = item.ispeWidth, grid.height = item.ispeHeight;
  if (grid.width == 0 || grid.height == 0) return false;

  if (item.type == FourCc("hvc1") || item.type == FourCc("av01")) {
    grid.cells = {&item};
    grid.tileWidth = grid.width, grid.tileHeight = grid.height;
    return true;
  }
  if (item.type != FourCc("grid")) return false;
  // version, flags, rows and columns less one, then the width and height in 16 or 32 bits.
  uint8_t record[12] = {};
  if (!table.ReadData(source, item, 0, record, 4) || record[0] != 0) return false;
  const size_t field = (record[1] & 1) != 0 ? 4 : 2;
  if (!table.ReadData(source, item, 0, record, 4 + 2 * field)) return false;
  BoxReader fields(std::span<const uint8_t>(record + 4, 2 * field));
  if (fields.Uint(int(field)) != grid.width || fields.Uint(int(field)) != grid.height) return false;
  grid.rows = uint32_t(record[2]) + 1, grid.columns = uint32_t(record[3]) + 1;

  std::span<const uint32_t> tiles = table.ReferencesFrom(item.id, FourCc("dimg"));
  if (tiles.size() != size_t(grid.rows) * grid.columns) return false;
  grid.cells.reserve(tiles.size());
  for (uint32_t id : tiles) {
    const Item* tile = table.Find(id);
    if (!tile || (tile->type != FourCc("hvc1") && tile->type != FourCc("av01")) ||
        !PlainProperties(table, *tile))
      return false;
    if (!grid.cells.empty() && (tile->type != grid.cells[0]->type || tile->ispeWidth != grid.tileWidth ||
                                tile->ispeHeight != grid.tileHeight))
      return false;
    grid.tileWidth = tile->ispeWidth, grid.tileHeight = tile->ispeHeight;
    grid.cells.push_back(tile);
  }
  // Every row and column of tiles shows on the picture, and their chroma meets at the tiles' edges.
  const uint64_t canvasWidth = uint64_t(grid.columns) * grid.tileWidth;
  const uint64_t canvasHeight = uint64_t(grid.rows) * grid.tileHeight;
  return grid.tileWidth > 0 && grid.tileHeight > 0 && grid.tileWidth % 2 == 0 && grid.tileHeight % 2 == 0 &&
         canvasWidth >= grid.width && canvasWidth - grid.tileWidth < grid.width &&
         canvasHeight >= grid.height && canvasHeight - grid.tileHeight < grid.height;
}

}  // namespace codecs::heif
