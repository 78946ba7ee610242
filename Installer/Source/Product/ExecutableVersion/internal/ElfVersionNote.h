// The version resource of our own Linux executables: an ELF note written by the build (see
// cmake/VersionNote.cmake) whose owner is "Kestrune", whose type is ElfVersionNoteType and whose
// descriptor is the version text "major.minor.patch.build" ending in a NUL.
//
// Thread safety: no state of its own; one input per thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Installer/Source/Product/BinaryInput/BinaryInput.h"
#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

constexpr char ElfVersionNoteOwner[] = "Kestrune";
constexpr std::uint32_t ElfVersionNoteType = 1;
// A version note's descriptor is a short text; a longer one is damage, not a version.
constexpr std::uint32_t MaxElfVersionNoteSize = 64;

// The descriptor of the first note with that owner and type in the note sections of a 32- or 64-bit
// ELF file of either byte order. NotHandled for a file that is no ELF file, Missing when no such note
// exists, Damaged when a header, section or note does not fit the file, or the descriptor is longer
// than maxSize.
BinaryReadStatus FindElfNote(BinaryInput& input, const std::string& owner, std::uint32_t type, std::uint32_t maxSize,
                             std::vector<std::uint8_t>* descriptor);

// FindElfNote of the version note; a descriptor that is no valid four-part version is Damaged.
BinaryReadStatus ReadElfVersionNote(BinaryInput& input, VersionNumber* version);

}  // namespace Kestrune::Installer::Version
