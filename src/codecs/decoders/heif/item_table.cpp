// The meta box's item infos, locations and properties, parsed by hand.
#include "item_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace codecs::heif {

// A refused read leaves the position where it was and ok_ false for good, so callers can read
// several fields and test ok() once. A size of 0 gives 0 and takes no bytes, which the iloc table
// relies on for fields it leaves out.
uint64_t BoxReader::Uint(int size) {
  if (size < 0 || size > 8 || left() < size_t(size)) {
    ok_ = false;
    return 0;
  }
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | bytes_[at_++];
  return value;
}

// Skipping too far stops at the end and clears ok_, so at_ never passes the size and left() cannot
// wrap.
void BoxReader::Skip(size_t count) {
  if (left() < count) ok_ = false;
  at_ += std::min(count, left());
}

// False has two meanings that ok() tells apart: fewer than 8 bytes left ends the walk with ok_
// untouched, while a bad header clears it. Loops over child boxes therefore check ok() afterwards.
bool BoxReader::NextBox(uint32_t& type, std::span<const uint8_t>& payload) {
  if (left() < 8) return false;
  uint64_t size = Uint(4);
  type = uint32_t(Uint(4));
  size_t header = 8;
  if (size == 1) {
    size = Uint(8);
    header = 16;
  } else if (size == 0) {
    // The size field counts its own header, so the 8 bytes already read are added back: with 100
    // bytes left the box is 108 long and its payload 100.
    size = left() + header;
  }
  // Testing size against header first keeps the subtraction from wrapping.
  if (!ok_ || size < header || size - header > left()) return ok_ = false;
  payload = bytes_.subspan(at_, size_t(size - header));
  at_ += payload.size();
  return true;
}

const Item* ItemTable::Find(uint32_t id) const {
  for (const Item& item : items_) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const Property* ItemTable::ItemProperty(const Item& item, uint32_t type) const {
  for (size_t index : item.properties) {
    if (properties_[index].type == type) return &properties_[index];
  }
  return nullptr;
}

// Creates the item at its first mention, so iinf, iloc and iprp may come in any order and each
// fills in its own fields. The reference holds only until another call adds an item, since the
// vector may move.
Item& ItemTable::ItemFor(uint32_t id) {
  for (Item& item : items_) {
    if (item.id == id) return item;
  }
  items_.emplace_back().id = id;
  return items_.back();
}

bool ItemTable::ReadItemInfo(std::span<const uint8_t> payload) {
  BoxReader box(payload);
  int version = int(box.Uint(1));
  box.Skip(3);
  // The entry count is passed over; the child boxes themselves end the loop.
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
  // Four sizes of four bits each: 0x4480 means 4-byte offsets, 4-byte lengths, 8-byte bases and no
  // index. A size above 8 makes Uint fail, and the whole table with it.
  int offsetSize = sizes >> 12, lengthSize = (sizes >> 8) & 15, baseSize = (sizes >> 4) & 15;
  int indexSize = version >= 1 ? sizes & 15 : 0;
  uint64_t count = box.Uint(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count && box.ok(); ++i) {
    Item& item = ItemFor(uint32_t(box.Uint(version < 2 ? 2 : 4)));
    if (version >= 1) item.inIdat = (box.Uint(2) & 15) == 1;
    box.Skip(2);
    uint64_t base = box.Uint(baseSize);
    uint64_t extents = box.Uint(2);
    // libheif refuses an item of more extents than this; extents whose fields have no bytes take none in
    // the box, and a table taking 65535 of them for each item spent seconds on a few kilobytes.
    if (extents > kMostExtentsPerItem) return false;
    // A second entry for the same item replaces its extents instead of adding to them.
    item.extents.clear();
    for (uint64_t e = 0; e < extents && box.ok(); ++e) {
      // Read only to move past it.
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
  // Associations name properties by their place in ipco, so they wait until the loop is done; an
  // ipma ahead of its ipco then resolves as well.
  std::vector<std::span<const uint8_t>> associations;
  bool sawIpco = false;
  while (box.NextBox(type, child)) {
    if (type == FourCc("ipco")) {
      if (sawIpco) return false;  // libheif reads the first alone
      sawIpco = true;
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
        // The top bit marks the property as essential and is masked off: a narrow 0x83 is property
        // 3, stored as index 2.
        uint64_t index = ipma.Uint(wide ? 2 : 1) & (wide ? 0x7FFF : 0x7F);
        // An index past the list is dropped too, so every stored index is valid and ItemProperty
        // can use it unchecked.
        if (index < 1 || index > properties_.size()) continue;  // 0: no property
        item.properties.push_back(size_t(index - 1));
        const Property& property = properties_[index - 1];
        if (property.type != FourCc("ispe")) continue;
        BoxReader ispe(property.payload);
        ispe.Skip(4);
        uint32_t width = uint32_t(ispe.Uint(4)), height = uint32_t(ispe.Uint(4));
        // A cut-off ispe leaves the size as it was, 0 by 0 if none came before.
        if (ispe.ok()) item.ispeWidth = width, item.ispeHeight = height;
      }
    }
    if (!ipma.ok()) return false;
  }
  return box.ok();
}

// libheif judges a broken iref box itself; the table keeps the references read before the damage and says
// that they are not all there.
void ItemTable::ReadReferences(std::span<const uint8_t> payload) {
  BoxReader box(payload);
  const int idSize = box.Uint(1) == 0 ? 2 : 4;
  box.Skip(3);
  Reference reference;
  std::span<const uint8_t> entry;
  while (box.NextBox(reference.type, entry)) {
    BoxReader refs(entry);
    reference.from = uint32_t(refs.Uint(idSize));
    uint64_t count = refs.Uint(2);
    // Checked before the resize, so a list is never given room for more ids than its bytes can
    // hold: 3 ids of 2 bytes need 6 bytes left.
    if (!refs.ok() || count * idSize > refs.left()) break;
    reference.to.resize(size_t(count));
    for (uint32_t& to : reference.to) to = uint32_t(refs.Uint(idSize));
    references_.push_back(reference);
  }
  referencesWhole_ = box.ok() && box.left() == 0;
}

// Only the first matching entry counts. The span points into references_ and lasts until the next
// Parse.
std::span<const uint32_t> ItemTable::ReferencesFrom(uint32_t from, uint32_t type) const {
  for (const Reference& reference : references_) {
    if (reference.from == from && reference.type == type) return reference.to;
  }
  return {};
}

bool ItemTable::Parse(std::vector<uint8_t> meta) {
  // The bytes are stored before parsing because the property payloads and idat_ are spans into
  // meta_, which must stay unchanged while they are in use.
  meta_ = std::move(meta);
  items_.clear();
  properties_.clear();
  references_.clear();
  referencesWhole_ = true;
  idat_ = {};
  primary_ = 0;
  if (meta_.size() < 4) return false;
  BoxReader box(std::span<const uint8_t>(meta_).subspan(4));
  uint32_t type = 0;
  std::span<const uint8_t> payload;
  // libheif reads the first of each of these boxes and passes over any other; this table would read them
  // all, and describe another file than the one libheif decodes.
  constexpr uint32_t kSingleBoxes[] = {FourCc("iinf"), FourCc("iloc"), FourCc("iprp"),
                                       FourCc("iref"), FourCc("idat"), FourCc("pitm")};
  bool seen[std::size(kSingleBoxes)] = {};
  while (box.NextBox(type, payload)) {
    for (size_t i = 0; i < std::size(kSingleBoxes); ++i) {
      if (type != kSingleBoxes[i]) continue;
      if (seen[i]) return false;
      seen[i] = true;
    }
    bool ok = true;
    if (type == FourCc("iinf")) ok = ReadItemInfo(payload);
    if (type == FourCc("iloc")) ok = ReadLocations(payload);
    if (type == FourCc("iprp")) ok = ReadProperties(payload);
    // A damaged iref does not fail the parse; it shows only through referencesWhole().
    if (type == FourCc("iref")) ReadReferences(payload);
    if (type == FourCc("idat")) idat_ = payload;
    if (type == FourCc("pitm")) {
      BoxReader pitm(payload);
      int version = int(pitm.Uint(1));
      pitm.Skip(3);
      primary_ = uint32_t(pitm.Uint(version == 0 ? 2 : 4));
      ok = pitm.ok();
    }
    if (!ok) return false;
  }
  // libheif reads an item of the idat box from the file, at the box's place, without holding it to the box:
  // data running past the box's end would be read from whatever follows it (a grid's canvas, say) and not
  // be what this table checks.
  for (const Item& item : items_) {
    if (!item.inIdat) continue;
    for (const Extent& extent : item.extents) {
      // Subtracting avoids overflow in offset plus length: in an idat of 100 bytes, offset 60 with
      // length 50 fails, as 50 is more than the 40 left. This runs after the loop because idat may
      // follow iloc.
      if (extent.offset > idat_.size() || extent.length > idat_.size() - extent.offset) return false;
    }
  }
  return box.ok();
}

bool ItemTable::DataLength(const Item& item, uint64_t fileSize, uint64_t& length) const {
  length = 0;
  for (const Extent& extent : item.extents) {
    uint64_t extentLength = extent.length;
    if (extentLength == 0) {
      uint64_t end = item.inIdat ? uint64_t(idat_.size()) : fileSize;
      if (extent.offset > end) return false;
      // In a file of 5000 bytes, an open extent at 4200 counts as 800.
      extentLength = end - extent.offset;
    }
    length += extentLength;
  }
  return !item.extents.empty();
}

// Treats the extents as one joined run. With extents of 100 and 50 bytes, offset 120 skips the
// first, becomes 20, and reading starts 20 bytes into the second. On failure `out` may already be
// partly written.
bool ItemTable::ReadData(const Source& source, const Item& item, uint64_t offset, uint8_t* out,
                         size_t length) const {
  size_t done = 0;
  for (const Extent& extent : item.extents) {
    if (done == length) break;
    uint64_t extentLength = extent.length;
    // The file's size is not known here, so an open extent gets the longest length whose end still
    // fits in 64 bits; the idat check or a short read finds the real end.
    if (extentLength == 0) extentLength = UINT64_MAX - extent.offset;
    if (offset >= extentLength) {
      offset -= extentLength;
      continue;
    }
    size_t want = size_t(std::min<uint64_t>(length - done, extentLength - offset));
    uint64_t from = extent.offset + offset;
    // Later extents are read from their start.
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

CodecError ReadMetaBox(const Source& source, uint64_t fileSize, std::vector<uint8_t>& meta, bool& found) {
  constexpr uint64_t kMostMetaBytes = 16 << 20;
  found = false;
  for (uint64_t at = 0; at + 8 <= fileSize;) {
    uint8_t header[16] = {};
    // Sixteen bytes cover both header forms; near the end of the file 8 are enough, unless the
    // size turns out to be the 64-bit one.
    if (source.ReadAt(at, header, 16) < 8) return CodecError::kNone;
    BoxReader reader(header);
    uint64_t size = reader.Uint(4);
    uint32_t type = uint32_t(reader.Uint(4));
    uint64_t headerSize = 8;
    if (size == 1) size = reader.Uint(8), headerSize = 16;
    if (size == 0) size = fileSize - at;
    // These bounds also make `at` move forward on each turn without passing fileSize, so the loop
    // ends.
    if (!reader.ok() || size < headerSize + 4 || size > fileSize - at) return CodecError::kNone;
    if (type != FourCc("meta")) {
      at += size;
      continue;
    }
    // Refused before the resize, so a declared size cannot force a huge allocation.
    if (size > kMostMetaBytes) return CodecError::kTooLarge;
    // The version and flags stay at the front of the payload, where Parse expects them.
    meta.resize(size_t(size - headerSize));
    if (source.ReadAt(at + headerSize, meta.data(), meta.size()) != int64_t(meta.size()))
      return CodecError::kNone;
    found = true;
    return CodecError::kNone;
  }
  return CodecError::kNone;
}

CodecError CheckCanvases(const Source& source, const ItemTable& table, const DecodeLimits& limits) {
  const Item* primary = table.Primary();
  if (!primary) return CodecError::kNone;
  for (const Item& item : table.items()) {
    bool overlay = item.type == FourCc("iovl");
    if (item.type != FourCc("grid") && !overlay) continue;
    // version, flags, (an overlay's fill colour,) then the width and height, 16 or 32 bits each.
    uint8_t record[18] = {};
    // Two bytes come first because the low flag bit decides how long the rest is.
    if (!table.ReadData(source, item, 0, record, 2)) continue;
    // A grid with 16-bit fields has them at byte 4 and needs 8 bytes; an overlay with 32-bit
    // fields has them at 10 and needs 18, all of `record`.
    const size_t field = (record[1] & 1) != 0 ? 4 : 2, at = overlay ? 10 : 4;
    if (!table.ReadData(source, item, 0, record, at + 2 * field)) continue;
    BoxReader fields(std::span<const uint8_t>(record + at, 2 * field));
    uint64_t width = fields.Uint(int(field)), height = fields.Uint(int(field));
    // Both factors are below 2^32, so the product fits in 64 bits.
    if (width * height > limits.framePixels) return CodecError::kTooLarge;
    // Some writers record a turned grid's declared size turned as well.
    auto fits = [&](const Item& within) {
      // A 4032 by 3024 canvas passes against a declared 3024 by 4032.
      return (width <= within.ispeWidth && height <= within.ispeHeight) ||
             (width <= within.ispeHeight && height <= within.ispeWidth);
    };
    // An item without a readable ispe counts as 0 by 0, so a canvas with any pixels is refused.
    if (!fits(item) || !fits(*primary)) return CodecError::kCorrupt;
  }
  return CodecError::kNone;
}

}  // namespace codecs::heif
