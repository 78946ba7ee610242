#include "Tools/vdatool/VerifyCommands.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
#include "Source/System/String/HexText.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

const char* const UsageLines[] = {
    "ARCHIVE [--weak-key PUBLIC.pem] [--strong-key PUBLIC.pem] [--weak-text TEXT] [--below ARCHIVE ...]\n"
    "          (--below, once per archive: the archives under ARCHIVE, searched in that order, that deltas of\n"
    "          ARCHIVE are applied to)",
    nullptr};
// The files an archive keeps beside the ones its "(listfile)" names.
const char* const SpecialFiles[] = {System_Vardo::ListfileName, System_Vardo::AttributesName,
                                    System_Vardo::SignatureName};
constexpr std::uint32_t ReadChunk = 1 << 20;

int UsageError() { return Fail(std::string("usage: vdatool verify ") + UsageLines[0]); }

// Reads one file whole (the read path checks its sectors and chunks) and compares its digests with the
// ones the archive recorded. Empty when it holds, else what failed.
std::string VerifyFile(HTARCHIVE archive, const std::string& name, bool mustExist) {
  HTFILE* file = nullptr;
  if (TFileOpenFile(archive, name.c_str(), 0, &file) != 1) {
    TFileCloseFile(file);
    return mustExist ? name + ": cannot be opened: " + LastErrorText("no details") : "";
  }
  std::vector<std::uint8_t> buffer(ReadChunk);
  std::uint32_t crc = 0;
  Kestrune::Hash::MD5Context md5;
  Kestrune::Hash::MD5Init(&md5);
  std::uint64_t size = TFileGetFileSize(file);
  std::string failure;
  for (std::uint64_t done = 0; done < size && failure.empty();) {
    std::uint32_t read = 0;
    std::int32_t firstIndex = NextErrorIndex();
    if (!TFileReadFile(file, buffer.data(), ReadChunk, &read) || read == 0) {
      failure = name + ": damaged within bytes " + std::to_string(done) + "-" +
                std::to_string(std::min<std::uint64_t>(size, done + ReadChunk) - 1) + ": " +
                FirstCauseSince(firstIndex);
      break;
    }
    crc = static_cast<std::uint32_t>(crc32(crc, buffer.data(), read));
    Kestrune::Hash::MD5Update(&md5, buffer.data(), read);
    done += read;
  }
  std::uint8_t recorded[Kestrune::Hash::MD5DigestSize];
  std::uint8_t computed[Kestrune::Hash::MD5DigestSize];
  Kestrune::Hash::MD5Final(&md5, computed);
  std::uint32_t recordedCRC = TFileGetFileCRC32(file);
  if (failure.empty() && recordedCRC != 0 && recordedCRC != crc) {
    char text[64];
    std::snprintf(text, sizeof text, ": CRC-32 %08x, \"(attributes)\" says %08x", crc, recordedCRC);
    failure = name + text;
  }
  if (failure.empty() && TFileGetFileMD5(file, recorded) && !Kestrune::Hash::MD5Equal(recorded, computed)) {
    failure = name + ": MD5 " + Kestrune::String::HexText(computed, sizeof computed) + ", \"(attributes)\" says " +
              Kestrune::String::HexText(recorded, sizeof recorded);
  }
  TFileCloseFile(file);
  return failure;
}

// Every named file, then the special files; the number checked goes to *checked.
std::string VerifyFiles(HTARCHIVE archive, int* checked) {
  HTENUMERATOR enumerator = nullptr;
  if (!TFileOpenArchiveEnumerator(archive, nullptr, TFILE_ENUM_FILES | TFILE_ENUM_RECURSIVE | TFILE_ENUM_BLOCK_ORDER,
                                  &enumerator)) {
    return "its files cannot be listed: " + LastErrorText("no details");
  }
  std::string failure;
  char name[TFILE_MAX_PATH];
  for (;;) {
    std::int32_t result = TFileEnumeratorNext(enumerator, name, sizeof name);
    if (result == TFILE_ENUM_FILE) {
      failure = VerifyFile(archive, name, true);
      ++*checked;
      if (!failure.empty()) break;
      continue;
    }
    if (result == TFILE_ENUM_END_INCOMPLETE)
      failure = "some of its files are not named by \"(listfile)\" and cannot be checked";
    if (result == TFILE_ENUM_NAME_TOO_LONG) failure = std::string("a name is too long: ") + name;
    break;
  }
  TFileCloseArchiveEnumerator(enumerator);
  for (const char* special : SpecialFiles) {
    if (!failure.empty()) break;
    failure = VerifyFile(archive, special, false);
  }
  return failure;
}

// A signature a key was given for must check out.
std::string VerifySignatures(const std::string& path, const Kestrune::Vardo::ArchiveVerifyOptions& options) {
  if (options.weakKeyPath.empty() && options.strongKeyPath.empty()) return "";
  Kestrune::Vardo::ArchiveVerifyResult result;
  std::string error;
  if (!Kestrune::Vardo::VerifyArchiveSignatures(path, options, &result, &error)) return error;
  if (!options.strongKeyPath.empty() && result.strongOutcome != TFILE_AUTH_AUTHENTIC) {
    return "the strong signature does not check out (outcome " + std::to_string(result.strongOutcome) + ")";
  }
  if (!options.weakKeyPath.empty() && result.weakOutcome != TFILE_AUTH_AUTHENTIC) {
    return "the weak signature does not check out (outcome " + std::to_string(result.weakOutcome) + ")";
  }
  return "";
}

int RunVerifyCommand(const Arguments& arguments) {
  Kestrune::Vardo::ArchiveVerifyOptions options;
  std::vector<std::string> paths, below;
  const std::string wrong = ParseValueOptions(arguments,
                                              {{"--weak-key", &options.weakKeyPath},
                                               {"--strong-key", &options.strongKeyPath},
                                               {"--weak-text", &options.weakText}},
                                              &paths, {{"--below", &below}});
  if (!wrong.empty()) return Fail(wrong);
  if (paths.size() != 1) return UsageError();
  const std::string& path = paths[0];
  int checked = 0;
  bool carriesSignature = false;
  {
    ArchiveStack archives;
    std::string error;
    if (!archives.Open(path, below, TFILE_OPEN_LOAD_TABLES, &error)) return Fail(error);
    std::string failure = VerifyFiles(archives.Top(), &checked);
    if (!failure.empty()) return Fail(path + ": " + failure);
    carriesSignature = TFileArchiveCarriesSignature(archives.Top());
  }
  const bool keysGiven = !options.weakKeyPath.empty() || !options.strongKeyPath.empty();
  // Whole files prove nothing about who made them: the output says which signatures were checked.
  if (!carriesSignature) {
    if (keysGiven) return Fail(path + ": the archive is not signed");
    std::printf("%s: %d files verified; the archive is not signed\n", path.c_str(), checked);
    return 0;
  }
  std::string failure = VerifySignatures(path, options);
  if (!failure.empty()) return Fail(path + ": " + failure);
  std::printf("%s: %d files verified; %s\n", path.c_str(), checked,
              keysGiven ? "signatures checked with the keys given"
                        : "the archive is signed, its signatures not checked (give --weak-key or --strong-key)");
  return 0;
}

}  // namespace

const CommandGroup VerifyCommands = {"verify", UsageLines, RunVerifyCommand};

}  // namespace VdaTool
