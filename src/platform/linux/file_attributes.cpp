// What the system knows of a file by its name, found by the path rules: case matters only where names clash.
#include <sys/stat.h>

#include <string>

#include "boundary.h"
#include "files.h"
#include "platform.h"
#include "text.h"

extern "C" {

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) noexcept {
  if (lpFileName == nullptr) return INVALID_FILE_ATTRIBUTES;
  return platform::Guarded(INVALID_FILE_ATTRIBUTES, INVALID_FILE_ATTRIBUTES, [=]() -> DWORD {
    std::string found;
    if (platform::FindExistingPath(platform::WideToBytes(lpFileName), found) != 0)
      return INVALID_FILE_ATTRIBUTES;
    struct stat status {};
    if (lstat(found.c_str(), &status) != 0) return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = 0;
    // A link is itself the entry, as a reparse point is; it is a folder when what it reaches is one.
    if (S_ISLNK(status.st_mode)) {
      attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
      if (stat(found.c_str(), &status) != 0) return attributes;  // it reaches nothing
    }
    // Read-only is the file's own mark, whoever asks: no one may write it.
    if (S_ISDIR(status.st_mode))
      attributes |= FILE_ATTRIBUTE_DIRECTORY;
    else if ((status.st_mode & 0222) == 0)
      attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  });
}

}  // extern "C"
