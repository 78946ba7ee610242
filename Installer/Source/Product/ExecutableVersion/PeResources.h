// Resources of Windows executables and libraries (PE/COFF images), read from the file without loading
// it: the resource directory of the .rsrc data, and the fixed file information of the version resource
// (VS_VERSIONINFO), so a Windows game's version can be checked on any host. Every offset, size and
// count of the file is checked against the file before it is used.
//
// Thread safety: no state of its own; one input per thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Installer/Source/Product/BinaryInput/BinaryInput.h"
#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

// A resource type or name: a number, or a name compared without regard to ASCII case (as Windows
// compares resource names).
struct PeResourceId {
  static PeResourceId Number(std::uint16_t number) { return {number, {}}; }
  static PeResourceId Name(std::string name) { return {0, std::move(name)}; }
  std::uint16_t number = 0;
  std::string name;  // used when not empty
};

constexpr std::uint16_t PeVersionResourceType = 16;  // RT_VERSION
constexpr std::uint16_t PeVersionResourceName = 1;   // VS_VERSION_INFO
// Resources larger than this are refused as damaged: no resource a reader here wants comes near it.
constexpr std::uint32_t MaxPeResourceSize = 16u << 20;

// The bytes of the resource of that type and name, language neutral when the image has that language,
// else its first language. NotHandled for a file that is no PE image, Missing when the image has no
// such resource, Damaged when a header, directory or data entry does not fit the file.
BinaryReadStatus FindPeResource(BinaryInput& input, const PeResourceId& type, const PeResourceId& name,
                                std::vector<std::uint8_t>* data);

// The file version of a VS_VERSIONINFO block: Missing when it has no fixed file information, Damaged
// when its lengths, key or signature are wrong. *version is set only when Found.
BinaryReadStatus ParseVersionInfoBlock(std::span<const std::uint8_t> block, VersionNumber* version);

// FindPeResource of the version resource, then ParseVersionInfoBlock.
BinaryReadStatus ReadPeFileVersion(BinaryInput& input, VersionNumber* version);

}  // namespace Kestrune::Installer::Version
