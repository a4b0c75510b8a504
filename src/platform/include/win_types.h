// Basic platform types and constants shared by every facility header.
#pragma once

#include <cstddef>
#include <cstdint>

// The system's calling convention: its own on 32-bit Windows; other targets have only one.
#if defined(_WIN32) && !defined(_WIN64)
#define WINAPI __stdcall
#else
#define WINAPI
#endif

extern "C" {

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef char CHAR;
typedef char16_t WCHAR;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef uint32_t UINT32;
typedef int32_t INT;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t UINT_PTR;
typedef size_t SIZE_T;
typedef int32_t HRESULT;
typedef void* LPVOID;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* LPCCH;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* LPCWCH;
typedef BOOL* LPBOOL;
typedef DWORD COLORREF;

typedef struct HWND__* HWND;
typedef struct HDC__* HDC;
typedef void* HGLOBAL;

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
typedef GUID CLSID;

}  // extern "C"

static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");
static_assert(sizeof(WCHAR) == 2, "WCHAR is one UTF-16 code unit");

#define TRUE 1
#define FALSE 0

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
