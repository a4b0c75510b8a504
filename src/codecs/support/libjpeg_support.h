// What every libjpeg session here shares: a silent error manager, output to a file descriptor, and the
// markers that carry a picture's metadata.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>

// libjpeg's headers need <cstdio> before them.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "codec.h"

namespace codecs {

// Errors jump back to the caller's setjmp on `jump`; nothing is ever printed.
struct LibjpegErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// Makes `errors` the error manager that libjpeg uses for `info`. Warnings go to `emitMessage`; by default
// they are ignored.
void InstallLibjpegErrors(j_common_ptr info, LibjpegErrors& errors,
                          void (*emitMessage)(j_common_ptr, int) = nullptr);

// libjpeg's output written straight to a file descriptor through a buffer of its own. `failed` tells a
// write error apart from the library's own.
struct FdDestination {
  static constexpr size_t kBufferSize = 64 * 1024;

  jpeg_destination_mgr base;
  int fd;
  bool failed;
  JOCTET buffer[kBufferSize];
};

// Writes all `length` bytes to `fd`, retrying short writes; false on a write error.
bool WriteAll(int fd, const uint8_t* data, size_t length);

// Points `compress` at `destination`, which writes to `fd`.
void AttachFdDestination(j_compress_ptr compress, FdDestination& destination, int fd);

// Writes the EXIF block (APP1) and the ICC profile (APP2, in numbered pieces) of `metadata`, leaving out a
// block too large for its markers. Call it between jpeg_start_compress (or jpeg_write_coefficients) and the
// first image data, under the caller's setjmp.
void WriteMetadataMarkers(j_compress_ptr compress, const Metadata& metadata);

}  // namespace codecs
