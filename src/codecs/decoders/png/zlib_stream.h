// zlib's inflater with its one release path: the judge of an ancillary chunk's stream, and of the image
// data's beside ISA-L.
#pragma once

#include <zlib.h>

namespace codecs::png {

// zlib's inflater, with its one release path.
class ZlibStream {
 public:
  ZlibStream() = default;
  ~ZlibStream() {
    if (open_) inflateEnd(&stream_);
  }
  ZlibStream(const ZlibStream&) = delete;
  ZlibStream& operator=(const ZlibStream&) = delete;
  bool Open() {
    if (!open_) open_ = inflateInit(&stream_) == Z_OK;
    return open_;
  }
  void Close() {
    if (open_) inflateEnd(&stream_);
    open_ = false;
  }
  bool open() const { return open_; }
  z_stream& operator*() { return stream_; }
  z_stream* operator->() { return &stream_; }

 private:
  z_stream stream_{};
  bool open_ = false;
};

}  // namespace codecs::png
