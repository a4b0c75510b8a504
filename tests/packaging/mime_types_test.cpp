// The file-manager entries offer "Convert to JPEG" on exactly the picture types the decoders read.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "codec.h"

namespace {

// What each decoder of the registry reads, by shared-MIME-info name.
const std::map<std::string, std::set<std::string>> kTypesByDecoder = {
    {"png", {"image/png"}},
    {"jpeg", {"image/jpeg"}},
    {"gif", {"image/gif"}},
    {"webp", {"image/webp"}},
    {"tiff", {"image/tiff"}},
    {"heif", {"image/heif", "image/avif"}},
    {"bmp", {"image/bmp"}},
    {"ico", {"image/vnd.microsoft.icon", "image/x-win-bitmap"}},
    {"jxl", {"image/jxl"}},
    {"raw",
     {"image/x-dcraw", "image/x-adobe-dng", "image/x-canon-cr2", "image/x-canon-cr3", "image/x-canon-crw",
      "image/x-fuji-raf", "image/x-nikon-nef", "image/x-nikon-nrw", "image/x-olympus-orf",
      "image/x-panasonic-rw2", "image/x-pentax-pef", "image/x-sony-arw", "image/x-sony-sr2",
      "image/x-minolta-mrw", "image/x-sigma-x3f"}},
};

// The semicolon-separated list after `key=` in the file at `path`; fails the test when there is none.
std::set<std::string> ListedTypes(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  EXPECT_TRUE(file) << path;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::set<std::string> types;
    std::istringstream list(line.substr(key.size() + 1));
    for (std::string type; std::getline(list, type, ';');) {
      if (!type.empty()) types.insert(type);
    }
    return types;
  }
  ADD_FAILURE() << path << " has no " << key << " line";
  return {};
}

TEST(MimeTypes, EveryDecoderHasItsTypesListed) {
  for (const codecs::DecoderEntry& entry : codecs::DecoderTable()) {
    EXPECT_TRUE(kTypesByDecoder.contains(entry.name))
        << "decoder " << entry.name << " has no MIME types here";
  }
}

TEST(MimeTypes, EntriesOfferExactlyTheDecodersTypes) {
  std::set<std::string> readable;
  for (const codecs::DecoderEntry& entry : codecs::DecoderTable()) {
    auto types = kTypesByDecoder.find(entry.name);
    if (types != kTypesByDecoder.end()) readable.insert(types->second.begin(), types->second.end());
  }
  EXPECT_EQ(ListedTypes(TOJPEG_DESKTOP_ENTRY, "MimeType"), readable);
  EXPECT_EQ(ListedTypes(TOJPEG_DOLPHIN_MENU, "MimeType"), readable);
  EXPECT_EQ(ListedTypes(TOJPEG_NEMO_ACTION, "Mimetypes"), readable);
}

}  // namespace
