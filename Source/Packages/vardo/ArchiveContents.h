// Test helpers of the archive writer: files written into archives through the public API and an
// archive's whole contents read back by name, for comparing archives before and after a change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo::Testing {

// Name (as the "(listfile)" lists it) to contents.
using ArchiveContents = std::map<std::string, std::vector<std::uint8_t>>;

// Creates `name` with `flags` and writes `data` in pieces of `piece` bytes (0: one write); false when a
// call failed, the close included.
bool WriteArchiveFile(HTARCHIVE archive, const std::string& name, const std::vector<std::uint8_t>& data,
                      std::uint32_t flags, std::size_t piece = 0);
// A new archive file at `path` (replacing one) with the given parameters.
HTARCHIVE CreateArchiveFile(const std::string& path, const TFileArchiveCreateParams& params);
// Loads `name` whole into *data; false when it cannot be loaded.
bool LoadArchiveFile(HTARCHIVE archive, const std::string& name, std::vector<std::uint8_t>* data);
// Every named file of the archive (enumerated from its "(listfile)") read whole. Files that cannot be
// read are recorded under their name with the contents "<unreadable>".
ArchiveContents ReadArchiveContents(HTARCHIVE archive);
// The same of the archive file at `path`, opened read-only for the call; a file that does not open fails
// the current test and reads as empty.
ArchiveContents ReadArchiveContents(const std::string& path);

}  // namespace System_Vardo::Testing
