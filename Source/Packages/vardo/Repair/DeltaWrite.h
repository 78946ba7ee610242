// Storing a patch as a delta entry of a writable archive (vdatool add --delta): the entry then reads as
// the patch applied to the same file in the archives below (DeltaFiles.h).
//
// Thread safety: as the archive writer's (one writing thread per new file).
#pragma once

#include <cstdint>
#include <string>

#include "Source/Packages/util/Patch/Patch.h"
#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo {

// The creation flags of a delta entry (TFileCreateFile): the patch is stored as it is.
constexpr std::uint32_t DeltaCreationFlags = TFILE_ENTRY_DELTA;

// Whether `patch` can be stored as a delta: a new-style patch whose "PTCH" and "MD5_" chunks lie whole in
// it, of less than 4 GiB. *header receives what they say; `error` why not.
bool CheckDeltaPatch(const std::uint8_t* patch, std::size_t size, Kestrune::Patch::NewStyleHeader* header,
                     std::string* error);

// Writes `patch` (checked with CheckDeltaPatch) into `file`, a file just made by
// TFileCreateFile(archive, name, size, DeltaCreationFlags, &file), and closes the file in every case.
// True when the archive's entry is now a finished delta of the patch's target (exists, delta flag, file
// size and MD5 of the target, the patch behind its metadata block); `error` says why not.
bool StoreDeltaPatch(HTFILE* file, const std::uint8_t* patch, std::uint32_t size, std::string* error);

}  // namespace System_Vardo
