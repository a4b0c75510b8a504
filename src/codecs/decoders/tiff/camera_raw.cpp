// Telling a camera raw file from a plain TIFF by its tags.
#include "camera_raw.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace codecs {

namespace {

// Photometric interpretations that only raw samples have.
constexpr uint16_t kPhotometricLinearRaw = 34892;
// A CR2 file keeps "CR" and its major version right after the TIFF header.
constexpr uint32_t kCanonRawMarkerOffset = 8;
// Sub-directories looked at: a raw file has a handful (previews, the samples), never many.
constexpr uint16_t kMostSubDirectories = 8;

bool HoldsRawSamples(TIFF* tiff) {
  uint16_t photometric = 0;
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) return false;
  return photometric == PHOTOMETRIC_CFA || photometric == kPhotometricLinearRaw;
}

bool CarriesCanonMarker(TIFF* tiff) {
  thandle_t client = TIFFClientdata(tiff);
  TIFFReadWriteProc read = TIFFGetReadProc(tiff);
  TIFFSeekProc seek = TIFFGetSeekProc(tiff);
  uint8_t marker[3] = {};
  toff_t back = seek(client, 0, SEEK_CUR);
  bool found = seek(client, kCanonRawMarkerOffset, SEEK_SET) == kCanonRawMarkerOffset &&
               read(client, marker, sizeof marker) == tmsize_t(sizeof marker) && marker[0] == 'C' &&
               marker[1] == 'R' && marker[2] == 2;
  seek(client, back, SEEK_SET);
  return found;
}

}  // namespace

bool HoldsCameraRaw(TIFF* tiff) {
  void* dngVersion = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_DNGVERSION, &dngVersion) || HoldsRawSamples(tiff) ||
      CarriesCanonMarker(tiff))
    return true;
  uint16_t count = 0;
  uint64_t* offsets = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_SUBIFD, &count, &offsets) || count == 0 || offsets == nullptr) return false;
  std::vector<uint64_t> subDirectories(offsets, offsets + std::min(count, kMostSubDirectories));
  bool raw = false;
  for (uint64_t offset : subDirectories) {
    if (TIFFSetSubDirectory(tiff, offset) && HoldsRawSamples(tiff)) {
      raw = true;
      break;
    }
  }
  TIFFSetDirectory(tiff, 0);
  return raw;
}

}  // namespace codecs
