// Text services: code page conversions and character case.
#pragma once

#include "win_types.h"

extern "C" {

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar,
                               LPBOOL lpUsedDefaultChar) noexcept;
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) noexcept;
DWORD WINAPI CharLowerBuffW(LPWSTR lpsz, DWORD cchLength) noexcept;
DWORD WINAPI CharUpperBuffA(LPSTR lpsz, DWORD cchLength) noexcept;
int WINAPI lstrlenW(LPCWSTR lpString) noexcept;

}  // extern "C"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
