// Process, thread-local storage, memory, COM and window services.
#pragma once

#include "win_types.h"

extern "C" {

typedef struct _OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *LPOSVERSIONINFOA;

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) noexcept;
int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) noexcept;
LPWSTR WINAPI GetCommandLineW(void) noexcept;
[[noreturn]] void WINAPI ExitProcess(UINT uExitCode) noexcept;

DWORD WINAPI TlsAlloc(void) noexcept;
BOOL WINAPI TlsSetValue(DWORD dwTlsIndex, LPVOID lpTlsValue) noexcept;
LPVOID WINAPI TlsGetValue(DWORD dwTlsIndex) noexcept;
BOOL WINAPI TlsFree(DWORD dwTlsIndex) noexcept;

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) noexcept;
// Returns null on success and the handle itself when it could not be freed.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) noexcept;

HRESULT WINAPI CoInitialize(LPVOID pvReserved) noexcept;
void WINAPI CoUninitialize(void) noexcept;
HRESULT WINAPI CoCreateGuid(GUID* pguid) noexcept;

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) noexcept;

}  // extern "C"

static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2

#define MB_OK 0x00000000u
#define MB_TASKMODAL 0x00002000u
#define MB_SETFOREGROUND 0x00010000u
#define IDOK 1

#define TLS_OUT_OF_INDEXES ((DWORD)0xFFFFFFFF)

#define GMEM_FIXED 0x0000u
#define GMEM_ZEROINIT 0x0040u
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
