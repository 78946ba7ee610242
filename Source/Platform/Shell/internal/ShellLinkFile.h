// The bytes of a shell link file as Windows writes it: the 76-byte header, a link-info block naming the
// target by its local path on a fixed volume, then the description and the working folder as counted
// UTF-16 strings, and the terminal block. Readers of the format (lnkinfo among them) read it back.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/System/Shell/ShellLinks.h"

namespace Kestrune::Platform {

std::vector<std::uint8_t> BuildShellLinkFile(const Shell::ShellLink& link);

// The lines of the desktop entry that starts `hostTarget` (a host path) in `hostWorkingFolder`, named
// `name`, with the description as its comment (none when it only repeats the name); with an `opener` (the name of a program that opens documents, no blanks in it) the
// entry starts the opener with the target as its argument; with a `hostIcon` (a picture's host path)
// the desktop shows that picture for it. Every entry is filed under the category Game. Texts are escaped
// as desktop entries require; line ends and other control characters in them become spaces.
std::string BuildDesktopEntry(const std::string& name, const std::string& description, const std::string& hostTarget,
                              const std::string& hostWorkingFolder, const std::string& opener,
                              const std::string& hostIcon);

}  // namespace Kestrune::Platform
