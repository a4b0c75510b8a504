// A HEIF file's item table, read from its meta box by hand. libheif reads the file too; this is for what its
// API does not give: the canvas a grid or overlay names (libheif takes, and for an overlay fills, the canvas
// before it decodes anything, so a canvas larger than its image says is refused first), and where the stream
// of a plain coded image lies, which the direct road decodes.
//
// The table is a parser of the meta box's bytes alone; the file is read only to find the box and, through
// ReadData, an item's data.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "codec.h"

namespace codecs::heif {

// Bounds-checked big-endian reading of one box's payload.
class BoxReader {
 public:
  explicit BoxReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  size_t left() const { return bytes_.size() - at_; }
  // The next `size` bytes (0 to 8) as one number; 0, and no longer ok, past the end.
  uint64_t Uint(int size);
  void Skip(size_t count);
  std::span<const uint8_t> Rest() const { return bytes_.subspan(at_); }
  // The next child box: its type and payload; false at the end or on a malformed header.
  bool NextBox(uint32_t& type, std::span<const uint8_t>& payload);

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Hands `visit` each parameter-set NAL unit of an hvcC box's payload, in order, and sets `lengthSize` to the
// size of the lengths before the item's own NAL units; false when the box is malformed.
template <typename Visit>
bool ForEachConfigNal(std::span<const uint8_t> hvcC, int& lengthSize, Visit&& visit) {
  BoxReader config(hvcC);
  config.Skip(21);
  lengthSize = int(config.Uint(1) & 3) + 1;
  const uint64_t arrays = config.Uint(1);
  for (uint64_t a = 0; a < arrays && config.ok(); ++a) {
    config.Skip(1);
    const uint64_t count = config.Uint(2);
    for (uint64_t n = 0; n < count && config.ok(); ++n) {
      const size_t size = size_t(config.Uint(2));
      std::span<const uint8_t> rest = config.Rest();
      if (!config.ok() || size > rest.size()) return false;
      visit(rest.first(size));
      config.Skip(size);
    }
  }
  return config.ok();
}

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

// One reference of the iref box: `from` refers to each of `to`, in order, as `type` says (dimg: derived from,
// auxl: auxiliary to, cdsc: describes, thmb: a thumbnail of).
struct Reference {
  uint32_t type = 0;
  uint32_t from = 0;
  std::vector<uint32_t> to;
};

struct Item {
  uint32_t id = 0;
  uint32_t type = 0;
  bool inIdat = false;  // construction method 1: offsets within the idat box
  std::vector<Extent> extents;
  std::vector<size_t> properties;  // indices into ItemTable's properties
  uint32_t ispeWidth = 0, ispeHeight = 0;
};

// The most extents an item's location may list, as libheif takes them.
constexpr uint64_t kMostExtentsPerItem = 32;

class ItemTable {
 public:
  // Parses the payload of a meta box (its version and flags, then its boxes): the item infos, locations,
  // properties and their associations, the references, the idat box and the primary item. False when any of
  // them cannot be read, is there twice, an item lists more than kMostExtentsPerItem extents, or an item's
  // data runs past the end of the idat box that holds it; the table is then not to be relied on.
  bool Parse(std::vector<uint8_t> meta);

  const Item* Find(uint32_t id) const;
  const Item* Primary() const { return Find(primary_); }
  const std::vector<Item>& items() const { return items_; }
  size_t propertyCount() const { return properties_.size(); }
  const Property& property(size_t index) const { return properties_[index]; }
  // The first property of `type` the item has, or null.
  const Property* ItemProperty(const Item& item, uint32_t type) const;
  const std::vector<Reference>& references() const { return references_; }
  // False when the iref box is damaged: references() holds those before the damage.
  bool referencesWhole() const { return referencesWhole_; }
  // The items `from` refers to as `type`, in order; empty when it has no such reference.
  std::span<const uint32_t> ReferencesFrom(uint32_t from, uint32_t type) const;

  // The length of the item's data, when every extent states it or runs to the end of what holds it: the file
  // of `fileSize` bytes or the idat box. False for an item without extents or one beyond its end.
  bool DataLength(const Item& item, uint64_t fileSize, uint64_t& length) const;
  // Reads `length` bytes of the item's data from `offset` on, across its extents, from `source` or the idat
  // box; false when they are not all there.
  bool ReadData(const Source& source, const Item& item, uint64_t offset, uint8_t* out, size_t length) const;

 private:
  Item& ItemFor(uint32_t id);
  bool ReadItemInfo(std::span<const uint8_t> payload);
  bool ReadLocations(std::span<const uint8_t> payload);
  bool ReadProperties(std::span<const uint8_t> payload);
  void ReadReferences(std::span<const uint8_t> payload);

  std::vector<uint8_t> meta_;
  std::vector<Item> items_;
  std::vector<Property> properties_;  // spans into meta_
  std::vector<Reference> references_;
  bool referencesWhole_ = true;
  std::span<const uint8_t> idat_;
  uint32_t primary_ = 0;
};

// Finds the file's top-level meta box and reads its payload into `meta`; `found` is false, and nothing an
// error, when the file has none that can be read. kTooLarge for a meta box above 16 MiB.
CodecError ReadMetaBox(const Source& source, uint64_t fileSize, std::vector<uint8_t>& meta, bool& found);

// Refuses a file whose grid or overlay canvas is larger than the image it makes says it is, or than the
// primary image (which every other image serves: tiles, thumbnails, the image it is derived from), or than a
// frame may be.
CodecError CheckCanvases(const Source& source, const ItemTable& table, const DecodeLimits& limits);

}  // namespace codecs::heif
