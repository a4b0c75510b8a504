// Unfiltering with SSE2 where a pixel's bytes go together, and the conversion of rows to 8-bit pixels.
#include "rows.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace codecs::png {

namespace {

// A big-endian 16-bit sample rounded to 8 bits: (v * 255 + 32767) / 65535 without a division.
inline uint8_t Round16(const uint8_t* sample) {
  uint32_t t = (uint32_t(sample[0]) << 8 | sample[1]) + 128;
  return static_cast<uint8_t>((t - (t >> 8)) >> 8);
}

void Round16Row(const uint8_t* in, size_t samples, uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  // Eight samples at a time: t = min(v + 128, 65535), then (t - t / 256) / 256, which is the same rounding.
  for (; i + 8 <= samples; i += 8) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    __m128i v = _mm_or_si128(_mm_slli_epi16(bytes, 8), _mm_srli_epi16(bytes, 8));
    __m128i t = _mm_adds_epu16(v, _mm_set1_epi16(128));
    __m128i rounded = _mm_srli_epi16(_mm_sub_epi16(t, _mm_srli_epi16(t, 8)), 8);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(rounded, rounded));
  }
#endif
  for (; i < samples; ++i) out[i] = Round16(in + 2 * i);
}

// Unfiltering, in place. `previous` is the row above (zeros for the first row); `bytes` the row's length
// and `pixel` the bytes a pixel takes (1 for fewer than 8 bits).
inline uint8_t Paeth(uint8_t a, uint8_t b, uint8_t c) {
  int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

#if defined(__SSE2__)
// One pixel of `kSize` bytes as 16-bit lanes. A 3- or 6-byte pixel is read with the next byte or two, which
// only fill lanes that are never stored, so rows have a few bytes to spare after them.
template <size_t kSize>
inline __m128i LoadPixel(const uint8_t* p) {
  __m128i bytes;
  if constexpr (kSize <= 4) {
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    bytes = _mm_cvtsi32_si128(static_cast<int>(bits));
  } else {
    uint64_t bits;
    std::memcpy(&bits, p, 8);
    bytes = _mm_cvtsi64_si128(static_cast<long long>(bits));
  }
  return _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
}
template <size_t kSize>
inline void StorePixel(uint8_t* p, __m128i lanes) {
  __m128i bytes = _mm_packus_epi16(lanes, lanes);
  if constexpr (kSize <= 4) {
    uint32_t bits = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
    std::memcpy(p, &bits, kSize);
  } else {
    uint64_t bits = static_cast<uint64_t>(_mm_cvtsi128_si64(bytes));
    std::memcpy(p, &bits, kSize);
  }
}
inline __m128i Abs16(__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); }

// The filters whose prediction needs the pixel to the left run a pixel at a time, all its bytes at once.
template <int kFilter, size_t kPixel>
void UnfilterPixels(uint8_t* row, const uint8_t* previous, size_t bytes) {
  const __m128i lowByte = _mm_set1_epi16(0xff);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i < bytes; i += kPixel) {
    __m128i b = LoadPixel<kPixel>(previous + i);
    __m128i x = LoadPixel<kPixel>(row + i);
    if constexpr (kFilter == 1) {
      x = _mm_add_epi16(x, a);
    } else if constexpr (kFilter == 3) {
      x = _mm_add_epi16(x, _mm_srli_epi16(_mm_add_epi16(a, b), 1));
    } else {
      __m128i pa = Abs16(_mm_sub_epi16(b, c)), pb = Abs16(_mm_sub_epi16(a, c));
      __m128i pc = Abs16(_mm_add_epi16(_mm_sub_epi16(b, c), _mm_sub_epi16(a, c)));
      __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
      __m128i takeA = _mm_cmpeq_epi16(pa, smallest), takeB = _mm_cmpeq_epi16(pb, smallest);
      __m128i bOrC = _mm_or_si128(_mm_and_si128(takeB, b), _mm_andnot_si128(takeB, c));
      x = _mm_add_epi16(x, _mm_or_si128(_mm_and_si128(takeA, a), _mm_andnot_si128(takeA, bOrC)));
    }
    x = _mm_and_si128(x, lowByte);
    StorePixel<kPixel>(row + i, x);
    a = x;
    c = b;
  }
}

// Paeth over 8-bit pixels of 3 or 4 bytes, where a picture spends most of its unfiltering. The prediction
// needs the pixel just made, so a row is a chain of pixels and its speed is the chain's length: the rule
// is turned into comparisons of that pixel against thresholds made from the row above alone, off the
// chain. With b above, c above-left and L = 3c - 2b, Paeth gives a when a is not strictly between b and
// L; otherwise b when a is at least as near b as L, else c (the three distances' ties fall the same way).
// So a pixel is three comparisons and two blends after the one before: a third of the plain rule's chain.
template <size_t kPixel>
__attribute__((target("avx2"))) void PaethChained(uint8_t* row, const uint8_t* previous, size_t bytes) {
  const __m128i lowByte = _mm_set1_epi16(0xff), one = _mm_set1_epi16(1);
  __m128i a = _mm_setzero_si128(), c = _mm_setzero_si128();
  for (size_t i = 0; i < bytes; i += kPixel) {
    __m128i b = LoadPixel<kPixel>(previous + i);
    __m128i x = LoadPixel<kPixel>(row + i);
    __m128i cAbove = _mm_cmpgt_epi16(c, b);                                  // b < c: L lies above b
    __m128i far = _mm_add_epi16(c, _mm_slli_epi16(_mm_sub_epi16(c, b), 1));  // L
    __m128i below = _mm_add_epi16(_mm_min_epi16(b, far), one);
    __m128i above = _mm_sub_epi16(_mm_max_epi16(b, far), one);
    // The upper half of the open interval between b and L starts past (b + L - 1) / 2 when b is the upper
    // end, so that a tie goes to b, and past (b + L) / 2 when it is the lower end.
    __m128i split = _mm_srai_epi16(_mm_sub_epi16(_mm_add_epi16(far, b), _mm_add_epi16(one, cAbove)), 1);
    __m128i upper = _mm_and_si128(_mm_add_epi16(x, _mm_blendv_epi8(b, c, cAbove)), lowByte);
    __m128i lower = _mm_and_si128(_mm_add_epi16(x, _mm_blendv_epi8(c, b, cAbove)), lowByte);
    // The chain: the pixel to the left against the thresholds.
    __m128i takeA = _mm_or_si128(_mm_cmpgt_epi16(below, a), _mm_cmpgt_epi16(a, above));
    __m128i inside = _mm_blendv_epi8(lower, upper, _mm_cmpgt_epi16(a, split));
    a = _mm_blendv_epi8(inside, _mm_and_si128(_mm_add_epi16(x, a), lowByte), takeA);
    StorePixel<kPixel>(row + i, a);
    c = b;
  }
}

bool HasAvx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

template <int kFilter>
bool UnfilterWide(uint8_t* row, const uint8_t* previous, size_t bytes, size_t pixel) {
  if constexpr (kFilter == 4) {
    if ((pixel == 3 || pixel == 4) && HasAvx2()) {
      if (pixel == 3) {
        PaethChained<3>(row, previous, bytes);
      } else {
        PaethChained<4>(row, previous, bytes);
      }
      return true;
    }
  }
  switch (pixel) {
    case 3: UnfilterPixels<kFilter, 3>(row, previous, bytes); return true;
    case 4: UnfilterPixels<kFilter, 4>(row, previous, bytes); return true;
    case 6: UnfilterPixels<kFilter, 6>(row, previous, bytes); return true;
    case 8: UnfilterPixels<kFilter, 8>(row, previous, bytes); return true;
    default: return false;
  }
}
#else
template <int kFilter>
bool UnfilterWide(uint8_t*, const uint8_t*, size_t, size_t) {
  return false;
}
#endif

}  // namespace

void Unfilter(uint8_t filter, uint8_t* row, const uint8_t* previous, size_t bytes, size_t pixel) {
  switch (filter) {
    case 1:
      if (UnfilterWide<1>(row, previous, bytes, pixel)) return;
      for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixel]);
      return;
    case 2:
      for (size_t i = 0; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      return;
    case 3:
      if (UnfilterWide<3>(row, previous, bytes, pixel)) return;
      for (size_t i = 0; i < pixel && i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + (previous[i] >> 1));
      for (size_t i = pixel; i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + ((row[i - pixel] + previous[i]) >> 1));
      return;
    case 4:
      if (UnfilterWide<4>(row, previous, bytes, pixel)) return;
      for (size_t i = 0; i < pixel && i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + previous[i]);
      for (size_t i = pixel; i < bytes; ++i)
        row[i] = static_cast<uint8_t>(row[i] + Paeth(row[i - pixel], previous[i], previous[i - pixel]));
      return;
    default: return;
  }
}

// The first row of a pass, which has zeros above it: Up leaves it as it is and Paeth predicts from the left.
void UnfilterFirstRow(uint8_t filter, uint8_t* row, size_t bytes, size_t pixel) {
  if (filter == 3) {
    for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + (row[i - pixel] >> 1));
  } else if (filter == 1 || filter == 4) {
    for (size_t i = pixel; i < bytes; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - pixel]);
  }
}

namespace {

// Places a pass's row of `count` pixels into the frame, `step` bytes apart.
template <size_t kChannels>
void Scatter(const uint8_t* pixels, uint32_t count, uint8_t* out, size_t step) {
  for (uint32_t k = 0; k < count; ++k, out += step) std::memcpy(out, pixels + k * kChannels, kChannels);
}

}  // namespace

void ScatterRow(const uint8_t* pixels, uint32_t count, size_t channels, uint8_t* out, size_t step) {
  switch (channels) {
    case 1: Scatter<1>(pixels, count, out, step); break;
    case 2: Scatter<2>(pixels, count, out, step); break;
    case 3: Scatter<3>(pixels, count, out, step); break;
    default: Scatter<4>(pixels, count, out, step); break;
  }
}

PixelFormat RowConverter::Prepare(const Header& header, const PixelChunks& chunks) {
  depth_ = header.depth;
  colorType_ = header.colorType;
  hasKey_ = chunks.transparency && colorType_ != kIndexed;
  keys_ = {chunks.keyGray, chunks.keyRed, chunks.keyGreen, chunks.keyBlue};
  bool gray = false, alpha = false;
  switch (colorType_) {
    case kGray:
      gray = true;
      alpha = hasKey_;
      for (uint32_t v = 0; depth_ < 8 && v < (1u << depth_); ++v)
        smallScale_[v] = static_cast<uint8_t>(v * 255 / ((1u << depth_) - 1));
      break;
    case kRgb: alpha = hasKey_; break;
    case kIndexed:
      for (auto& entry : palette_) entry = {0, 0, 0, 255};
      for (uint32_t i = 0; i < chunks.paletteCount; ++i) {
        const auto& entry = chunks.palette[i];
        palette_[i] = {entry[0], entry[1], entry[2], 255};
      }
      for (uint32_t i = 0; chunks.transparency && i < chunks.alphaCount; ++i)
        palette_[i][3] = chunks.alphas[i];
      gray = std::all_of(palette_.begin(), palette_.end(),
                         [](const auto& e) { return e[0] == e[1] && e[1] == e[2]; });
      alpha = std::any_of(palette_.begin(), palette_.end(), [](const auto& e) { return e[3] != 255; });
      break;
    case kGrayAlpha: gray = alpha = true; break;
    default: alpha = true; break;
  }
  format_ = gray ? (alpha ? PixelFormat::kGrayAlpha8 : PixelFormat::kGray8)
                 : (alpha ? PixelFormat::kRgba8 : PixelFormat::kRgb8);
  return format_;
}

void RowConverter::Convert(const uint8_t* in, uint32_t count, uint8_t* out) const {
  auto smallSample = [&](uint32_t x) {
    uint32_t bit = x * depth_;
    return (in[bit >> 3] >> (8 - depth_ - (bit & 7))) & ((1u << depth_) - 1);
  };
  switch (colorType_) {
    case kGray:
      if (!hasKey_) {
        if (depth_ == 16) return Round16Row(in, count, out);
        if (depth_ == 8) {
          std::memcpy(out, in, count);
          return;
        }
        for (uint32_t x = 0; x < count; ++x) out[x] = smallScale_[smallSample(x)];
        return;
      }
      for (uint32_t x = 0; x < count; ++x) {
        uint32_t sample = depth_ == 16 ? Be16(in + 2 * x) : depth_ == 8 ? in[x] : smallSample(x);
        out[2 * x] = depth_ == 16 ? Round16(in + 2 * x) : depth_ == 8 ? in[x] : smallScale_[sample];
        out[2 * x + 1] = sample == keys_.gray ? 0 : 255;
      }
      return;
    case kRgb:
      if (!hasKey_) {
        if (depth_ == 16) return Round16Row(in, size_t{count} * 3, out);
        std::memcpy(out, in, size_t{count} * 3);
        return;
      }
      for (uint32_t x = 0; x < count; ++x, out += 4) {
        bool key;
        if (depth_ == 16) {
          const uint8_t* p = in + 6 * x;
          key = Be16(p) == keys_.red && Be16(p + 2) == keys_.green && Be16(p + 4) == keys_.blue;
          for (int c = 0; c < 3; ++c) out[c] = Round16(p + 2 * c);
        } else {
          const uint8_t* p = in + 3 * x;
          key = p[0] == keys_.red && p[1] == keys_.green && p[2] == keys_.blue;
          std::memcpy(out, p, 3);
        }
        out[3] = key ? 0 : 255;
      }
      return;
    case kIndexed: {
      int channels = ChannelCount(format_);
      for (uint32_t x = 0; x < count; ++x) {
        const auto& entry = palette_[depth_ == 8 ? in[x] : smallSample(x)];
        switch (channels) {
          case 1: *out++ = entry[0]; break;
          case 2:
            *out++ = entry[0];
            *out++ = entry[3];
            break;
          default: out = std::copy_n(entry.begin(), channels, out); break;
        }
      }
      return;
    }
    default: {
      size_t samples = size_t{count} * (colorType_ == kGrayAlpha ? 2 : 4);
      if (depth_ == 16) return Round16Row(in, samples, out);
      std::memcpy(out, in, samples);
      return;
    }
  }
}

}  // namespace codecs::png
