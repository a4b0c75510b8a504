// Chroma brought to 4:2:0 on the planes, the way libjpeg's encoder halves it: 2:1 averages whose rounding
// alternates along the row, so that the picture neither darkens nor lightens. Vectorised with AVX2 or
// SSE2, whichever the processor has, chosen when first used.
#pragma once

#include <cstddef>
#include <cstdint>

namespace codecs {

// out[x] = (top[x] + bottom[x] + (x odd)) / 2, for `width` samples.
void HalveRows(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width);

// out[x] = (the 2x2 samples from column 2x + bias) / 4, the bias 1 for even x and 2 for odd, for `width`
// output samples; the rows hold 2 * width samples (the caller repeats an odd row's last one).
void HalveBoth(const uint8_t* top, const uint8_t* bottom, uint8_t* out, size_t width);

}  // namespace codecs
