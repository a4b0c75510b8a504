// Holds the program's own declarations of the system's types and constants against the system's headers, so
// the records the program shares with the real libraries are proven to have the same layout. It compiles to
// nothing.
#include <windows.h>
// windows.h first: the imaging library's header builds on its types.
#include <gdiplus.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Every constant the program declares itself. The system's values are taken first; the program's header then
// defines each name again (a name left out of this list makes that redefinition warn).
// clang-format off
#define TOJPEG_SHARED_CONSTANTS(X)                                                                 \
  X(TRUE) X(FALSE) X(S_OK) X(S_FALSE) X(E_INVALIDARG) X(E_OUTOFMEMORY) X(RPC_E_CHANGED_MODE)       \
  X(VER_PLATFORM_WIN32s) X(VER_PLATFORM_WIN32_WINDOWS) X(VER_PLATFORM_WIN32_NT)                    \
  X(MB_OK) X(MB_TASKMODAL) X(MB_SETFOREGROUND) X(IDOK) X(TLS_OUT_OF_INDEXES)                       \
  X(GMEM_FIXED) X(GMEM_ZEROINIT) X(GPTR) X(CP_ACP) X(CP_UTF8) X(MB_PRECOMPOSED)                   \
  X(INVALID_FILE_ATTRIBUTES) X(FILE_ATTRIBUTE_READONLY)                   \
  X(FILE_ATTRIBUTE_DIRECTORY) X(FILE_ATTRIBUTE_NORMAL) X(FILE_ATTRIBUTE_REPARSE_POINT)
// clang-format on

#define TOJPEG_KEEP_VALUE(name) constexpr long long name##Value = static_cast<long long>(name);

namespace system_side {
TOJPEG_SHARED_CONSTANTS(TOJPEG_KEEP_VALUE)
}  // namespace system_side

#undef WINAPI
#undef TRUE
#undef FALSE
#undef S_OK
#undef S_FALSE
#undef E_INVALIDARG
#undef E_OUTOFMEMORY
#undef RPC_E_CHANGED_MODE
#undef VER_PLATFORM_WIN32s
#undef VER_PLATFORM_WIN32_WINDOWS
#undef VER_PLATFORM_WIN32_NT
#undef MB_OK
#undef MB_TASKMODAL
#undef MB_SETFOREGROUND
#undef IDOK
#undef TLS_OUT_OF_INDEXES
#undef GMEM_FIXED
#undef GMEM_ZEROINIT
#undef GPTR
#undef CP_ACP
#undef CP_UTF8
#undef MB_PRECOMPOSED
#undef INVALID_FILE_ATTRIBUTES
#undef FILE_ATTRIBUTE_READONLY
#undef FILE_ATTRIBUTE_DIRECTORY
#undef FILE_ATTRIBUTE_NORMAL
#undef FILE_ATTRIBUTE_REPARSE_POINT

// The program's declarations in a namespace of their own, beside the system's at global scope.
namespace ours {
#include "platform.h"
TOJPEG_SHARED_CONSTANTS(TOJPEG_KEEP_VALUE)
}  // namespace ours

#define TOJPEG_SAME_CONSTANT(name) \
  static_assert(ours::name##Value == system_side::name##Value, #name " has the system's value");
TOJPEG_SHARED_CONSTANTS(TOJPEG_SAME_CONSTANT)

#define TOJPEG_SAME_SCALAR(name)                                                                  \
  static_assert(sizeof(ours::name) == sizeof(::name) && alignof(ours::name) == alignof(::name) && \
                    std::is_signed_v<ours::name> == std::is_signed_v<::name>,                     \
                #name " has the system's size and sign");
TOJPEG_SAME_SCALAR(BOOL)
TOJPEG_SAME_SCALAR(BYTE)
TOJPEG_SAME_SCALAR(CHAR)
TOJPEG_SAME_SCALAR(WCHAR)
TOJPEG_SAME_SCALAR(WORD)
TOJPEG_SAME_SCALAR(DWORD)
TOJPEG_SAME_SCALAR(LONG)
TOJPEG_SAME_SCALAR(ULONG)
TOJPEG_SAME_SCALAR(UINT)
TOJPEG_SAME_SCALAR(INT)
TOJPEG_SAME_SCALAR(ULONG_PTR)
TOJPEG_SAME_SCALAR(UINT_PTR)
TOJPEG_SAME_SCALAR(SIZE_T)
TOJPEG_SAME_SCALAR(HRESULT)
TOJPEG_SAME_SCALAR(COLORREF)
static_assert(sizeof(ours::HWND) == sizeof(::HWND) && sizeof(ours::HDC) == sizeof(::HDC) &&
                  sizeof(ours::HGLOBAL) == sizeof(::HGLOBAL),
              "handles have the system's size");

#define TOJPEG_SAME_RECORD(ourType, systemType)                                                     \
  static_assert(                                                                                    \
      sizeof(ours::ourType) == sizeof(systemType) && alignof(ours::ourType) == alignof(systemType), \
      #ourType " has the system's size and alignment");
#define TOJPEG_SAME_FIELD(ourType, systemType, field)                            \
  static_assert(offsetof(ours::ourType, field) == offsetof(systemType, field) && \
                    sizeof(ours::ourType::field) == sizeof(systemType::field),   \
                #ourType "::" #field " has the system's offset and size");

TOJPEG_SAME_RECORD(GUID, ::GUID)
TOJPEG_SAME_FIELD(GUID, ::GUID, Data1)
TOJPEG_SAME_FIELD(GUID, ::GUID, Data2)
TOJPEG_SAME_FIELD(GUID, ::GUID, Data3)
TOJPEG_SAME_FIELD(GUID, ::GUID, Data4)

TOJPEG_SAME_RECORD(OSVERSIONINFOA, ::OSVERSIONINFOA)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, dwOSVersionInfoSize)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, dwMajorVersion)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, dwMinorVersion)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, dwBuildNumber)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, dwPlatformId)
TOJPEG_SAME_FIELD(OSVERSIONINFOA, ::OSVERSIONINFOA, szCSDVersion)

TOJPEG_SAME_RECORD(GdiplusStartupInput, Gdiplus::GdiplusStartupInput)
TOJPEG_SAME_FIELD(GdiplusStartupInput, Gdiplus::GdiplusStartupInput, GdiplusVersion)
TOJPEG_SAME_FIELD(GdiplusStartupInput, Gdiplus::GdiplusStartupInput, DebugEventCallback)
TOJPEG_SAME_FIELD(GdiplusStartupInput, Gdiplus::GdiplusStartupInput, SuppressBackgroundThread)
TOJPEG_SAME_FIELD(GdiplusStartupInput, Gdiplus::GdiplusStartupInput, SuppressExternalCodecs)

TOJPEG_SAME_RECORD(GdiplusStartupOutput, Gdiplus::GdiplusStartupOutput)
TOJPEG_SAME_FIELD(GdiplusStartupOutput, Gdiplus::GdiplusStartupOutput, NotificationHook)
TOJPEG_SAME_FIELD(GdiplusStartupOutput, Gdiplus::GdiplusStartupOutput, NotificationUnhook)

TOJPEG_SAME_RECORD(ImageCodecInfo, Gdiplus::ImageCodecInfo)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, Clsid)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, FormatID)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, CodecName)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, DllName)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, FormatDescription)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, FilenameExtension)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, MimeType)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, Flags)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, Version)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, SigCount)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, SigSize)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, SigPattern)
TOJPEG_SAME_FIELD(ImageCodecInfo, Gdiplus::ImageCodecInfo, SigMask)

TOJPEG_SAME_RECORD(EncoderParameter, Gdiplus::EncoderParameter)
TOJPEG_SAME_FIELD(EncoderParameter, Gdiplus::EncoderParameter, Guid)
TOJPEG_SAME_FIELD(EncoderParameter, Gdiplus::EncoderParameter, NumberOfValues)
TOJPEG_SAME_FIELD(EncoderParameter, Gdiplus::EncoderParameter, Type)
TOJPEG_SAME_FIELD(EncoderParameter, Gdiplus::EncoderParameter, Value)
TOJPEG_SAME_RECORD(EncoderParameters, Gdiplus::EncoderParameters)
TOJPEG_SAME_FIELD(EncoderParameters, Gdiplus::EncoderParameters, Count)
TOJPEG_SAME_FIELD(EncoderParameters, Gdiplus::EncoderParameters, Parameter)

// The imaging library's status codes, which the program compares with what the library returns.
#define TOJPEG_SAME_STATUS(name)                                                 \
  static_assert(static_cast<int>(ours::name) == static_cast<int>(Gdiplus::name), \
                #name " has the system's value");
TOJPEG_SAME_STATUS(Ok)
TOJPEG_SAME_STATUS(GenericError)
TOJPEG_SAME_STATUS(InvalidParameter)
TOJPEG_SAME_STATUS(OutOfMemory)
TOJPEG_SAME_STATUS(ObjectBusy)
TOJPEG_SAME_STATUS(InsufficientBuffer)
TOJPEG_SAME_STATUS(NotImplemented)
TOJPEG_SAME_STATUS(Win32Error)
TOJPEG_SAME_STATUS(WrongState)
TOJPEG_SAME_STATUS(Aborted)
TOJPEG_SAME_STATUS(FileNotFound)
TOJPEG_SAME_STATUS(ValueOverflow)
TOJPEG_SAME_STATUS(AccessDenied)
TOJPEG_SAME_STATUS(UnknownImageFormat)
TOJPEG_SAME_STATUS(FontFamilyNotFound)
TOJPEG_SAME_STATUS(FontStyleNotFound)
TOJPEG_SAME_STATUS(NotTrueTypeFont)
TOJPEG_SAME_STATUS(UnsupportedGdiplusVersion)
TOJPEG_SAME_STATUS(GdiplusNotInitialized)
TOJPEG_SAME_STATUS(PropertyNotFound)
TOJPEG_SAME_STATUS(PropertyNotSupported)
