// The error manager, descriptor output and metadata markers shared by the JPEG decoder and encoders.
#include "libjpeg_support.h"

#include <unistd.h>

#include <cerrno>

#include "exif.h"

namespace codecs {

namespace {

// A marker's length field counts itself, so a marker carries at most 65533 bytes.
constexpr size_t kMaxMarkerData = 65533;
constexpr size_t kMaxExifData = kMaxMarkerData - sizeof kExifMarkerPrefix;
// The ICC markers number their pieces in one byte; each piece holds 65533 less the 14-byte header.
constexpr size_t kMaxIccData = 255 * (kMaxMarkerData - 14);

[[noreturn]] void ErrorExit(j_common_ptr info) {
  longjmp(reinterpret_cast<LibjpegErrors*>(info->err)->jump, 1);
}
void IgnoreMessage(j_common_ptr, int) {}
void OutputNothing(j_common_ptr) {}

FdDestination& DestinationOf(j_compress_ptr compress) {
  return *reinterpret_cast<FdDestination*>(compress->dest);
}

void Flush(j_compress_ptr compress, size_t length) {
  FdDestination& destination = DestinationOf(compress);
  if (!WriteAll(destination.fd, destination.buffer, length)) {
    destination.failed = true;
    compress->err->error_exit(reinterpret_cast<j_common_ptr>(compress));
  }
}

void InitDestination(j_compress_ptr compress) {
  FdDestination& destination = DestinationOf(compress);
  destination.base.next_output_byte = destination.buffer;
  destination.base.free_in_buffer = FdDestination::kBufferSize;
}

boolean EmptyOutputBuffer(j_compress_ptr compress) {
  Flush(compress, FdDestination::kBufferSize);
  InitDestination(compress);
  return TRUE;
}

void TermDestination(j_compress_ptr compress) {
  Flush(compress, FdDestination::kBufferSize - DestinationOf(compress).base.free_in_buffer);
}

}  // namespace

bool WriteAll(int fd, const uint8_t* data, size_t length) {
  while (length > 0) {
    ssize_t written = write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

void InstallLibjpegErrors(j_common_ptr info, LibjpegErrors& errors, void (*emitMessage)(j_common_ptr, int)) {
  info->err = jpeg_std_error(&errors.base);
  errors.base.error_exit = ErrorExit;
  errors.base.emit_message = emitMessage != nullptr ? emitMessage : IgnoreMessage;
  errors.base.output_message = OutputNothing;
}

void AttachFdDestination(j_compress_ptr compress, FdDestination& destination, int fd) {
  destination.base.init_destination = InitDestination;
  destination.base.empty_output_buffer = EmptyOutputBuffer;
  destination.base.term_destination = TermDestination;
  destination.fd = fd;
  destination.failed = false;
  compress->dest = &destination.base;
}

void WriteMetadataMarkers(j_compress_ptr compress, const Metadata& metadata) {
  // EXIF cannot be split over markers, so a block too big for one is dropped; it is written a byte at a time
  // after its prefix, so nothing needs to be joined in memory first.
  if (!metadata.exif.empty() && metadata.exif.size() <= kMaxExifData) {
    jpeg_write_m_header(compress, JPEG_APP0 + 1,
                        static_cast<unsigned>(sizeof kExifMarkerPrefix + metadata.exif.size()));
    for (uint8_t byte : kExifMarkerPrefix) jpeg_write_m_byte(compress, byte);
    for (uint8_t byte : metadata.exif) jpeg_write_m_byte(compress, byte);
  }
  if (!metadata.icc.empty() && metadata.icc.size() <= kMaxIccData) {
    jpeg_write_icc_profile(compress, metadata.icc.data(), static_cast<unsigned>(metadata.icc.size()));
  }
}

}  // namespace codecs
