// The one symbol a decoder module exports: the open of the decoder linked into it, which the build names
// with TOJPEG_MODULE_FORMAT. The program may carry its own copy of the C++ runtime, so no exception leaves
// the module: every call into it is fenced here (GuardedDecode).
#include "decoder_module.h"
#include "decoders.h"
#include "guarded.h"
#include "module_file.h"
#include "threads.h"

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
    return GuardedDecode([&] { return inner_->ReadRows(rows, rowCount); });
  }
  bool ProvidesYcbcr420() const override { return inner_->ProvidesYcbcr420(); }
  CodecError ReadYcbcr420(const Ycbcr420Band& band, uint32_t rowCount) override {
    return GuardedDecode([&] { return inner_->ReadYcbcr420(band, rowCount); });
  }
  CodecError WriteJpegDirectly(int fd, const JpegSettings& settings) override {
    return GuardedDecode([&] { return inner_->WriteJpegDirectly(fd, settings); });
  }

 private:
  std::unique_ptr<ImageDecoder> inner_;
};

// The program lends its thread budget with every open; the module's threads come from it from then on.
CodecError FencedOpen(const Source& source, const DecoderOptions& options,
                      std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  return GuardedDecode([&] {
    if (options.threads != nullptr) ShareProcessThreads(*options.threads);
    std::unique_ptr<ImageDecoder> inner;
    CodecError error = TOJPEG_MODULE_FUNCTION(Open, TOJPEG_MODULE_FORMAT)(source, options, inner);
    if (error == CodecError::kNone) decoder = std::make_unique<FencedDecoder>(std::move(inner));
    return error;
  });
}

}  // namespace

}  // namespace codecs

// The module's seal, mapped with its code: the mark the build finds it by, then the hash it writes there once
// the module is linked (module_file.h).
extern "C" __attribute__((used, visibility("hidden")))
const volatile uint8_t kTojpegModuleSeal[codecs::kModuleSealBytes] = {'t', 'o', 'j', 'p', 'e', 'g', ' ', 'm',
                                                                      'o', 'd', 'u', 'l', 'e', ' ', 's', '1'};

extern "C" __attribute__((visibility("default"))) const codecs::DecoderModule* TojpegDecoderModule() {
  static const codecs::DecoderModule module{TOJPEG_DECODER_CONTRACT, TOJPEG_MODULE_NAME, codecs::FencedOpen};
  return &module;
}
