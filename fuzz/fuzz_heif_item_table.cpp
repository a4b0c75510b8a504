// Fuzz target: the HEIF decoder's item table alone. Any bytes as a file: its meta box found and parsed, each
// item's data measured and read, the primary item's stream read as the direct road reads it, and the
// canvases checked. Nothing may fault, what the table hands out must point inside what it holds, and the
// same bytes must parse to the same table.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "direct_picture.h"
#include "item_table.h"

namespace {

using codecs::heif::Item;
using codecs::heif::ItemTable;

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("fuzz_heif_item_table", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  codecs::Source source(fd);
  std::vector<uint8_t> meta;
  bool found = false;
  if (codecs::heif::ReadMetaBox(source, size, meta, found) == codecs::CodecError::kNone && found) {
    ItemTable table, again;
    bool parsed = table.Parse(meta);
    Check(again.Parse(meta) == parsed && again.items().size() == table.items().size());
    for (const Item& item : table.items()) {
      Check(table.Find(item.id) != nullptr);
      for (size_t index : item.properties) Check(index < table.propertyCount());
      uint64_t length = 0;
      if (!table.DataLength(item, size, length)) continue;
      std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(length, 1 << 16)));
      table.ReadData(source, item, 0, bytes.data(), bytes.size());
    }
    if (const Item* primary = table.Primary()) {
      Check(table.Find(primary->id) == primary);
      std::vector<uint8_t> stream;
      if (codecs::heif::ReadStream(source, table, *primary, size, stream))
        Check(stream.size() <= 4 * size + 64);
      codecs::heif::PlainProperties(table, *primary);
    }
    codecs::heif::CheckCanvases(source, table, codecs::DecodeLimits{});
  }
  close(fd);
  return 0;
}
