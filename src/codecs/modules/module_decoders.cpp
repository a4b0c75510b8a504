// The module decoders as the program reaches them: each is a module of its own, installed beside the
// executable and loaded the first time its format's sniff claims a file, so a run that converts a PNG never
// maps the video codecs that HEIF needs, and one that converts a JPEG never binds ISA-L.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "decoder_module.h"
#include "decoders.h"
#include "guarded.h"
#include "module_file.h"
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
  // The module file's descriptor, open while the module is mapped: the loader knows the module by the name
  // /proc/self/fd/N, which must stay its own, or a later module read through the same number would be
  // taken for it.
  int descriptor = -1;
};

std::string ExecutableDirectory() {
  char path[4096];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  std::string directory(path, static_cast<size_t>(length));
  return directory.substr(0, directory.rfind('/') + 1);
}

// An open file, closed with its holder.
struct OpenFile {
  explicit OpenFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd;
};

// The whole of a regular file of at most kMostModuleBytes; false when it cannot be had.
bool ReadWhole(int fd, std::vector<uint8_t>& bytes) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || uint64_t(status.st_size) > kMostModuleBytes)
    return false;
  bytes.resize(size_t(status.st_size));
  for (size_t done = 0; done < bytes.size();) {
    ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// The machine the program itself was built for, from its own ELF header.
uint16_t OwnMachine() {
  OpenFile self("/proc/self/exe");
  uint8_t header[64] = {};
  if (self.fd < 0 || pread(self.fd, header, sizeof header, 0) != ssize_t(sizeof header)) return 0;
  return ElfMachine(header);
}

// The module stays loaded for the life of the process: its decoders' code must outlive them. A module file
// is read and checked whole first (module_file.h), and the loader maps that same file, through the
// descriptor it was read from, which then stays open in `descriptor`.
const DecoderModule* Find(const char* file, int& descriptor) {
  std::string base = ExecutableDirectory();
  if (base.empty()) return nullptr;
  const uint16_t machine = OwnMachine();
  for (const char* directory : kModuleDirectories) {
    OpenFile candidate(base + directory + "/" + file);
    std::vector<uint8_t> image;
    if (candidate.fd < 0 || !ReadWhole(candidate.fd, image) || !ModuleImageIsSound(image, machine)) continue;
    std::string path = "/proc/self/fd/" + std::to_string(candidate.fd);
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) continue;
    auto function = reinterpret_cast<DecoderModuleFunction>(dlsym(handle, kDecoderModuleSymbol));
    const DecoderModule* module = function != nullptr ? function() : nullptr;
    if (module != nullptr && std::strcmp(module->contract, TOJPEG_DECODER_CONTRACT) == 0) {
      descriptor = candidate.fd;
      candidate.fd = -1;
      return module;
    }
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
    module.loaded =
        Guarded<const DecoderModule*>(nullptr, nullptr, [&] { return Find(module.file, module.descriptor); });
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
    static Module module{#name ".so", {}, nullptr, -1};                      \
    return OpenThrough(module, source, options, decoder);                    \
  }
TOJPEG_MODULE_DECODERS(TOJPEG_MODULE_OPEN)
#undef TOJPEG_MODULE_OPEN

}  // namespace codecs
