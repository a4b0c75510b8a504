#include "jpeg_markers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "exif.h"

namespace codecs {

namespace {

constexpr uint8_t kIccName[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
// A segment's head, enough to tell what it holds: the ICC name, its chunk's number and the count of chunks.
constexpr size_t kHeadBytes = sizeof kIccName + 2;

// The source's next `count` bytes into `out` (or passed over when `out` is null). Our source never
// suspends: at the end of the file it hands out an end marker, as libjpeg's own reading of a segment meets.
void Take(j_decompress_ptr info, uint8_t* out, size_t count) {
  jpeg_source_mgr* source = info->src;
  while (count > 0) {
    if (source->bytes_in_buffer == 0) source->fill_input_buffer(info);
    size_t step = std::min(count, source->bytes_in_buffer);
    if (out != nullptr) std::memcpy(out, source->next_input_byte, step), out += step;
    source->next_input_byte += step;
    source->bytes_in_buffer -= step;
    count -= step;
  }
}

// Room for `count` more bytes at the end of `bytes`; false when there is no memory for them. Nothing here is
// live while libjpeg may jump out of a read.
bool Grow(std::vector<uint8_t>& bytes, size_t count, uint8_t*& at) noexcept {
  try {
    bytes.resize(bytes.size() + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  at = bytes.data() + bytes.size() - count;
  return true;
}

bool Note(std::vector<size_t>& starts, size_t start) noexcept {
  try {
    starts.push_back(start);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

boolean KeepMarker(j_decompress_ptr info) {
  auto& kept = *static_cast<KeptMarkers*>(info->client_data);
  uint8_t lengthBytes[2];
  Take(info, lengthBytes, 2);
  size_t length = size_t(lengthBytes[0] << 8 | lengthBytes[1]);
  length = length >= 2 ? length - 2 : 0;
  uint8_t head[kHeadBytes] = {};
  const size_t headLength = std::min(length, kHeadBytes);
  Take(info, head, headLength);
  size_t rest = length - headLength;
  const bool app1 = info->unread_marker == JPEG_APP0 + 1, app2 = info->unread_marker == JPEG_APP0 + 2;
  uint8_t* at = nullptr;
  if (app1 && !kept.exifSeen && length > sizeof kExifMarkerPrefix &&
      std::memcmp(head, kExifMarkerPrefix, sizeof kExifMarkerPrefix) == 0) {
    kept.exifSeen = true;
    const size_t bytes = length - sizeof kExifMarkerPrefix;
    if (bytes <= kept.mostBytes) {
      if (!Grow(kept.exif, bytes, at)) {
        kept.outOfMemory = true;
      } else {
        std::memcpy(at, head + sizeof kExifMarkerPrefix, headLength - sizeof kExifMarkerPrefix);
        Take(info, at + headLength - sizeof kExifMarkerPrefix, rest);
        return TRUE;
      }
    }
  }
  if (app2 && headLength == kHeadBytes && std::memcmp(head, kIccName, sizeof kIccName) == 0) {
    const size_t bytes = length - sizeof kIccName;
    if (kept.iccChunks.size() + bytes > kept.mostBytes) {
      kept.iccTooLarge = true;
    } else if (!Note(kept.iccStarts, kept.iccChunks.size()) || !Grow(kept.iccChunks, bytes, at)) {
      kept.outOfMemory = true;
    } else {
      std::memcpy(at, head + sizeof kIccName, 2);
      Take(info, at + 2, rest);
      return TRUE;
    }
  }
  Take(info, nullptr, rest);
  return TRUE;
}

}  // namespace

void KeepMetadataMarkers(j_decompress_ptr info, KeptMarkers& kept) {
  info->client_data = &kept;
  jpeg_set_marker_processor(info, JPEG_APP0 + 1, KeepMarker);
  jpeg_set_marker_processor(info, JPEG_APP0 + 2, KeepMarker);
}

// libjpeg's rules: every chunk names the same count, each number from 1 to it comes once, and the profile
// holds some bytes.
std::vector<uint8_t> JoinIccProfile(const KeptMarkers& kept) {
  if (kept.iccTooLarge || kept.iccStarts.empty()) return {};
  const size_t chunks = kept.iccStarts.size();
  auto chunkEnd = [&](size_t i) { return i + 1 < chunks ? kept.iccStarts[i + 1] : kept.iccChunks.size(); };
  const int count = kept.iccChunks[kept.iccStarts[0] + 1];
  std::vector<size_t> bySequence(size_t(count) + 1, SIZE_MAX);
  size_t total = 0;
  for (size_t i = 0; i < chunks; ++i) {
    const uint8_t* chunk = kept.iccChunks.data() + kept.iccStarts[i];
    const int sequence = chunk[0];
    if (chunk[1] != count || sequence == 0 || sequence > count || bySequence[size_t(sequence)] != SIZE_MAX)
      return {};
    bySequence[size_t(sequence)] = i;
    total += chunkEnd(i) - kept.iccStarts[i] - 2;
  }
  if (total == 0) return {};
  std::vector<uint8_t> profile;
  profile.reserve(total);
  for (int sequence = 1; sequence <= count; ++sequence) {
    const size_t i = bySequence[size_t(sequence)];
    if (i == SIZE_MAX) return {};
    profile.insert(profile.end(), kept.iccChunks.begin() + std::ptrdiff_t(kept.iccStarts[i] + 2),
                   kept.iccChunks.begin() + std::ptrdiff_t(chunkEnd(i)));
  }
  return profile;
}

}  // namespace codecs
