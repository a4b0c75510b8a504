// The HEIF item table as a parser of the meta box's bytes: the items, their locations in every layout the
// box allows, their properties and sizes, the primary item; what it refuses; and the canvases it checks.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "heif_boxes.h"
#include "item_table.h"

namespace {

using codecs::CodecError;
using codecs::heif::FourCc;
using codecs::heif::ItemTable;
using testing_support::Box;
using testing_support::Bytes;
using testing_support::ItemSpec;
using testing_support::Put;
using testing_support::PutType;

// A file held in memory behind a descriptor.
class MemoryFile {
 public:
  explicit MemoryFile(const Bytes& bytes) : fd_(memfd_create("heif", MFD_CLOEXEC)) {
    EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  ~MemoryFile() { close(fd_); }
  codecs::Source source() const { return codecs::Source(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A meta payload: version and flags, then `boxes`.
Bytes Meta(std::initializer_list<Bytes> boxes) { return Concat({{0, 0, 0, 0}, Concat(boxes)}); }

Bytes Infe(uint32_t id, const char* type, int version = 2) {
  Bytes infe;
  Put(infe, id, version == 2 ? 2 : 4), Put(infe, 0, 2), PutType(infe, type), infe.push_back(0);
  return Box("infe", infe, version);
}

Bytes Iinf(std::initializer_list<Bytes> entries) {
  Bytes iinf;
  Put(iinf, entries.size(), 2);
  for (const Bytes& entry : entries) iinf.insert(iinf.end(), entry.begin(), entry.end());
  return Box("iinf", iinf, 0);
}

Bytes Pitm(uint32_t id) {
  Bytes pitm;
  Put(pitm, id, 2);
  return Box("pitm", pitm, 0);
}

Bytes Ispe(uint32_t width, uint32_t height) {
  Bytes ispe;
  Put(ispe, width, 4), Put(ispe, height, 4);
  return Box("ispe", ispe, 0);
}

TEST(HeifItemTable, ReadsWhatTheBuilderWrote) {
  const std::vector<ItemSpec> items = {{1, "grid", testing_support::GridData(64, 48), 64, 48, false, {2}},
                                       {2, "hvc1", Bytes{1, 2, 3, 4, 5}, 64, 48, true}};
  ItemTable table;
  ASSERT_TRUE(table.Parse(testing_support::MakeMetaPayload(items, 1)));
  ASSERT_NE(table.Primary(), nullptr);
  EXPECT_EQ(table.Primary()->id, 1u);
  EXPECT_EQ(table.Primary()->type, FourCc("grid"));
  ASSERT_EQ(table.items().size(), 2u);
  const codecs::heif::Item* tile = table.Find(2);
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->type, FourCc("hvc1"));
  EXPECT_TRUE(tile->inIdat);
  EXPECT_EQ(tile->ispeWidth, 64u);
  EXPECT_EQ(tile->ispeHeight, 48u);
  ASSERT_NE(table.ItemProperty(*tile, FourCc("ispe")), nullptr);
  EXPECT_EQ(table.ItemProperty(*tile, FourCc("hvcC")), nullptr);
  uint64_t length = 0;
  ASSERT_TRUE(table.DataLength(*tile, 0, length));
  EXPECT_EQ(length, 5u);
  uint8_t data[5] = {};
  MemoryFile none({});
  ASSERT_TRUE(table.ReadData(none.source(), *tile, 0, data, 5));
  EXPECT_EQ(Bytes(data, data + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(table.ReadData(none.source(), *tile, 1, data, 5)) << "past the item's end";
  EXPECT_EQ(table.Find(3), nullptr);
}

// The location box in each of its versions: 16- or 32-bit item numbers, a base offset, index fields, extents
// in the file read across, and a last extent that runs to the end of the file.
TEST(HeifItemTable, ReadsEveryLocationLayout) {
  const Bytes file = [] {
    Bytes bytes(200);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
    return bytes;
  }();
  MemoryFile source(file);
  struct Case {
    const char* name;
    int version;
    int offsetSize, lengthSize, baseSize, indexSize;
    uint64_t base;
    std::vector<std::pair<uint64_t, uint64_t>> extents;  // offset, length (0: to the end)
    Bytes expected;
  };
  auto span = [&](size_t from, size_t to) { return Bytes(file.begin() + from, file.begin() + to); };
  const Case kCases[] = {
      {"Version0", 0, 4, 4, 0, 0, 0, {{10, 5}}, span(10, 15)},
      {"Version0EightByteFields", 0, 8, 8, 8, 0, 20, {{10, 5}}, span(30, 35)},
      {"Version1WithIndex", 1, 4, 2, 4, 4, 100, {{0, 3}, {50, 2}}, Concat({span(100, 103), span(150, 152)})},
      {"Version2", 2, 4, 4, 0, 0, 0, {{190, 0}}, span(190, 200)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Bytes iloc;
    Put(iloc,
        uint64_t(c.offsetSize) << 12 | uint64_t(c.lengthSize) << 8 | uint64_t(c.baseSize) << 4 |
            uint64_t(c.version >= 1 ? c.indexSize : 0),
        2);
    Put(iloc, 1, c.version < 2 ? 2 : 4);
    Put(iloc, 7, c.version < 2 ? 2 : 4);
    if (c.version >= 1) Put(iloc, 0, 2);  // construction method 0: in the file
    Put(iloc, 0, 2);                      // data reference index
    Put(iloc, c.base, c.baseSize);
    Put(iloc, c.extents.size(), 2);
    for (auto [offset, length] : c.extents) {
      if (c.version >= 1) Put(iloc, 0, c.indexSize);
      Put(iloc, offset, c.offsetSize), Put(iloc, length, c.lengthSize);
    }
    ItemTable table;
    ASSERT_TRUE(table.Parse(Meta({Iinf({Infe(7, "av01")}), Box("iloc", iloc, c.version), Pitm(7)})));
    const codecs::heif::Item* item = table.Primary();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->type, FourCc("av01"));
    uint64_t length = 0;
    ASSERT_TRUE(table.DataLength(*item, file.size(), length));
    ASSERT_EQ(length, c.expected.size());
    Bytes read(length);
    ASSERT_TRUE(table.ReadData(source.source(), *item, 0, read.data(), read.size()));
    EXPECT_EQ(read, c.expected);
  }
}

// Property associations with 7- and 15-bit indices; index 0 and indices past the properties name none.
TEST(HeifItemTable, AssociatesPropertiesByEitherIndexWidth) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "wide" : "narrow");
    Bytes ipco = Concat({Box("hvcC", {1, 2, 3}), Ispe(640, 480), Box("colr", {'n', 'c', 'l', 'x'})});
    Bytes ipma;
    Put(ipma, 1, 4);  // entries
    Put(ipma, 5, 2);  // the item
    Put(ipma, 4, 1);  // associations
    for (uint32_t index : {1u, 2u, 0u, 9u}) Put(ipma, 0x80u << (wide ? 8 : 0) | index, wide ? 2 : 1);
    Bytes iprp = Box("iprp", Concat({Box("ipco", ipco), Box("ipma", ipma, 0, wide ? 1 : 0)}));
    ItemTable table;
    ASSERT_TRUE(table.Parse(Meta({Iinf({Infe(5, "hvc1")}), iprp, Pitm(5)})));
    const codecs::heif::Item* item = table.Primary();
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->properties.size(), 2u);
    EXPECT_EQ(table.property(item->properties[0]).type, FourCc("hvcC"));
    EXPECT_EQ(table.property(item->properties[0]).payload.size(), 3u);
    EXPECT_EQ(item->ispeWidth, 640u);
    EXPECT_EQ(item->ispeHeight, 480u);
    EXPECT_EQ(table.ItemProperty(*item, FourCc("colr")), nullptr) << "not associated";
    EXPECT_EQ(table.propertyCount(), 3u);
  }
}

// Boxes that do not fit what holds them, and fields cut short, make the table unreadable; so does a meta
// payload too short for its version. Item infos before version 2, which state no type, are passed over.
TEST(HeifItemTable, RefusesBoxesThatDoNotFit) {
  Bytes good = Meta({Iinf({Infe(1, "hvc1")}), Pitm(1)});
  ASSERT_TRUE(ItemTable().Parse(good));
  Bytes longerThanItsParent = good;
  longerThanItsParent[7] += 1;  // the first box's size
  Bytes cutPitm = Meta({Iinf({Infe(1, "hvc1")}), Box("pitm", {0, 0, 0, 0, 0})});
  Bytes smallerThanAHeader = Meta({Bytes{0, 0, 0, 4, 'f', 'r', 'e', 'e'}});
  Bytes cutInfe = Meta({Box("iinf", Concat({{0, 1}, Box("infe", {0, 0, 0}, 2)}), 0)});
  Bytes cutIloc = Meta({Box("iloc", {0x44, 0x00, 0, 1, 0, 1}, 0)});
  Bytes cutIpma = Meta({Box("iprp", Box("ipma", {0, 0, 0, 1, 0}, 0))});
  // Items in the idat box, of two bytes, whose data starts or ends past its end: libheif would read them
  // from the boxes that follow it.
  auto inIdat = [&](uint32_t offset, uint32_t length) {
    Bytes iloc = {0x44, 0x00, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1};  // item 1, in idat, no reference, one extent
    Put(iloc, offset, 4), Put(iloc, length, 4);
    return Meta({Iinf({Infe(1, "grid")}), Box("iloc", iloc, 1), Box("idat", {0, 0}),
                 Box("free", Bytes(12, 0)), Pitm(1)});
  };
  ASSERT_TRUE(ItemTable().Parse(inIdat(0, 2)));
  ASSERT_TRUE(ItemTable().Parse(inIdat(1, 0))) << "a length of 0 runs to the box's end";
  // An item of `count` extents whose fields have no bytes, so that the box is no larger for more of them.
  auto emptyExtents = [](uint64_t count) {
    Bytes iloc = {0x00, 0x00, 0, 1, 0, 1, 0, 0};  // no field sizes; item 1, no reference
    Put(iloc, count, 2);
    return Meta({Iinf({Infe(1, "hvc1")}), Box("iloc", iloc, 0), Pitm(1)});
  };
  ItemTable most;
  ASSERT_TRUE(most.Parse(emptyExtents(codecs::heif::kMostExtentsPerItem)));
  ASSERT_NE(most.Primary(), nullptr);
  EXPECT_EQ(most.Primary()->extents.size(), codecs::heif::kMostExtentsPerItem);
  for (const auto& [name, meta] : std::vector<std::pair<std::string, Bytes>>{
           {"longer than its parent", longerThanItsParent},
           {"cut pitm", cutPitm},
           {"smaller than a header", smallerThanAHeader},
           {"cut infe", cutInfe},
           {"cut iloc", cutIloc},
           {"cut ipma", cutIpma},
           {"idat item ending past the box", inIdat(0, 8)},
           {"idat item starting past the box", inIdat(3, 1)},
           {"more extents than libheif takes", emptyExtents(codecs::heif::kMostExtentsPerItem + 1)},
           {"65535 extents", emptyExtents(65535)},
           // libheif reads the first alone of each of these.
           {"two pitm", Meta({Pitm(1), Pitm(2)})},
           {"two idat", Meta({Box("idat", {0}), Box("idat", {1})})},
           {"two ipco", Meta({Box("iprp", Concat({Box("ipco", Ispe(1, 1)), Box("ipco", Ispe(2, 2))}))})},
           {"no version", {0, 0}}}) {
    EXPECT_FALSE(ItemTable().Parse(meta)) << name;
  }
  // A 64-bit size and a size of 0, which runs to the end, are read as stated.
  Bytes large = Concat({{0, 0, 0, 1}, Bytes{'f', 'r', 'e', 'e'}, {0, 0, 0, 0, 0, 0, 0, 17}, {9}});
  Bytes toTheEnd = Concat({{0, 0, 0, 0}, Bytes{'f', 'r', 'e', 'e'}, {1, 2, 3}});
  ItemTable table;
  EXPECT_TRUE(table.Parse(Meta({Pitm(3), large, toTheEnd})));
  EXPECT_EQ(table.Primary(), nullptr) << "the primary item was never described";
  ASSERT_TRUE(table.Parse(Meta({Iinf({Infe(1, "hvc1", 1), Infe(2, "av01")}), Pitm(2)})));
  EXPECT_EQ(table.Find(1), nullptr);
  ASSERT_NE(table.Find(2), nullptr);
}

TEST(HeifItemTable, FindsTheMetaBoxAmongTheFilesBoxes) {
  Bytes meta = Meta({Iinf({Infe(1, "hvc1")}), Pitm(1)});
  Bytes file =
      Concat({Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0}), Box("free", Bytes(40, 0)), Box("meta", meta)});
  MemoryFile source(file);
  Bytes found;
  bool present = false;
  ASSERT_EQ(codecs::heif::ReadMetaBox(source.source(), file.size(), found, present), CodecError::kNone);
  ASSERT_TRUE(present);
  EXPECT_EQ(found, meta);
  // A file that ends inside its meta box has none that can be read.
  MemoryFile cut(Bytes(file.begin(), file.end() - 3));
  ASSERT_EQ(codecs::heif::ReadMetaBox(cut.source(), file.size() - 3, found, present), CodecError::kNone);
  EXPECT_FALSE(present);
  // A meta box larger than any item table is refused before it is read.
  Bytes hugeMeta =
      Concat({Box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0}), {0x01, 0x10, 0, 0, 'm', 'e', 't', 'a'}});
  MemoryFile huge(hugeMeta);
  ASSERT_EQ(ftruncate(huge.fd(), 20 << 20), 0);
  EXPECT_EQ(codecs::heif::ReadMetaBox(huge.source(), 20 << 20, found, present), CodecError::kTooLarge);
}

struct CanvasCase {
  const char* name;
  std::vector<ItemSpec> items;
  uint64_t framePixels;
  CodecError expected;
};

void PrintTo(const CanvasCase& c, std::ostream* out) { *out << c.name; }

class HeifCanvasTest : public testing::TestWithParam<CanvasCase> {};

TEST_P(HeifCanvasTest, ChecksEveryCanvasAgainstWhatItServes) {
  const CanvasCase& c = GetParam();
  ItemTable table;
  ASSERT_TRUE(table.Parse(testing_support::MakeMetaPayload(c.items, c.items[0].id)));
  MemoryFile none({});
  codecs::DecodeLimits limits;
  limits.framePixels = c.framePixels;
  EXPECT_EQ(codecs::heif::CheckCanvases(none.source(), table, limits), c.expected);
}

using testing_support::GridData;
using testing_support::OverlayData;

INSTANTIATE_TEST_SUITE_P(
    Canvases, HeifCanvasTest,
    testing::Values(
        CanvasCase{
            "OverlayAsDeclared", {{1, "iovl", OverlayData(40, 30, 0), 40, 30}}, 1 << 20, CodecError::kNone},
        CanvasCase{"OverlayBeyondItsSize",
                   {{1, "iovl", OverlayData(400, 30, 0), 40, 30}},
                   1 << 20,
                   CodecError::kCorrupt},
        CanvasCase{"GridTurned", {{1, "grid", GridData(30, 40), 40, 30}}, 1 << 20, CodecError::kNone},
        CanvasCase{"HiddenGridBeyondThePrimary",
                   {{1, "hvc1", {}, 40, 30}, {2, "grid", GridData(400, 300), 400, 300, true}},
                   1 << 20,
                   CodecError::kCorrupt},
        CanvasCase{"BeyondTheFrameLimit",
                   {{1, "iovl", OverlayData(40, 30, 0), 40, 30}},
                   1199,
                   CodecError::kTooLarge},
        CanvasCase{
            "AtTheFrameLimit", {{1, "iovl", OverlayData(40, 30, 0), 40, 30}}, 1200, CodecError::kNone}),
    [](const testing::TestParamInfo<CanvasCase>& info) { return info.param.name; });

}  // namespace
