// The 2:1 chroma averages, plain and vectorised.
#include "chroma_resample.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Elsewhere the macro stays undefined, which the #if tests below read as 0, so only the plain
// loops are built there.
#define TOJPEG_X86_SIMD 1
#endif

namespace codecs {

namespace {

// Starts at `from` so that the vector versions can hand over their leftover columns. The rounding
// follows the absolute column, not the distance from `from`: samples 10 and 11 sum to 21, giving
// 10 at an even x and 11 at an odd one.
void HalveRowsPlain(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t from, size_t width) {
  for (size_t x = from; x < width; ++x) out[x] = uint8_t((top[x] + bottom[x] + (x & 1)) >> 1);
}

void HalveBothPlain(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t from, size_t width) {
  for (size_t x = from; x < width; ++x) {
    int sum = top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1];
    // Samples 1, 1, 2, 2 sum to 6: an even x gives (6 + 1) >> 2 = 1, an odd one (6 + 2) >> 2 = 2.
    out[x] = uint8_t((sum + 1 + (x & 1)) >> 2);
  }
}

#if TOJPEG_X86_SIMD
// Even columns round down, odd ones up: the rounded-up average less the lost half at even columns.
void HalveRowsSse2(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width) {
  // x86 is little-endian, so a 1 in each 16-bit lane is a 1 in the even byte columns and 0 in the
  // odd ones. Steps of 16 keep that parity in line with x.
  const __m128i even = _mm_set1_epi16(1);
  size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + x));
    // The lowest bit of a ^ b is set just when the sum is odd, which is when the average was
    // rounded up. That average is then at least 1, so the subtraction cannot wrap.
    __m128i half = _mm_and_si128(_mm_xor_si128(a, b), even);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_sub_epi8(_mm_avg_epu8(a, b), half));
  }
  // Takes the last columns, fewer than 16, or the whole of a narrower row, by the same formula.
  HalveRowsPlain(top, bottom, out, x, width);
}

__attribute__((target("avx2"))) void HalveRowsAvx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out,
                                                   size_t width) {
  const __m256i even = _mm256_set1_epi16(1);
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + x));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + x));
    __m256i half = _mm256_and_si256(_mm256_xor_si256(a, b), even);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_sub_epi8(_mm256_avg_epu8(a, b), half));
  }
  HalveRowsPlain(top, bottom, out, x, width);
}

void HalveBothSse2(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width) {
  const __m128i low = _mm_set1_epi16(0xFF);
  // The arguments run from the highest lane down, so lane 0, an even output column, gets 1.
  const __m128i bias = _mm_set_epi16(2, 1, 2, 1, 2, 1, 2, 1);
  size_t x = 0;
  for (; x + 16 <= width; x += 16) {
    __m128i sums[2];
    for (int half = 0; half < 2; ++half) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 2 * x + 16 * half));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + 2 * x + 16 * half));
      // Each 16-bit lane holds two neighbouring samples: the mask keeps the even one, the shift
      // the odd one. Four samples and the bias reach at most 1022, so 16 bits are enough.
      __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low), _mm_srli_epi16(a, 8)),
                                  _mm_add_epi16(_mm_and_si128(b, low), _mm_srli_epi16(b, 8)));
      sums[half] = _mm_srli_epi16(_mm_add_epi16(sum, bias), 2);
    }
    // The values are at most 255 by now, so the saturating pack changes none of them.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(sums[0], sums[1]));
  }
  HalveBothPlain(top, bottom, out, x, width);
}

__attribute__((target("avx2"))) void HalveBothAvx2(const uint8_t* top, const uint8_t* bottom, uint8_t* out,
                                                   size_t width) {
  const __m256i low = _mm256_set1_epi16(0xFF);
  const __m256i bias = _mm256_set_epi16(2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1, 2, 1);
  size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    __m256i sums[2];
    for (int half = 0; half < 2; ++half) {
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + 2 * x + 32 * half));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + 2 * x + 32 * half));
      __m256i sum = _mm256_add_epi16(_mm256_add_epi16(_mm256_and_si256(a, low), _mm256_srli_epi16(a, 8)),
                                     _mm256_add_epi16(_mm256_and_si256(b, low), _mm256_srli_epi16(b, 8)));
      sums[half] = _mm256_srli_epi16(_mm256_add_epi16(sum, bias), 2);
    }
    // The pack works within each 128-bit lane; the quarters are put back in order.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(sums[0], sums[1]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), packed);
  }
  HalveBothPlain(top, bottom, out, x, width);
}

// Must be asked before an AVX2 version is called, since those are compiled for AVX2 whatever the
// build's own target. SSE2 needs no such test, being part of every x86-64 processor.
bool HasAvx2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace

void HalveRows(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width) {
#if TOJPEG_X86_SIMD
  if (HasAvx2()) return HalveRowsAvx2(top, bottom, out, width);
  return HalveRowsSse2(top, bottom, out, width);
#else
  HalveRowsPlain(top, bottom, out, 0, width);
#endif
}

void HalveBoth(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width) {
#if TOJPEG_X86_SIMD
  if (HasAvx2()) return HalveBothAvx2(top, bottom, out, width);
  return HalveBothSse2(top, bottom, out, width);
#else
  HalveBothPlain(top, bottom, out, 0, width);
#endif
}

}  // namespace codecs
