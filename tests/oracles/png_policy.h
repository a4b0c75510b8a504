// Where our PNG decoder's own policy parts from the libspng-based oracle's, listed: the tests and the
// differential fuzzer hold the two decoders to the same verdict, size, metadata and rows except where one of
// these differences accounts for it.
#pragma once

#include <cstdint>
#include <span>

#include "codec.h"

namespace codecs {

// What a decoder made of a file.
struct PngVerdict {
  bool opened = false;
  bool ok = false;  // opened and every row read
  CodecError error = CodecError::kNone;
  ImageInfo info;
  Metadata metadata;
};

struct PngPolicyDifference {
  const char* name;
  // True when the difference accounts for the two verdicts on `png` parting, under our decoder's `limits`.
  bool (*accounts)(std::span<const uint8_t> png, const PngVerdict& ours, const PngVerdict& oracle,
                   const DecodeLimits& limits);
};

// Every listed difference.
std::span<const PngPolicyDifference> PngPolicyDifferences();

// The name of the first listed difference that accounts for the verdicts on `png` parting, or null: they
// part when one accepted and the other did not, or when both opened and their metadata differ.
const char* ExplainPngDifference(std::span<const uint8_t> png, const PngVerdict& ours,
                                 const PngVerdict& oracle, const DecodeLimits& limits = {});

}  // namespace codecs
