// The archive commands of vdatool, each a top-level command ("vdatool create ARCHIVE DIR"):
//   create   builds a new archive from the files under a folder (under a temporary name, then renamed)
//   add      adds or replaces the files under a folder in an existing archive
//   delete   removes names from an archive
//   list     prints the names of an archive, one per line (--long: sizes, flags, CRC-32)
//   cat      writes one file of an archive to standard output
//   extract  writes the files of an archive (or the named ones) under a folder
// Names inside archives are the paths relative to the folder with '\' separators. Unless told otherwise
// new files are compressed with zlib, carry sector checksums, and "(attributes)" keeps their CRC-32 and
// MD5, so that cat and extract can check every file they read; time stamps are left out (so the same
// input always gives the same archive) unless --time-stamps asks for them.
//
// create and extract write each new file under a temporary name beside its final one, the first of
// ".vdatool-0" to ".vdatool-99" that can be created new (a name something else has, a symbolic link above
// all, is never opened), and move it to its final name when it is complete.
//
// create, add and delete live in CreateCommands.cpp, list and cat in ListCommands.cpp, extract in
// ExtractCommands.cpp; what they share is in ArchiveCommandSupport.h.
#pragma once

#include <string>

#include "Source/Packages/vardo/TFile.h"
#include "Tools/vdatool/CommandGroups.h"

namespace VdaTool {

inline constexpr char TemporaryNamePrefix[] = ".vdatool-";
constexpr int TemporaryNameCount = 100;

// Adds (or replaces) the archive's "(signature)": zero bytes stored as is, the room a strong signature is
// signed into. It has no CRC-32 or MD5, since signing changes its bytes. False with a message in *error.
bool AddSignatureSlot(HTARCHIVE archive, std::string* error);

extern const CommandGroup CreateCommand;
extern const CommandGroup AddCommand;
extern const CommandGroup DeleteCommand;
extern const CommandGroup ListCommand;
extern const CommandGroup CatCommand;
extern const CommandGroup ExtractCommand;

}  // namespace VdaTool
