#include "module_file.h"

#include <elf.h>
#include <link.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace codecs {

namespace {

constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kNativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

bool Inside(std::span<const uint8_t> image, uint64_t offset, uint64_t length) {
  return offset <= image.size() && length <= image.size() - offset;
}

struct Range {
  uint64_t offset, length;
};

// The file ranges the loader maps from `image`, in order; false unless `image` is an ELF shared object of
// this word size and byte order for `machine` whose program and section headers, and every part they name,
// lie inside it.
bool MappedRanges(std::span<const uint8_t> image, uint16_t machine, std::vector<Range>& ranges) {
  ElfW(Ehdr) header;
  if (image.size() < sizeof header) return false;
  std::memcpy(&header, image.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kNativeClass ||
      header.e_ident[EI_DATA] != kNativeData || header.e_ident[EI_VERSION] != EV_CURRENT ||
      header.e_type != ET_DYN || header.e_machine != machine || header.e_phentsize != sizeof(ElfW(Phdr)) ||
      header.e_phnum == 0 || !Inside(image, header.e_phoff, uint64_t{header.e_phnum} * sizeof(ElfW(Phdr)))) {
    return false;
  }
  if (header.e_shnum != 0 &&
      (header.e_shentsize != sizeof(ElfW(Shdr)) ||
       !Inside(image, header.e_shoff, uint64_t{header.e_shnum} * sizeof(ElfW(Shdr))))) {
    return false;
  }
  ranges.clear();
  for (size_t i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment;
    std::memcpy(&segment, image.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (!Inside(image, segment.p_offset, segment.p_filesz)) return false;
    if (segment.p_type != PT_LOAD) continue;
    if (segment.p_filesz > segment.p_memsz) return false;
    ranges.push_back({segment.p_offset, segment.p_filesz});
  }
  return !ranges.empty();
}

// Eight bytes at a time, each mixed in by a rotation and an odd multiplier: not a defence against anyone
// who may write the module, who could write anything, but a sure sign of bytes lost or changed. Taken as
// zeros: the seal's own hash, and the ELF header's fields that place the section headers, which the loader
// never reads and stripping, as packaging does, rewrites.
uint64_t Hash(std::span<const uint8_t> image, const std::vector<Range>& ranges, size_t hashAt) {
  const Range unsealed[] = {{hashAt, 8},
                            {offsetof(ElfW(Ehdr), e_shoff), sizeof(ElfW(Ehdr)::e_shoff)},
                            {offsetof(ElfW(Ehdr), e_shnum), sizeof(ElfW(Ehdr)::e_shnum)},
                            {offsetof(ElfW(Ehdr), e_shstrndx), sizeof(ElfW(Ehdr)::e_shstrndx)}};
  uint64_t hash = 0x9E3779B97F4A7C15ull;
  for (const Range& range : ranges) {
    hash = std::rotl(hash ^ range.length, 29) * 0xBF58476D1CE4E5B9ull;
    for (uint64_t at = range.offset; at < range.offset + range.length; at += 8) {
      uint8_t bytes[8] = {};
      std::memcpy(bytes, image.data() + at, size_t(std::min<uint64_t>(8, range.offset + range.length - at)));
      for (const Range& zeros : unsealed) {
        for (uint64_t i = 0; i < 8; ++i) {
          if (at + i >= zeros.offset && at + i < zeros.offset + zeros.length) bytes[i] = 0;
        }
      }
      uint64_t word;
      std::memcpy(&word, bytes, 8);
      hash = std::rotl(hash ^ word, 29) * 0xBF58476D1CE4E5B9ull;
    }
  }
  return hash ^ (hash >> 31);
}

}  // namespace

uint16_t ElfMachine(std::span<const uint8_t> image) {
  ElfW(Ehdr) header;
  if (image.size() < sizeof header) return 0;
  std::memcpy(&header, image.data(), sizeof header);
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 ? header.e_machine : 0;
}

bool ModuleSealHash(std::span<const uint8_t> image, uint16_t machine, uint64_t& hash, size_t& hashAt) {
  std::vector<Range> ranges;
  if (!MappedRanges(image, machine, ranges)) return false;
  size_t found = 0;
  for (const Range& range : ranges) {
    auto begin = image.begin() + std::ptrdiff_t(range.offset), end = begin + std::ptrdiff_t(range.length);
    for (auto at = std::search(begin, end, std::begin(kModuleSealMark), std::end(kModuleSealMark)); at != end;
         at = std::search(at + 1, end, std::begin(kModuleSealMark), std::end(kModuleSealMark))) {
      if (end - at < std::ptrdiff_t(kModuleSealBytes)) return false;
      hashAt = size_t(at - image.begin()) + sizeof kModuleSealMark;
      ++found;
    }
  }
  if (found != 1) return false;
  hash = Hash(image, ranges, hashAt);
  return true;
}

bool ModuleImageIsSound(std::span<const uint8_t> image, uint16_t machine) {
  uint64_t hash = 0;
  size_t hashAt = 0;
  if (!ModuleSealHash(image, machine, hash, hashAt)) return false;
  uint64_t stored;
  std::memcpy(&stored, image.data() + hashAt, sizeof stored);
  return stored == hash;
}

bool SealModuleImage(std::vector<uint8_t>& image, uint16_t machine) {
  uint64_t hash = 0;
  size_t hashAt = 0;
  if (!ModuleSealHash(image, machine, hash, hashAt)) return false;
  std::memcpy(image.data() + hashAt, &hash, sizeof hash);
  return true;
}

}  // namespace codecs
