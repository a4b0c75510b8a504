// A recording fake of the process, memory, COM and imaging services, linked in place of the real layer.
#pragma once

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "allocation_watch.h"
#include "platform.h"

namespace fake {

struct EncoderRecord {
  CLSID clsid{};
  std::optional<std::u16string> mimeType;  // nullopt leaves the record's MimeType null
  // A broken list: MimeType points this many bytes from the buffer's start (from its end when negative)
  // rather than at the record's own string.
  std::optional<long> mimeTypeOffset{};
  const WCHAR* mimeTypePointer = nullptr;  // a broken list: MimeType points here, outside the buffer
};

// What the fake answers; Reset() restores these defaults.
struct Script {
  DWORD platformId = VER_PLATFORM_WIN32_NT;
  std::u16string commandLine = u"tojpeg";
  bool tlsAllocFails = false;
  int failGlobalAllocCall = 0;  // the n-th GlobalAlloc (from 1) returns null; 0 for none
  int failGlobalFreeCall = 0;   // the n-th GlobalFree (from 1) refuses; 0 for none
  Status startupStatus = Ok;
  bool loadSucceeds = true;
  bool createGraphicsSucceeds = false;  // there is no device context, so the real call fails
  Status saveStatus = Ok;
  std::set<std::u16string> failingSaves;  // destinations whose save gives Win32Error
  std::vector<EncoderRecord> encoders;
  Status encodersSizeStatus = Ok;
  Status encodersStatus = Ok;
  std::optional<UINT> reportedCount;       // overrides the count GdipGetImageEncodersSize reports
  std::optional<UINT> reportedSize;        // overrides the size it reports
  std::u16string unterminatedTail;         // code units after the last string, with no terminator
  std::set<std::u16string> existingFiles;  // the names GetFileAttributesW finds, as it is asked
};

struct GlobalAllocCall {
  UINT flags = 0;
  SIZE_T bytes = 0;
};

// What the program did.
struct Recording {
  std::vector<std::string> calls;                // function names in call order
  std::vector<std::u16string> attributeQueries;  // every name GetFileAttributesW was asked about
  std::vector<std::u16string> loadedPaths;       // every name GdipLoadImageFromFile was given
  std::u16string loadedPath;                     // the last of them
  std::vector<std::u16string> savedPaths;
  std::u16string savedPath;
  GpImage* savedImage = nullptr;
  CLSID savedEncoder{};
  std::vector<CLSID> madeGuids;
  std::vector<std::string> messages;          // MessageBoxA texts
  std::vector<GlobalAllocCall> globalAllocs;  // every GlobalAlloc, failed ones included
  int liveGlobalBlocks = 0;
  int startups = 0;
  int shutdowns = 0;
};

Script& script();
Recording& recording();
void Reset();

// The JPEG encoder record the fake lists by default, with a MIME type of "image/jpeg".
EncoderRecord JpegEncoder();
CLSID SampleClsid(uint8_t seed);

// The handle GdipLoadImageFromFile gives and the one GdipCreateFromHDC gives when scripted to succeed.
GpImage* LoadedImage();
GpGraphics* MadeGraphics();

// The recorded calls joined by blanks.
std::string CallLog();

}  // namespace fake

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}
