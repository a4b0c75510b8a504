// HEIF boxes for the tests.
#include "heif_boxes.h"

namespace testing_support {

// Builds HEIF files from the inside out: payloads are filled with big-endian fields, then wrapped
// in boxes whose headers state the finished size, so a box is made only once its contents are
// complete. One pass over the items fills the item, location, reference and property tables
// together with the shared data they point into, which keeps offsets and property numbers in step.
void Put(Bytes& out, uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(uint8_t(value >> (8 * i)));
}
void PutType(Bytes& out, const char* type) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(type[i]));
}

Bytes Box(const char* type, const Bytes& payload, int version, uint32_t flags) {
  Bytes box;
  box.reserve(12 + payload.size());  // GCC 12 misreads insert's growth path as overflowing
  // The size counts the header too: a 21-byte payload gives 33 as a full box, 29 as a plain one.
  Put(box, 8 + (version >= 0 ? 4 : 0) + payload.size(), 4);
  PutType(box, type);
  // The version takes the top byte and flags the low 24 bits, so flags must fit in those.
  if (version >= 0) Put(box, uint64_t(version) << 24 | flags, 4);
  box.insert(box.end(), payload.begin(), payload.end());
  return box;
}

Bytes OverlayData(uint32_t width, uint32_t height, size_t images) {
  Bytes data = {0, 1};  // version 0, 32-bit fields
  for (int i = 0; i < 4; ++i) Put(data, 0xFFFF, 2);
  Put(data, width, 4), Put(data, height, 4);
  // Zero offsets put every image at the canvas's top left corner.
  for (size_t i = 0; i < images; ++i) Put(data, 0, 4), Put(data, 0, 4);
  return data;
}

Bytes GridData(uint32_t width, uint32_t height) {
  Bytes data = {0, 1, 0, 0};  // version 0, 32-bit fields, one row, one column
  Put(data, width, 4), Put(data, height, 4);
  return data;
}

Bytes MakeMetaPayload(const std::vector<ItemSpec>& items, uint16_t primary) {
  Bytes meta = {0, 0, 0, 0};  // version and flags
  Bytes hdlr, pitm, iinf, iloc, idat, iref, ipco, ipma;
  Put(hdlr, 0, 4), PutType(hdlr, "pict"), hdlr.insert(hdlr.end(), 12, 0), hdlr.push_back(0);
  Put(pitm, primary, 2);
  Put(iinf, items.size(), 2);
  iloc = {0x44, 0x00};  // four-byte offsets and lengths, no base offset
  Put(iloc, items.size(), 2);
  Put(ipma, items.size(), 4);
  for (const ItemSpec& item : items) {
    Bytes infe;
    Put(infe, item.id, 2), Put(infe, 0, 2), PutType(infe, item.type), infe.push_back(0);
    Bytes entry = Box("infe", infe, 2, item.hidden ? 1 : 0);
    iinf.insert(iinf.end(), entry.begin(), entry.end());
    Put(iloc, item.id, 2), Put(iloc, 1, 2), Put(iloc, 0, 2), Put(iloc, 1, 2);  // in idat, one extent
    // The offset is the idat length before this item's data is appended: items of 5 and 7 bytes
    // start at 0 and 5.
    Put(iloc, idat.size(), 4), Put(iloc, item.data.size(), 4);
    idat.insert(idat.end(), item.data.begin(), item.data.end());
    if (!item.derivedFrom.empty()) {
      Bytes dimg;
      Put(dimg, item.id, 2), Put(dimg, item.derivedFrom.size(), 2);
      for (uint16_t from : item.derivedFrom) Put(dimg, from, 2);
      Bytes box = Box("dimg", dimg);
      iref.insert(iref.end(), box.begin(), box.end());
    }
    Bytes ispe;
    Put(ispe, item.width, 4), Put(ispe, item.height, 4);
    Bytes property = Box("ispe", ispe, 0);
    ipco.insert(ipco.end(), property.begin(), property.end());
    // Each item adds one ispe, so its property number is its position plus one; the third item
    // writes 0x83, the top bit marking it essential. Seven bits hold the number, which limits this
    // to 127 items.
    Put(ipma, item.id, 2), ipma.push_back(1), ipma.push_back(uint8_t(0x80 | (&item - items.data() + 1)));
  }
  for (const Bytes& box : {Box("hdlr", hdlr, 0), Box("pitm", pitm, 0), Box("iinf", iinf, 0),
                           Box("iloc", iloc, 1), Box("idat", idat), Box("iref", iref, 0)}) {
    meta.insert(meta.end(), box.begin(), box.end());
  }
  Bytes iprp = Box("ipco", ipco);
  Bytes association = Box("ipma", ipma, 0);
  iprp.insert(iprp.end(), association.begin(), association.end());
  Bytes properties = Box("iprp", iprp);
  meta.insert(meta.end(), properties.begin(), properties.end());
  return meta;
}

Bytes MakeHeif(const std::vector<ItemSpec>& items, uint16_t primary) {
  Bytes meta = MakeMetaPayload(items, primary);
  Bytes ftyp;
  PutType(ftyp, "heic"), Put(ftyp, 0, 4), PutType(ftyp, "mif1"), PutType(ftyp, "heic");
  Bytes file = Box("ftyp", ftyp);
  // No version is passed because the payload already starts with its version and flags.
  Bytes metaBox = Box("meta", meta);
  file.insert(file.end(), metaBox.begin(), metaBox.end());
  return file;
}

}  // namespace testing_support
