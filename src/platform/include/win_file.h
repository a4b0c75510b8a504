// File services: what the system knows of a file by its name.
#pragma once

#include "win_types.h"

extern "C" {

// The attributes of the file or folder `lpFileName` names, or INVALID_FILE_ATTRIBUTES when it names none.
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) noexcept;

}  // extern "C"

#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
