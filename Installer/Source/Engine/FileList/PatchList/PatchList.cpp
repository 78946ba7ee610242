/*
 * Loads a patch archive for the file list and turns its text list into entries that can be looked
 * up by content digest. LoadPatchArchive joins the path, opens the archive, has ReadPatchList fill
 * the index kept in the installer state, and then pushes the archive on the patch list. A line
 * goes through ParsePatchListLine, which splits it at semicolons and decodes three digests with
 * DecodeDigest and DecodeHexPairs. FindPatchListEntry reads the same index, so a lookup finds only
 * what earlier loads stored.
 */
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"

#include <string>

#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Text/LineReader.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

namespace {

constexpr std::size_t DigestDigits = 2 * sizeof(ContentDigest);
constexpr std::int32_t PatchArchivePriorityOffset = 1000;

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length is compared before decoding because DecodeHexPairs ignores an odd last digit: 33
// digits would otherwise pass as 16 bytes, and 34 would give 17, one more than the digest has room
// for. The zero fill comes first so that a short field leaves a defined value.
bool DecodeDigest(std::string_view field, ContentDigest& digest) {
  digest.fill(0);
  if (field.size() < 2) return true;
  std::vector<std::uint8_t> bytes;
  if (field.size() != DigestDigits || !DecodeHexPairs(field, bytes)) return false;
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return true;
}

}  // namespace

bool DecodeHexPairs(std::string_view text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
    const int high = HexDigitValue(text[at]);
    const int low = HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) return false;
    // The shift binds tighter than the OR: 'a' and '5' give 10 << 4 | 5, which is 0xa5.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

bool ParsePatchListLine(std::string_view line, PatchListEntry& entry) {
  entry.firstText = GetDelimitedField(line, ';', 2);
  entry.secondText = GetDelimitedField(line, ';', 4);
  return DecodeDigest(GetDelimitedField(line, ';', 0), entry.keyDigest) &&
         DecodeDigest(GetDelimitedField(line, ';', 1), entry.secondDigest) &&
         DecodeDigest(GetDelimitedField(line, ';', 3), entry.thirdDigest);
}

InstallerStatus ReadPatchList(PatchIndex& index, HTARCHIVE archive) {
  Kestrune::String::DynamicBuffer buffer;
  InstallerStatus status = LoadVDAFile(PatchListName, archive, buffer);
  if (status.IsError()) return status;
  LineReader reader;
  reader.Open(reinterpret_cast<const char*>(buffer.Data()), buffer.Capacity());
  int lineNumber = 0;
  int firstRejected = 0;
  int rejected = 0;
  while (!reader.AtEnd()) {
    const std::string line = reader.ReadLine();
    ++lineNumber;
    // Ignored lines have been counted by now, so the number in the warning is the line's place in
    // the file.
    if (line.size() < 2) continue;
    PatchListEntry entry;
    if (!ParsePatchListLine(line, entry)) {
      if (rejected++ == 0) firstRejected = lineNumber;
      continue;
    }
    // The index is not cleared first, so the lists of several archives gather in it and a later
    // archive replaces entries with the same key.
    index[entry.keyDigest] = entry;
  }
  if (rejected != 0) {
    status.MergeWorse(
        WarningStatus(FormatString("%s of %s: line %d is not a patch-list entry; lines rejected: %d.", PatchListName,
                                   ToShownPath(ArchiveDisplayName(archive)), firstRejected, rejected)));
  }
  return status;
}

bool FindPatchListEntry(const PatchIndex& index, const ContentDigest& digest, PatchListEntry& entry) {
  const auto found = index.find(digest);
  if (found == index.end()) return false;
  entry = found->second;
  return true;
}

InstallerStatus LoadPatchArchive(OperationContext& context, const char* path) {
  if (path == nullptr || path[0] == '\0') {
    return ErrorStatus(FormatLocalized(
        "A patch archive tag is missing its path. {ContactTechSupport} (FileListParser::PatchArchive)\n"));
  }
  InstallerState& state = context.Objects().state;
  std::string fullPath;
  // A path too long to join cannot name an archive that opens: skipped like one that is not there.
  if (!JoinPath(fullPath, GetBootstrapPath(), path)) return InstallerStatus();
  HTARCHIVE archive = nullptr;
  const std::int32_t priority = state.Archives().NextArchivePriority() - PatchArchivePriorityOffset;
  if (!TFileOpenArchive(fullPath.c_str(), priority, TFILE_OPEN_SHARE_WRITE, &archive)) return InstallerStatus();
  const InstallerStatus read = ReadPatchList(state.Archives().GetPatchIndex(), archive);
  state.Archives().PushPatchArchive(archive);
  // An error is lowered to a warning that keeps its message and detail, so an unreadable list does
  // not stop the install. A warning about rejected lines is no error: it goes on to the log line
  // and is returned as it is.
  if (read.IsError()) return InstallerStatus(StatusWarning, read.GetMessage(), read.GetDetail());
  context.AddLogLine("Loaded patch archive " + fullPath + ".");
  return read;
}

}  // namespace Kestrune::Installer
