// A decoder module's file as the program checks it before letting the loader map it: an ELF shared object of
// the program's own machine, every part its headers name inside the file, and its seal, which the build
// writes into the module after linking it, matching what the loader maps. A module cut short (an interrupted
// copy or install) or damaged anywhere it is mapped is so refused, rather than mapped to fault once touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace codecs {

// What a module holds where its seal goes until the build writes it: this mark, then eight bytes of hash.
inline constexpr uint8_t kModuleSealMark[16] = {'t', 'o', 'j', 'p', 'e', 'g', ' ', 'm',
                                                'o', 'd', 'u', 'l', 'e', ' ', 's', '1'};
inline constexpr size_t kModuleSealBytes = sizeof kModuleSealMark + 8;

// The largest module file read; none comes near it.
inline constexpr uint64_t kMostModuleBytes = uint64_t{64} << 20;

// The hash a module's seal holds, of the parts of `image` the loader maps, with the seal's hash itself taken
// as zeros; false when `image` is no whole ELF shared object for `machine` with one seal in its mapped parts.
bool ModuleSealHash(std::span<const uint8_t> image, uint16_t machine, uint64_t& hash, size_t& hashAt);

// True when `image` is a whole, sealed module for `machine` whose seal holds its hash.
bool ModuleImageIsSound(std::span<const uint8_t> image, uint16_t machine);

// Writes the seal's hash into `image`; false when it is no module that has a place for one.
bool SealModuleImage(std::vector<uint8_t>& image, uint16_t machine);

// The machine `image`'s ELF header names, or 0.
uint16_t ElfMachine(std::span<const uint8_t> image);

}  // namespace codecs
