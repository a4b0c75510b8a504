// The Windows program's saves. The system's imaging library writes a JPEG straight over its destination,
// truncating it first, so a save that fails leaves an empty or partial file where an older JPEG was; and its
// JPEG encoder drops transparency, so transparent areas show whatever colour their pixels hold, mostly black.
// The link hands every GdipSaveImageToFile of the program to the function below (--wrap), which keeps the
// promises of the Linux layer's save: a picture with transparency is drawn over white first, and the JPEG is
// written to a new file in the destination's folder and put in place of the destination in one step. A failed
// save leaves the destination as it was and no file behind.
#include <windows.h>
// windows.h first: the imaging library's header builds on its types.
#include <gdiplus.h>

#include <cstdio>
#include <string>

using namespace Gdiplus;
using namespace Gdiplus::DllExports;

extern "C" {
GpStatus WINAPI __real_GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                           const EncoderParameters* encoderParams);
GpStatus WINAPI __wrap_GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                           const EncoderParameters* encoderParams);
}

namespace {

constexpr int kNameAttempts = 16;
constexpr ARGB kOpaqueWhite = 0xFFFFFFFF;

// A picture that may hold transparency, drawn over white on a bitmap of its own size that holds none. Null
// when there is no memory for it.
GpBitmap* DrawnOverWhite(GpImage* image) {
  UINT width = 0;
  UINT height = 0;
  if (GdipGetImageWidth(image, &width) != Ok || GdipGetImageHeight(image, &height) != Ok) return nullptr;
  GpBitmap* flat = nullptr;
  if (GdipCreateBitmapFromScan0(static_cast<INT>(width), static_cast<INT>(height), 0, PixelFormat24bppRGB,
                                nullptr, &flat) != Ok)
    return nullptr;
  GpGraphics* graphics = nullptr;
  Status status = GdipGetImageGraphicsContext(flat, &graphics);
  if (status == Ok) {
    // Each pixel onto its own place, never resampled from its neighbours.
    GdipSetInterpolationMode(graphics, InterpolationModeNearestNeighbor);
    GdipSetPixelOffsetMode(graphics, PixelOffsetModeHalf);
    status = GdipGraphicsClear(graphics, kOpaqueWhite);
    if (status == Ok)
      status = GdipDrawImageRectI(graphics, image, 0, 0, static_cast<INT>(width), static_cast<INT>(height));
    GdipDeleteGraphics(graphics);
  }
  if (status != Ok) {
    GdipDisposeImage(flat);
    return nullptr;
  }
  return flat;
}

bool HasTransparency(GpImage* image) {
  UINT flags = 0;
  return GdipGetImageFlags(image, &flags) == Ok && (flags & ImageFlagsHasAlpha) != 0;
}

// The folder part of `path`, with its separator: what a new name in the same folder starts with.
std::wstring FolderOf(const std::wstring& path) {
  size_t separator = path.find_last_of(L"\\/");
  if (separator != std::wstring::npos) return path.substr(0, separator + 1);
  if (path.size() >= 2 && path[1] == L':') return path.substr(0, 2);  // a drive's current folder
  return {};
}

// The new file the JPEG is written to, until it takes the destination's place; removed unless it does.
class PendingFile {
 public:
  ~PendingFile() {
    if (!path_.empty()) DeleteFileW(path_.c_str());
  }

  // Makes a new, empty file with a name of its own in `destination`'s folder.
  bool Create(const std::wstring& destination) {
    std::wstring folder = FolderOf(destination);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      GUID unique{};
      if (CoCreateGuid(&unique) != S_OK) return false;
      wchar_t name[48];
      std::swprintf(name, 48, L"~tojpeg-%08lX%04X%04X.tmp", unique.Data1, unique.Data2, unique.Data3);
      std::wstring path = folder + name;
      HANDLE file =
          CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        path_ = std::move(path);
        return true;
      }
      if (GetLastError() != ERROR_FILE_EXISTS) return false;
    }
    return false;
  }

  const wchar_t* path() const { return path_.c_str(); }

  // Makes the written file durable and puts it in place of `destination`; false leaves the destination as it
  // was.
  bool Commit(const wchar_t* destination) {
    HANDLE file =
        CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    if (!flushed ||
        !MoveFileExW(path_.c_str(), destination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return false;
    path_.clear();
    return true;
  }

 private:
  std::wstring path_;
};

Status SystemFailure() { return GetLastError() == ERROR_ACCESS_DENIED ? AccessDenied : Win32Error; }

}  // namespace

GpStatus WINAPI __wrap_GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                           const EncoderParameters* encoderParams) {
  // What the library refuses before it writes anything, it answers itself.
  if (image == nullptr || filename == nullptr || *filename == 0 || clsidEncoder == nullptr)
    return __real_GdipSaveImageToFile(image, filename, clsidEncoder, encoderParams);

  GpBitmap* flat = nullptr;
  if (HasTransparency(image)) {
    flat = DrawnOverWhite(image);
    if (flat == nullptr) return OutOfMemory;
  }
  PendingFile pending;
  Status status = pending.Create(filename) ? Ok : SystemFailure();
  if (status == Ok)
    status = __real_GdipSaveImageToFile(flat != nullptr ? flat : image, pending.path(), clsidEncoder,
                                        encoderParams);
  if (flat != nullptr) GdipDisposeImage(flat);
  if (status == Ok && !pending.Commit(filename)) status = SystemFailure();
  return status;
}
