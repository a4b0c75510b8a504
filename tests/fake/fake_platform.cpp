// The recording fake: every call is logged, every status comes from the script.
#include "fake_platform.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

namespace fake {

namespace {

struct FakeState {
  Script script;
  Recording recording;
  std::set<void*> liveBlocks;
  int globalAllocCalls = 0;
  int globalFreeCalls = 0;
  std::map<DWORD, void*> tlsSlots;
  DWORD nextTlsSlot = 1;
  std::vector<uint8_t> encoderImage;  // the records and their strings, as the library lays them out
  UINT reportedCount = 0;
  uint32_t guidCounter = 0;
  char imageTag = 0;
  char graphicsTag = 0;
};

// Never destroyed, so blocks a test leaves live at exit stay reachable rather than reported as leaks.
FakeState& State() {
  static FakeState& state = *new FakeState;
  return state;
}

// Logs a call and keeps what the fake allocates while answering it out of the program's count.
class FakeCall {
 public:
  explicit FakeCall(const char* name) { State().recording.calls.emplace_back(name); }

 private:
  testing_support::UncountedScope uncounted_;
};

// Lays out the scripted records with their strings after them, as one buffer.
void BuildEncoderImage() {
  FakeState& state = State();
  const auto& encoders = state.script.encoders;
  size_t recordBytes = encoders.size() * sizeof(ImageCodecInfo);
  size_t stringBytes = 0;
  for (const EncoderRecord& record : encoders) {
    if (record.mimeType) stringBytes += (record.mimeType->size() + 1) * sizeof(WCHAR);
  }
  stringBytes += state.script.unterminatedTail.size() * sizeof(WCHAR);
  state.encoderImage.assign(recordBytes + stringBytes, 0);
}

}  // namespace

Script& script() { return State().script; }
Recording& recording() { return State().recording; }

void Reset() {
  FakeState& state = State();
  for (void* block : state.liveBlocks) std::free(block);
  state = FakeState{};
  state.script.encoders = {JpegEncoder()};
}

CLSID SampleClsid(uint8_t seed) {
  CLSID clsid{};
  auto* bytes = reinterpret_cast<uint8_t*>(&clsid);
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return clsid;
}

EncoderRecord JpegEncoder() { return {SampleClsid(0x40), u"image/jpeg"}; }

GpImage* LoadedImage() { return reinterpret_cast<GpImage*>(&State().imageTag); }
GpGraphics* MadeGraphics() { return reinterpret_cast<GpGraphics*>(&State().graphicsTag); }

std::string CallLog() {
  std::string log;
  for (const std::string& call : State().recording.calls) {
    if (!log.empty()) log += ' ';
    log += call;
  }
  return log;
}

}  // namespace fake

using fake::FakeCall;
using fake::State;

extern "C" {

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info) noexcept {
  FakeCall call("GetVersionExA");
  info->dwPlatformId = State().script.platformId;
  return TRUE;
}

int WINAPI MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT style) noexcept {
  FakeCall call("MessageBoxA");
  char details[64];
  std::snprintf(details, sizeof details, " (owner %s, caption %s, style 0x%X)", owner ? "set" : "none",
                caption ? "set" : "default", style);
  State().recording.messages.push_back(std::string(text) + details);
  return IDOK;
}

LPWSTR WINAPI GetCommandLineW(void) noexcept {
  FakeCall call("GetCommandLineW");
  return State().script.commandLine.data();
}

void WINAPI ExitProcess(UINT code) noexcept {
  // Death tests read the calls from standard error.
  FakeCall call("ExitProcess");
  std::fprintf(stderr, "calls: %s\n", fake::CallLog().c_str());
  for (const std::string& message : State().recording.messages)
    std::fprintf(stderr, "message: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(static_cast<int>(code));
}

DWORD WINAPI TlsAlloc(void) noexcept {
  FakeCall call("TlsAlloc");
  if (State().script.tlsAllocFails) return TLS_OUT_OF_INDEXES;
  DWORD slot = State().nextTlsSlot++;
  State().tlsSlots[slot] = nullptr;
  return slot;
}

BOOL WINAPI TlsSetValue(DWORD slot, LPVOID value) noexcept {
  FakeCall call("TlsSetValue");
  auto found = State().tlsSlots.find(slot);
  if (found == State().tlsSlots.end()) return FALSE;
  found->second = value;
  return TRUE;
}

LPVOID WINAPI TlsGetValue(DWORD slot) noexcept {
  auto found = State().tlsSlots.find(slot);
  return found == State().tlsSlots.end() ? nullptr : found->second;
}

BOOL WINAPI TlsFree(DWORD slot) noexcept {
  FakeCall call("TlsFree");
  return State().tlsSlots.erase(slot) == 1 ? TRUE : FALSE;
}

HGLOBAL WINAPI GlobalAlloc(UINT flags, SIZE_T bytes) noexcept {
  bool fails = testing_support::CountedAllocationFails();
  FakeCall call("GlobalAlloc");
  fake::FakeState& state = State();
  state.recording.globalAllocs.push_back({flags, bytes});
  if (++state.globalAllocCalls == state.script.failGlobalAllocCall || fails) return nullptr;
  void* block = (flags & GMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  state.liveBlocks.insert(block);
  state.recording.liveGlobalBlocks = static_cast<int>(state.liveBlocks.size());
  return block;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL block) noexcept {
  FakeCall call("GlobalFree");
  fake::FakeState& state = State();
  if (++state.globalFreeCalls == state.script.failGlobalFreeCall) return block;
  if (state.liveBlocks.erase(block) != 1) return block;
  std::free(block);
  state.recording.liveGlobalBlocks = static_cast<int>(state.liveBlocks.size());
  return nullptr;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR name) noexcept {
  FakeCall call("GetFileAttributesW");
  State().recording.attributeQueries.emplace_back(name);
  return State().script.existingFiles.count(name) != 0 ? FILE_ATTRIBUTE_NORMAL : INVALID_FILE_ATTRIBUTES;
}

HRESULT WINAPI CoInitialize(LPVOID) noexcept {
  FakeCall call("CoInitialize");
  return S_OK;
}

void WINAPI CoUninitialize(void) noexcept { FakeCall call("CoUninitialize"); }

HRESULT WINAPI CoCreateGuid(GUID* guid) noexcept {
  FakeCall call("CoCreateGuid");
  *guid = fake::SampleClsid(static_cast<uint8_t>(0x80 + ++State().guidCounter));
  State().recording.madeGuids.push_back(*guid);
  return S_OK;
}

HWND WINAPI GetDlgItem(HWND, int) noexcept {
  FakeCall call("GetDlgItem");
  return nullptr;
}

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                             GdiplusStartupOutput*) noexcept {
  FakeCall call("GdiplusStartup");
  if (input == nullptr || input->GdiplusVersion != 1) return UnsupportedGdiplusVersion;
  if (State().script.startupStatus != Ok) return State().script.startupStatus;
  ++State().recording.startups;
  *token = 0x5eed;
  return Ok;
}

void WINAPI GdiplusShutdown(ULONG_PTR token) noexcept {
  FakeCall call("GdiplusShutdown");
  if (token == 0x5eed) ++State().recording.shutdowns;
}

GpStatus WINAPI GdipGetImageEncodersSize(UINT* count, UINT* size) noexcept {
  FakeCall call("GdipGetImageEncodersSize");
  fake::BuildEncoderImage();
  const fake::Script& script = State().script;
  *count = script.reportedCount.value_or(static_cast<UINT>(script.encoders.size()));
  State().reportedCount = *count;
  *size = script.reportedSize.value_or(static_cast<UINT>(State().encoderImage.size()));
  return script.encodersSizeStatus;
}

GpStatus WINAPI GdipGetImageEncoders(UINT count, UINT size, ImageCodecInfo* out) noexcept {
  FakeCall call("GdipGetImageEncoders");
  fake::FakeState& state = State();
  if (state.script.encodersStatus != Ok) return state.script.encodersStatus;
  auto* records = reinterpret_cast<ImageCodecInfo*>(out);
  size_t recordCount = state.script.encoders.size();
  if (size < state.encoderImage.size() || count != state.reportedCount) return GenericError;
  auto* strings =
      reinterpret_cast<WCHAR*>(reinterpret_cast<uint8_t*>(out) + recordCount * sizeof(ImageCodecInfo));
  for (size_t i = 0; i < recordCount; ++i) {
    const fake::EncoderRecord& record = state.script.encoders[i];
    records[i] = ImageCodecInfo{};
    records[i].Clsid = record.clsid;
    if (record.mimeType) {
      std::memcpy(strings, record.mimeType->c_str(), (record.mimeType->size() + 1) * sizeof(WCHAR));
      records[i].MimeType = strings;
      strings += record.mimeType->size() + 1;
    }
    if (record.mimeTypeOffset) {
      long offset = *record.mimeTypeOffset;
      auto* base = reinterpret_cast<uint8_t*>(out) + (offset < 0 ? state.encoderImage.size() : 0);
      records[i].MimeType = reinterpret_cast<const WCHAR*>(base + offset);
    }
    if (record.mimeTypePointer != nullptr) records[i].MimeType = record.mimeTypePointer;
  }
  const std::u16string& tail = state.script.unterminatedTail;
  std::memcpy(strings, tail.data(), tail.size() * sizeof(WCHAR));
  return Ok;
}

GpStatus WINAPI GdipLoadImageFromFile(const WCHAR* filename, GpImage** image) noexcept {
  FakeCall call("GdipLoadImageFromFile");
  State().recording.loadedPath = filename;
  State().recording.loadedPaths.emplace_back(filename);
  if (!State().script.loadSucceeds || filename[0] == 0) return FileNotFound;
  *image = fake::LoadedImage();
  return Ok;
}

GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* encoder,
                                    const EncoderParameters*) noexcept {
  FakeCall call("GdipSaveImageToFile");
  fake::Recording& recording = State().recording;
  recording.savedImage = image;
  recording.savedPath = filename;
  recording.savedPaths.emplace_back(filename);
  recording.savedEncoder = *encoder;
  if (image == nullptr) return InvalidParameter;
  if (filename[0] == 0) return FileNotFound;
  // Like the library, the fake saves only through an encoder that its list names.
  const auto& encoders = State().script.encoders;
  if (std::none_of(encoders.begin(), encoders.end(),
                   [&](const fake::EncoderRecord& record) { return record.clsid == *encoder; }))
    return InvalidParameter;
  if (State().script.failingSaves.count(filename) != 0) return Win32Error;
  return State().script.saveStatus;
}

GpStatus WINAPI GdipDisposeImage(GpImage* image) noexcept {
  FakeCall call(image == fake::LoadedImage() ? "GdipDisposeImage" : "GdipDisposeImage(unknown)");
  return Ok;
}

GpStatus WINAPI GdipCreateFromHDC(HDC, GpGraphics** graphics) noexcept {
  FakeCall call("GdipCreateFromHDC");
  if (!State().script.createGraphicsSucceeds) return InvalidParameter;
  *graphics = fake::MadeGraphics();
  return Ok;
}

GpStatus WINAPI GdipDrawImage(GpGraphics* graphics, GpImage*, REAL, REAL) noexcept {
  FakeCall call("GdipDrawImage");
  return graphics == nullptr ? InvalidParameter : Ok;
}

GpStatus WINAPI GdipDeleteGraphics(GpGraphics* graphics) noexcept {
  FakeCall call(graphics == fake::MadeGraphics() ? "GdipDeleteGraphics" : "GdipDeleteGraphics(unknown)");
  return Ok;
}

}  // extern "C"
