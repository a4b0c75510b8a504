// `seal_module MODULE...`: writes each decoder module's seal (module_file.h) once it is linked, so that the
// program can tell the module as built from one cut short or damaged. Run by the build, never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "module_file.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t hash = 0;
    size_t hashAt = 0;
    if (!in || !codecs::ModuleSealHash(image, codecs::ElfMachine(image), hash, hashAt)) {
      std::fprintf(stderr, "seal_module: %s is no decoder module with a place for its seal\n", argv[i]);
      return 1;
    }
    int fd = open(argv[i], O_WRONLY | O_CLOEXEC);
    bool written = fd >= 0 && pwrite(fd, &hash, sizeof hash, off_t(hashAt)) == ssize_t(sizeof hash);
    if (fd >= 0 && close(fd) != 0) written = false;
    if (!written) {
      std::perror(argv[i]);
      return 1;
    }
  }
  return 0;
}
