// What the camera raw files LibRaw reads start with. Many are TIFF files (DNG, CR2, NEF, ARW, PEF, ...), and
// reach this decoder only when the TIFF decoder has found raw samples in them and handed them on; the
// others have signatures of their own. LibRaw itself decides, when the module opens the file.
#include <array>
#include <cstring>
#include <string_view>

#include "decoders.h"

namespace codecs {

namespace {

struct Signature {
  size_t offset;
  std::string_view bytes;
};

using namespace std::string_view_literals;
constexpr std::array kRawSignatures = {
    Signature{0, "II*\0"sv},            // TIFF-based, little-endian
    Signature{0, "MM\0*"sv},            // TIFF-based, big-endian
    Signature{0, "IIRO"sv},             // Olympus ORF
    Signature{0, "IIRS"sv},             // Olympus ORF
    Signature{0, "MMOR"sv},             // Olympus ORF
    Signature{0, "IIU\0"sv},            // Panasonic RW2
    Signature{0, "FUJIFILMCCD-RAW"sv},  // Fujifilm RAF
    Signature{4, "ftypcrx "sv},         // Canon CR3
    Signature{0, "\0MRM"sv},            // Minolta MRW
    Signature{0, "FOVb"sv},             // Sigma X3F
    Signature{6, "HEAPCCDR"sv},         // Canon CRW
};

}  // namespace

bool SniffRaw(std::span<const uint8_t> head) {
  for (const Signature& signature : kRawSignatures) {
    if (head.size() >= signature.offset + signature.bytes.size() &&
        std::memcmp(head.data() + signature.offset, signature.bytes.data(), signature.bytes.size()) == 0)
      return true;
  }
  return false;
}

}  // namespace codecs
