// The imaging library's flat interface: start-up, encoders, images and graphics.
#pragma once

#include "win_types.h"

extern "C" {

typedef float REAL;

typedef enum Status {
  Ok = 0,
  GenericError = 1,
  InvalidParameter = 2,
  OutOfMemory = 3,
  ObjectBusy = 4,
  InsufficientBuffer = 5,
  NotImplemented = 6,
  Win32Error = 7,
  WrongState = 8,
  Aborted = 9,
  FileNotFound = 10,
  ValueOverflow = 11,
  AccessDenied = 12,
  UnknownImageFormat = 13,
  FontFamilyNotFound = 14,
  FontStyleNotFound = 15,
  NotTrueTypeFont = 16,
  UnsupportedGdiplusVersion = 17,
  GdiplusNotInitialized = 18,
  PropertyNotFound = 19,
  PropertyNotSupported = 20,
} Status;
typedef Status GpStatus;

typedef enum DebugEventLevel { DebugEventLevelFatal, DebugEventLevelWarning } DebugEventLevel;
typedef void(WINAPI* DebugEventProc)(DebugEventLevel level, CHAR* message);

typedef struct GdiplusStartupInput {
  UINT32 GdiplusVersion;
  DebugEventProc DebugEventCallback;
  BOOL SuppressBackgroundThread;
  BOOL SuppressExternalCodecs;
} GdiplusStartupInput;

typedef Status(WINAPI* NotificationHookProc)(ULONG_PTR* token);
typedef void(WINAPI* NotificationUnhookProc)(ULONG_PTR token);

typedef struct GdiplusStartupOutput {
  NotificationHookProc NotificationHook;
  NotificationUnhookProc NotificationUnhook;
} GdiplusStartupOutput;

typedef struct ImageCodecInfo {
  CLSID Clsid;
  GUID FormatID;
  const WCHAR* CodecName;
  const WCHAR* DllName;
  const WCHAR* FormatDescription;
  const WCHAR* FilenameExtension;
  const WCHAR* MimeType;
  DWORD Flags;
  DWORD Version;
  DWORD SigCount;
  DWORD SigSize;
  const BYTE* SigPattern;
  const BYTE* SigMask;
} ImageCodecInfo;

typedef struct EncoderParameter {
  GUID Guid;
  ULONG NumberOfValues;
  ULONG Type;
  void* Value;
} EncoderParameter;

typedef struct EncoderParameters {
  UINT Count;
  EncoderParameter Parameter[1];
} EncoderParameters;

typedef struct GpImage GpImage;
typedef struct GpGraphics GpGraphics;

Status WINAPI GdiplusStartup(ULONG_PTR* token, const GdiplusStartupInput* input,
                             GdiplusStartupOutput* output) noexcept;
void WINAPI GdiplusShutdown(ULONG_PTR token) noexcept;

GpStatus WINAPI GdipGetImageEncodersSize(UINT* numEncoders, UINT* size) noexcept;
GpStatus WINAPI GdipGetImageEncoders(UINT numEncoders, UINT size, ImageCodecInfo* encoders) noexcept;

GpStatus WINAPI GdipLoadImageFromFile(const WCHAR* filename, GpImage** image) noexcept;
GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                    const EncoderParameters* encoderParams) noexcept;
GpStatus WINAPI GdipDisposeImage(GpImage* image) noexcept;

GpStatus WINAPI GdipCreateFromHDC(HDC hdc, GpGraphics** graphics) noexcept;
GpStatus WINAPI GdipDrawImage(GpGraphics* graphics, GpImage* image, REAL x, REAL y) noexcept;
GpStatus WINAPI GdipDeleteGraphics(GpGraphics* graphics) noexcept;

}  // extern "C"

// Records are laid out for this build's pointer width: 76 bytes with 32-bit pointers.
static_assert(sizeof(ImageCodecInfo) == 32 + 5 * sizeof(void*) + 4 * sizeof(DWORD) + 2 * sizeof(void*),
              "ImageCodecInfo has no padding");
static_assert(sizeof(void*) != 4 || sizeof(ImageCodecInfo) == 76, "32-bit ImageCodecInfo is 76 bytes");
static_assert(offsetof(ImageCodecInfo, MimeType) == 32 + 4 * sizeof(void*), "MimeType follows four names");
