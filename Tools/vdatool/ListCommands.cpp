// vdatool's commands that read an archive's names and files: list and cat (ArchiveCommands.h).
#include <cstdio>
#include <string>
#include <vector>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/HexText.h"
#include "Tools/vdatool/ArchiveCommandSupport.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

const char* const ListUsage[] = {"ARCHIVE [--long]      (--long: size, stored size, flags, CRC-32, MD5, name)",
                                 nullptr};
// The two literals have no comma between them, so they join into one usage entry that spans two
// lines; the nullptr ends the list for the loop that prints it.
const char* const CatUsage[] = {
    "ARCHIVE NAME [--below ARCHIVE]...   (--below, once per archive: the archives under ARCHIVE, searched in\n"
    "          that order, that deltas of ARCHIVE are applied to)",
    nullptr};

// A name as list prints it: control bytes as \xNN, so that no name can move the cursor, clear the
// terminal or make a line that looks like another name.
std::string PrintableName(const std::string& name) {
  std::string printable;
  // The unsigned type keeps bytes from 0x80 up positive, so they pass the test below and UTF-8
  // names print unchanged.
  for (unsigned char c : name) {
    if (c >= 0x20 && c != 0x7F) {
      printable += static_cast<char>(c);
      continue;
    }
    // Room for the backslash, the x, two digits and the terminator: byte 0x1B becomes \x1b.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    printable += escaped;
  }
  return printable;
}

int RunList(const Arguments& arguments) {
  bool longForm = false;
  std::vector<std::string> paths;
  for (const std::string& argument : arguments) {
    // An option needs more than the dash itself, so a lone "-" counts as a path.
    if (argument == "--long")
      longForm = true;
    else if (argument.size() > 1 && argument[0] == '-')
      return Fail("unknown option " + argument);
    else
      paths.push_back(argument);
  }
  if (paths.size() != 1) return Usage("list", ListUsage);
  HTARCHIVE archive = nullptr;
  std::string error;
  if (!OpenArchive(paths[0], false, &archive, &error)) return Fail(error);
  bool incomplete = false;
  for (const std::string& name : ArchiveNames(archive, &incomplete)) {
    // Only the output uses the escaped form; the file must be opened by its raw name.
    const std::string printable = PrintableName(name);
    if (!longForm) {
      std::printf("%s\n", printable.c_str());
      continue;
    }
    HTFILE* file = nullptr;
    // A name that cannot be opened still gets a line, with "?" in the same columns, so the list
    // stays complete and aligned.
    if (TFileOpenFile(archive, name.c_str(), 0, &file) == 0) {
      std::printf("%12s %12s %8s %8s %32s %s\n", "?", "?", "?", "?", "?", printable.c_str());
      continue;
    }
    std::uint8_t md5[16];
    // The MD5 column shows "-" when the call gives no digest, and the buffer is not read then.
    const std::string md5Text = TFileGetFileMD5(file, md5) ? Kestrune::String::HexText(md5, sizeof md5) : "-";
    std::printf("%12llu %12llu %08x %08x %32s %s\n", static_cast<unsigned long long>(TFileGetFileSize(file)),
                static_cast<unsigned long long>(TFileGetFileCompressedSize(file)), TFileGetFileFlags(file),
                TFileGetFileCRC32(file), md5Text.c_str(), printable.c_str());
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  // The warning goes to stderr, which keeps it out of a redirected list, and it does not change
  // the exit code.
  if (incomplete) std::fprintf(stderr, "vdatool: warning: some files of %s have no name\n", paths[0].c_str());
  // Output may still sit in the stdio buffer, so a full disk or closed pipe may show only at this
  // flush.
  return std::fflush(stdout) == 0 ? 0 : Fail("cannot write the list");
}

int RunCat(const Arguments& arguments) {
  Arguments plain, below;
  // ParseValueOptions returns the complaint, or an empty string when the arguments parse; --below
  // may repeat and its values keep adding to `below`.
  const std::string wrong = ParseValueOptions(arguments, {}, &plain, {{"--below", &below}});
  if (!wrong.empty()) return Fail(wrong);
  if (plain.size() != 2) return Usage("cat", CatUsage);
  ArchiveStack archives;
  std::string error;
  if (!archives.Open(plain[0], below, TFILE_OPEN_LOAD_TABLES, &error)) return Fail(error);
  // The callback returns false on a short write, which tells ReadChecked that the bytes did not
  // get out.
  bool ok = ReadChecked(
      archives.Top(), plain[1],
      [](const std::uint8_t* bytes, std::uint32_t count) { return std::fwrite(bytes, 1, count, stdout) == count; },
      &error);
  archives.Close();
  // The flush always runs, but its failure is reported only when reading went well; otherwise the
  // earlier reason in `error` is the one shown.
  if (std::fflush(stdout) != 0 && ok) return Fail("cannot write to standard output");
  return ok ? 0 : Fail(error);
}

}  // namespace

// Main.cpp compares `name` with the first argument and hands `run` only the arguments after it.
const CommandGroup ListCommand = {"list", ListUsage, RunList};
const CommandGroup CatCommand = {"cat", CatUsage, RunCat};

}  // namespace VdaTool
