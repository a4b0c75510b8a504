// The module decoders as the program reaches them: each is a module of its own, installed beside the
// executable and loaded the first time a file's first bytes look like its format, so a run that converts
// a PNG never maps the video codecs that HEIF needs, and one that converts a JPEG never binds ISA-L.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "decoder_module.h"
#include "decoders.h"

namespace codecs {

namespace {

// A module found relative to the executable only: beside it in the build tree, or where the installed
// layout puts it. Neither the working directory nor the environment can point elsewhere.
constexpr const char* kModuleDirectories[] = {TOJPEG_BUILD_MODULE_DIR, TOJPEG_INSTALLED_MODULE_DIR};

struct Module {
  const char* file;
  std::once_flag once;
  const DecoderEntry* entry = nullptr;  // null when the module is missing or from another build
};

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string directory(path, static_cast<size_t>(length));
  return directory.substr(0, directory.rfind('/') + 1);
}

// The module stays loaded for the life of the process: its decoders' code must outlive them.
const DecoderEntry* Find(const char* file) {
  std::string base = ExecutableDirectory();
  if (base.empty()) return nullptr;
  for (const char* directory : kModuleDirectories) {
    std::string path = base + directory + "/" + file;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto function = reinterpret_cast<DecoderModuleFunction>(dlsym(handle, kDecoderModuleSymbol));
    const DecoderModule* module = function != nullptr ? function() : nullptr;
    if (module != nullptr && std::strcmp(module->contract, TOJPEG_DECODER_CONTRACT) == 0)
      return &module->entry;
    dlclose(handle);
  }
  return nullptr;
}

const DecoderEntry* Load(Module& module) {
  std::call_once(module.once, [&module] {
    try {
      module.entry = Find(module.file);
    } catch (const std::bad_alloc&) {
      module.entry = nullptr;
    }
  });
  return module.entry;
}

// `looksLike` is the signature's first bytes alone, enough to decide whether loading is worth it; the
// module's own sniff decides. Without the module a matching file is claimed, so that it is refused as a
// format this installation cannot read rather than handed to another decoder.
bool SniffThrough(Module& module, bool looksLike, std::span<const uint8_t> head) {
  if (!looksLike) return false;
  const DecoderEntry* entry = Load(module);
  return entry == nullptr || entry->sniff(head);
}

CodecError OpenThrough(Module& module, const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  const DecoderEntry* entry = Load(module);
  return entry != nullptr ? entry->open(source, decoder) : CodecError::kUnsupported;
}

Module& HeifModule() {
  static Module module{"heif.so", {}, nullptr};
  return module;
}
Module& PngModule() {
  static Module module{"png.so", {}, nullptr};
  return module;
}
Module& TiffModule() {
  static Module module{"tiff.so", {}, nullptr};
  return module;
}
Module& WebpModule() {
  static Module module{"webp.so", {}, nullptr};
  return module;
}

bool StartsWith(std::span<const uint8_t> head, size_t at, const char* text) {
  size_t length = std::strlen(text);
  return head.size() >= at + length && std::memcmp(head.data() + at, text, length) == 0;
}

}  // namespace

bool SniffHeif(std::span<const uint8_t> head) {
  return SniffThrough(HeifModule(), StartsWith(head, 4, "ftyp"), head);
}
CodecError OpenHeif(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  return OpenThrough(HeifModule(), source, decoder);
}

bool SniffPng(std::span<const uint8_t> head) {
  return SniffThrough(PngModule(), StartsWith(head, 0, "\x89PNG"), head);
}
CodecError OpenPng(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  return OpenThrough(PngModule(), source, decoder);
}

bool SniffTiff(std::span<const uint8_t> head) {
  return SniffThrough(TiffModule(), StartsWith(head, 0, "II") || StartsWith(head, 0, "MM"), head);
}
CodecError OpenTiff(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  return OpenThrough(TiffModule(), source, decoder);
}

bool SniffWebp(std::span<const uint8_t> head) {
  return SniffThrough(WebpModule(), StartsWith(head, 0, "RIFF"), head);
}
CodecError OpenWebp(const Source& source, std::unique_ptr<ImageDecoder>& decoder) {
  return OpenThrough(WebpModule(), source, decoder);
}

}  // namespace codecs
