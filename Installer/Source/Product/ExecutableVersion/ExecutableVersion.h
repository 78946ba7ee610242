// The file version of an executable or library: the version note of our own ELF executables, or the
// fixed file information of a Windows (PE) image's version resource.
//
// Thread safety: no state of its own; any thread.
#pragma once

#include "Installer/Source/Product/BinaryInput/BinaryInput.h"
#include "Installer/Source/Product/Version/Version.h"

namespace Kestrune::Installer::Version {

// Chooses the reader by the file's first bytes ("\x7F" "ELF" or "MZ"); NotHandled for anything else.
// *version is set only when Found.
BinaryReadStatus ReadExecutableVersion(BinaryInput& input, VersionNumber* version);

// ReadExecutableVersion of the file at the path; Unreadable when the path names no file that opens.
BinaryReadStatus ReadExecutableFileVersion(const char* path, VersionNumber* version);
// True only when ReadExecutableFileVersion found a version; *version is set only then.
bool ReadFixedFileVersion(const char* path, VersionNumber* version);

// ReadFixedFileVersion; false, with *version unchanged, for a null output or an empty path.
bool GetExecutableVersion(const char* path, VersionNumber* version);
// The same, with the output optional: without it only the result is reported.
bool TryGetExecutableVersion(const char* path, VersionNumber* version);

}  // namespace Kestrune::Installer::Version
