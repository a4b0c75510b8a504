// HEVC sequence parameter sets and AV1 sequence headers, read as far as the frame size.
#include "stream_headers.h"

#include <vector>

namespace codecs::heif {

namespace {

// A coded frame may exceed the item's size by the coding blocks it is rounded up to.
constexpr uint32_t kMostCodedPadding = 64;
// Parameter sets and sequence headers are a few hundred bytes; the first bytes of a larger one are enough.
constexpr size_t kMostHeaderBytes = 4096;

// Bits of a bounded byte string, most significant first; past the end every read fails.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool ok() const { return ok_; }
  uint32_t Bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
      if (at_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
      }
      value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1);
      ++at_;
    }
    return value;
  }
  void Skip(size_t count) {
    for (size_t i = 0; i < count && ok_; ++i) Bits(1);
  }
  // An Exp-Golomb code, as HEVC writes its unsigned numbers.
  uint32_t Golomb() {
    int zeros = 0;
    while (ok_ && Bits(1) == 0) {
      if (++zeros > 31) ok_ = false;
    }
    if (!ok_) return 0;
    return uint32_t((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }
  // AV1's uvlc().
  uint32_t Uvlc() {
    int zeros = 0;
    while (ok_ && Bits(1) == 0) ++zeros;
    if (zeros >= 32) return UINT32_MAX;
    return uint32_t((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The NAL unit's payload without its emulation-prevention bytes.
std::vector<uint8_t> Unescaped(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t byte : nal) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

bool Fits(const FrameSize& coded, const Item& item) {
  return coded.width <= item.ispeWidth + kMostCodedPadding &&
         coded.height <= item.ispeHeight + kMostCodedPadding;
}

// The leb128() of AV1: false past the end or beyond 32 bits.
bool Leb128(std::span<const uint8_t> bytes, size_t& at, uint64_t& value) {
  value = 0;
  for (int i = 0; i < 8; ++i) {
    if (at >= bytes.size()) return false;
    uint8_t byte = bytes[at++];
    value |= uint64_t(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0) return value <= UINT32_MAX;
  }
  return false;
}

// Every sequence header among the OBUs of `bytes` fits the item; an OBU without a size runs to the end.
bool Av1HeadersFit(std::span<const uint8_t> bytes, const Item& item, bool& sawHeader) {
  for (size_t at = 0; at < bytes.size();) {
    const uint8_t header = bytes[at++];
    const int type = (header >> 3) & 15;
    if ((header & 4) != 0) ++at;  // the extension byte
    uint64_t size = 0;
    if ((header & 2) != 0) {
      if (!Leb128(bytes, at, size)) return true;  // cut short: the decoder refuses it
    } else {
      size = at <= bytes.size() ? bytes.size() - at : 0;
    }
    if (at > bytes.size() || size > bytes.size() - at) return true;
    if (type == 1) {
      FrameSize coded;
      if (!Av1SequenceSize(bytes.subspan(at, size_t(size)), coded) || !Fits(coded, item)) return false;
      sawHeader = true;
    }
    // Frames follow the headers; nothing after them may declare another size before they are decoded.
    if (type == 3 || type == 4 || type == 6) return true;
    at += size_t(size);
  }
  return true;
}

bool HevcItemFits(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize) {
  const Property* hvcC = table.ItemProperty(item, FourCc("hvcC"));
  if (!hvcC) return true;  // nothing a decoder could start on
  auto check = [&](std::span<const uint8_t> nal) {
    if (nal.size() < 2 || ((nal[0] >> 1) & 63) != 33) return true;
    FrameSize coded;
    return HevcSpsSize(nal, coded) && Fits(coded, item);
  };
  // A malformed box is the decoder's to refuse; only a parameter set that declares too much is this.
  bool fits = true;
  int lengthSize = 0;
  ForEachConfigNal(hvcC->payload, lengthSize,
                   [&](std::span<const uint8_t> nal) { fits = fits && check(nal); });
  if (!fits) return false;
  // The item's own NAL units, by their headers; only a parameter set is read whole.
  uint64_t length = 0;
  if (lengthSize == 3 || !table.DataLength(item, fileSize, length) || length > fileSize) return true;
  for (uint64_t at = 0; at + uint64_t(lengthSize) + 2 <= length;) {
    uint8_t head[6] = {};
    if (!table.ReadData(source, item, at, head, size_t(lengthSize) + 2)) break;
    uint64_t size = 0;
    for (int i = 0; i < lengthSize; ++i) size = size << 8 | head[i];
    at += uint64_t(lengthSize);
    if (size > length - at) break;
    if (((head[lengthSize] >> 1) & 63) == 33) {
      std::vector<uint8_t> nal(size_t(std::min<uint64_t>(size, kMostHeaderBytes)));
      if (!table.ReadData(source, item, at, nal.data(), nal.size()) || !check(nal)) return false;
    }
    at += size;
  }
  return true;
}

bool Av1ItemFits(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize) {
  bool sawHeader = false;
  if (const Property* av1C = table.ItemProperty(item, FourCc("av1C")); av1C && av1C->payload.size() > 4) {
    if (!Av1HeadersFit(av1C->payload.subspan(4), item, sawHeader)) return false;
  }
  // The item's first OBUs: headers come before the frame.
  uint64_t length = 0;
  if (!table.DataLength(item, fileSize, length) || length > fileSize) return true;
  std::vector<uint8_t> head(size_t(std::min<uint64_t>(length, kMostHeaderBytes)));
  if (!table.ReadData(source, item, 0, head.data(), head.size())) return true;
  return Av1HeadersFit(head, item, sawHeader);
}

}  // namespace

bool HevcSpsSize(std::span<const uint8_t> nal, FrameSize& size) {
  std::vector<uint8_t> bytes = Unescaped(nal.first(std::min(nal.size(), kMostHeaderBytes)));
  BitReader bits(bytes);
  bits.Skip(16);  // the NAL unit header
  bits.Skip(4);   // sps_video_parameter_set_id
  const uint32_t subLayers = bits.Bits(3);
  bits.Skip(1);
  // profile_tier_level: the general profile and level, then each sub-layer's as its flags say.
  bits.Skip(88 + 8);
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (uint32_t i = 0; i < subLayers; ++i) {
    profilePresent[i] = bits.Bits(1) != 0;
    levelPresent[i] = bits.Bits(1) != 0;
  }
  if (subLayers > 0) bits.Skip(2 * (8 - subLayers));
  for (uint32_t i = 0; i < subLayers; ++i) {
    if (profilePresent[i]) bits.Skip(88);
    if (levelPresent[i]) bits.Skip(8);
  }
  bits.Golomb();                         // sps_seq_parameter_set_id
  if (bits.Golomb() == 3) bits.Skip(1);  // chroma_format_idc, separate_colour_plane_flag
  size.width = bits.Golomb();
  size.height = bits.Golomb();
  return bits.ok();
}

bool Av1SequenceSize(std::span<const uint8_t> payload, FrameSize& size) {
  BitReader bits(payload);
  bits.Skip(3);             // seq_profile
  bits.Skip(1);             // still_picture
  if (bits.Bits(1) != 0) {  // reduced_still_picture_header
    bits.Skip(5);
  } else {
    bool decoderModel = false;
    int bufferDelayLength = 0;
    if (bits.Bits(1) != 0) {  // timing_info_present_flag
      bits.Skip(64);
      if (bits.Bits(1) != 0) bits.Uvlc();  // equal_picture_interval, num_ticks_per_picture_minus_1
      decoderModel = bits.Bits(1) != 0;
      if (decoderModel) {
        bufferDelayLength = int(bits.Bits(5)) + 1;
        bits.Skip(32 + 5 + 5);
      }
    }
    const bool displayDelay = bits.Bits(1) != 0;
    const uint32_t points = bits.Bits(5) + 1;
    for (uint32_t i = 0; i < points && bits.ok(); ++i) {
      bits.Skip(12);
      if (bits.Bits(5) > 7) bits.Skip(1);  // seq_level_idx, seq_tier
      if (decoderModel && bits.Bits(1) != 0) bits.Skip(size_t(2 * bufferDelayLength + 1));
      if (displayDelay && bits.Bits(1) != 0) bits.Skip(4);
    }
  }
  const int widthBits = int(bits.Bits(4)) + 1, heightBits = int(bits.Bits(4)) + 1;
  size.width = bits.Bits(widthBits) + 1;
  size.height = bits.Bits(heightBits) + 1;
  return bits.ok();
}

CodecError CheckStreams(const Source& source, const ItemTable& table, uint64_t fileSize) {
  for (const Item& item : table.items()) {
    const bool hevc = item.type == FourCc("hvc1"), av1 = item.type == FourCc("av01");
    if (!hevc && !av1) continue;
    if (item.ispeWidth == 0 || item.ispeHeight == 0) return CodecError::kCorrupt;
    if (hevc ? !HevcItemFits(source, table, item, fileSize) : !Av1ItemFits(source, table, item, fileSize))
      return CodecError::kCorrupt;
  }
  return CodecError::kNone;
}

}  // namespace codecs::heif
