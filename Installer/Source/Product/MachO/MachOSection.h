// The component section of Mach-O files: our components built for Apple systems carry their component
// description in section "KESTRUNECOMPONENT" of segment "__TEXT" (Mach-O names hold 16 characters, so
// the file stores "KESTRUNECOMPONEN"). Thin and universal (fat) files of 32 or 64 bits in either byte
// order are read; every offset, size and count is checked against the file (and against the chosen
// architecture of a universal file) before it is used.
//
// Thread safety: no state of its own; one input per thread.
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Product/BinaryInput/BinaryInput.h"

namespace Kestrune::Installer::Version {

constexpr char MachOComponentSegment[] = "__TEXT";
constexpr char MachOComponentSection[] = "KESTRUNECOMPONENT";

struct MachOSectionPlace {
  std::uint64_t offset = 0;  // from the start of the file (a universal file's architecture offset included)
  std::uint32_t size = 0;    // the low 32 bits of a 64-bit section size
};

// Finds the section of that segment (names compared over at most 16 characters). The architecture of a
// universal file is the last one of CPU type x86 (7), else the first. False when the file is no Mach-O
// file (with *problem empty) or the section cannot be found or read; *problem is then the one-line
// message, ending in a line feed, that says why.
bool FindMachOSection(BinaryInput& input, const char* segment, const char* section, MachOSectionPlace* place,
                      std::string* problem);

// Appends the component section's bytes, without trailing NUL bytes, to *text.
bool ReadMachOComponentText(BinaryInput& input, std::string* text, std::string* problem);

}  // namespace Kestrune::Installer::Version
