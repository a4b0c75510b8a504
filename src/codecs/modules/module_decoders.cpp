// The module decoders as the program reaches them: each is a module of its own, installed beside the
// executable and loaded the first time its format's sniff claims a file, so a run that converts a PNG never
// maps the video codecs that HEIF needs, and one that converts a JPEG never binds ISA-L.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "decoder_module.h"
#include "decoders.h"
#include "guarded.h"
#include "threads.h"

namespace codecs {

namespace {

// A module found relative to the executable only: beside it in the build tree, or where the installed
// layout puts it. Neither the working directory nor the environment can point elsewhere.
constexpr const char* kModuleDirectories[] = {TOJPEG_BUILD_MODULE_DIR, TOJPEG_INSTALLED_MODULE_DIR};

struct Module {
  const char* file;
  std::once_flag once;
  const DecoderModule* loaded = nullptr;  // null when the module is missing or from another build
};

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string directory(path, static_cast<size_t>(length));
  return directory.substr(0, directory.rfind('/') + 1);
}

// The module stays loaded for the life of the process: its decoders' code must outlive them.
const DecoderModule* Find(const char* file) {
  std::string base = ExecutableDirectory();
  if (base.empty()) return nullptr;
  for (const char* directory : kModuleDirectories) {
    std::string path = base + directory + "/" + file;
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto function = reinterpret_cast<DecoderModuleFunction>(dlsym(handle, kDecoderModuleSymbol));
    const DecoderModule* module = function != nullptr ? function() : nullptr;
    if (module != nullptr && std::strcmp(module->contract, TOJPEG_DECODER_CONTRACT) == 0) return module;
    dlclose(handle);
  }
  return nullptr;
}

// Without its module a file the format's sniff claimed is refused as a format this installation cannot
// read, rather than handed to another decoder. The module's copy of the codecs is lent the program's thread
// budget, so that its decoder's threads and the encoder's come from one.
CodecError OpenThrough(Module& module, const Source& source, const DecoderOptions& options,
                       std::unique_ptr<ImageDecoder>& decoder) {
  decoder.reset();
  std::call_once(module.once, [&module] {
    module.loaded = Guarded<const DecoderModule*>(nullptr, nullptr, [&] { return Find(module.file); });
  });
  if (module.loaded == nullptr) return CodecError::kUnsupported;
  DecoderOptions lent = options;
  lent.threads = &ProcessThreads();
  return module.loaded->open(source, lent, decoder);
}

}  // namespace

#define TOJPEG_MODULE_OPEN(Name, name)                                       \
  CodecError Open##Name(const Source& source, const DecoderOptions& options, \
                        std::unique_ptr<ImageDecoder>& decoder) {            \
    static Module module{#name ".so", {}, nullptr};                          \
    return OpenThrough(module, source, options, decoder);                    \
  }
TOJPEG_MODULE_DECODERS(TOJPEG_MODULE_OPEN)
#undef TOJPEG_MODULE_OPEN

}  // namespace codecs
