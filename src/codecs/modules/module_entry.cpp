// The one symbol a decoder module exports: the open of the decoder linked into it, which the build
// names with TOJPEG_MODULE_FORMAT. The program may carry its own copy of the C++ runtime, so no exception
// leaves the module: every call into it is fenced here and a throw becomes kOutOfMemory.
#include <new>

#include "decoder_module.h"
#include "decoders.h"

#define TOJPEG_JOIN_NAMES(a, b) a##b
#define TOJPEG_MODULE_FUNCTION(prefix, format) TOJPEG_JOIN_NAMES(prefix, format)

namespace codecs {

namespace {

// The module's decoder behind a wall that nothing is thrown over.
class FencedDecoder final : public ImageDecoder {
 public:
  explicit FencedDecoder(std::unique_ptr<ImageDecoder> inner) : inner_(std::move(inner)) {
    info_ = inner_->info();
    metadata_ = inner_->metadata();
  }
  CodecError ReadRows(uint8_t* rows, uint32_t rowCount) override {
    try {
      return inner_->ReadRows(rows, rowCount);
    } catch (...) {
      return CodecError::kOutOfMemory;
    }
  }
  bool ProvidesYcbcr420() const override { return inner_->ProvidesYcbcr420(); }
  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override {
    try {
      return inner_->ReadYcbcr420(band, rowCount);
    } catch (...) {
      return CodecError::kOutOfMemory;
    }
  }
  CodecError WriteJpegDirectly(int fd, const JpegSettings& settings) override {
    try {
      return inner_->WriteJpegDirectly(fd, settings);
    } catch (...) {
      return CodecError::kOutOfMemory;
    }
  }

 private:
  std::unique_ptr<ImageDecoder> inner_;
};

CodecError FencedOpen(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  try {
    std::unique_ptr<ImageDecoder> inner;
    CodecError error = TOJPEG_MODULE_FUNCTION(Open, TOJPEG_MODULE_FORMAT)(source, inner);
    if (error == CodecError::kNone) decoder = std::make_unique<FencedDecoder>(std::move(inner));
    return error;
  } catch (...) {
    return CodecError::kOutOfMemory;
  }
}

}  // namespace

}  // namespace codecs

extern "C" __attribute__((visibility("default"))) const codecs::DecoderModule* TojpegDecoderModule() {
  static const codecs::DecoderModule module{TOJPEG_DECODER_CONTRACT, TOJPEG_MODULE_NAME, codecs::FencedOpen};
  return &module;
}
