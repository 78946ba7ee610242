// Writing a whole file so that nobody ever finds a part of it under its name: the bytes go into a new
// file beside it, made exclusively under an unpredictable temporary name, and only the finished file is
// given the name. A kill or a power cut during the write leaves the old file (or none) under the name,
// plus at worst a stray temporary file, whose extension "temp" is the one install clean-ups delete.
//
// Thread safety: any thread; callers writing one path from several threads get one of the results.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

enum class FilePlacement {
  // The new file takes the name only when nothing has it. A file already there is kept and the new one
  // dropped: it was written by someone else from the same data (an extraction that came first).
  KeepExisting,
  // The new file reaches the disk, then replaces what has the name in one step that is itself made
  // durable (File::Replace): once the call returns, a crash leaves the new file.
  ReplaceDurably,
};

// Writes the pieces, in order, into "<path>.<8 hex digits>.temp" and gives that file the name `path` as
// `placement` says. On failure the temporary file is deleted where possible and whatever had the name
// stays as it was. Errors name `method`: "{CouldntCreateFile%s}" (code 108) when the file cannot be made
// or named, "{ErrorWriting%s}" (code 104) when its bytes cannot be written, flushed or closed.
InstallerStatus WriteThroughTemporaryFile(const std::string& path, std::initializer_list<std::string_view> pieces,
                                          FilePlacement placement, const char* method);

// Deletes the files beside `path` named "<name of path>.<8 hex digits>.temp" (the name ignoring case, as
// the file layer finds names): the temporary files of writes of `path` that a kill cut short. Files of
// any other name stay. Only for a path whose writes this process alone makes and none of which is in
// progress: a write under way would lose its temporary file.
void RemoveStaleTemporaryFiles(const std::string& path);

}  // namespace Kestrune::Installer
