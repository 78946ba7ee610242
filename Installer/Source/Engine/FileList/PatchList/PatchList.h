// The patch list of a patch archive: "installerpatch.lst", a text file that indexes what the archive can
// supply by the MD5 digest of the content a file has before patching. It is read into the patch index of
// InstallerState, where the repack targets look files up by digest. The file list's patch_archive
// element loads such an archive with LoadPatchArchive.
//
// Format: lines end with CR LF, CR or LF; a line of 0 or 1 characters is ignored. Every other line has
// five fields separated by ';' (missing trailing fields are empty): key digest; second digest; first
// text; third digest; second text. A digest field is either shorter than 2 characters (the zero digest)
// or 32 hexadecimal digits of either case, most significant first. A line with any other digest field is
// rejected: its value would be a guess, and a wrong digest would select the wrong patch.
//
// Thread safety: none of its own; used on the UI thread while the file list loads and by the install
// thread afterwards (InstallerState's rule).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

constexpr const char* PatchListName = "installerpatch.lst";

// Decodes pairs of hexadecimal digits (either case, most significant first) into `bytes`; an odd last
// digit is ignored. False, `bytes` then holding the pairs before the first bad one, when a digit of a
// pair is not hexadecimal.
bool DecodeHexPairs(std::string_view text, std::vector<std::uint8_t>& bytes);

// One line of the list into `entry`. False, with `entry` unspecified, when a digest field is neither
// shorter than 2 characters nor 32 hexadecimal digits.
bool ParsePatchListLine(std::string_view line, PatchListEntry& entry);

// Reads installerpatch.lst of `archive` into `index`, one entry per accepted line under its key digest (a
// later line with the same key replaces the earlier entry). The file read's error when the file is
// missing or unreadable (nothing is stored then); a warning naming the first rejected line and the
// number of rejected lines when lines were rejected (the others are stored); otherwise ok.
InstallerStatus ReadPatchList(PatchIndex& index, HTARCHIVE archive);

// True with a copy of the entry of `digest` in `entry`; false when the index has no such key.
bool FindPatchListEntry(const PatchIndex& index, const ContentDigest& digest, PatchListEntry& entry);

// The patch_archive element: the archive BootstrapPath joined with `path`, opened at the next archive
// priority - 1000; when it opens, its list is read into the patch index of InstallerState, the archive is
// pushed on the patch list and, when the list was read without error, the context's log gets "Loaded
// patch archive <path>.". A null or empty path is the error "A patch archive tag is missing its path.";
// a list that could not be read is a warning with the read's message (the archive stays pushed); an
// archive that does not open is skipped (ok): a patch archive is there only when a patch was shipped.
InstallerStatus LoadPatchArchive(OperationContext& context, const char* path);

}  // namespace Kestrune::Installer
