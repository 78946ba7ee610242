// Fixtures for the tests of the installer data modules: archives made by the archive tool from a list
// of files, signed with the build's development keys when a test needs an authentic one. Test code only.
// A name's '/' makes a folder of the source tree; any other character (a '\' or a ':' included) stays in
// the file's name, so a test can plant names that no source tree of another system could hold.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::Testing {

// Writes each file (name -> contents) below `sources`.
inline void WriteSourceTree(const std::string& sources, const std::map<std::string, std::string>& files) {
  for (const auto& [name, contents] : files) {
    const std::filesystem::path path = std::filesystem::path(sources) / name;
    std::filesystem::create_directories(path.parent_path());
    Kestrune::Testing::WriteFileText(path.string(), contents);
  }
}

// Runs the archive tool with a shell-quoted argument text; fails the test when it fails.
inline void RunArchiveTool(const std::string& arguments) {
  int exitCode = -1;
  const std::string output = Kestrune::Testing::RunCommand(
      "'" + Kestrune::Testing::BuiltProgram("vdatool") + "' " + arguments + " 2>&1", &exitCode);
  EXPECT_EQ(exitCode, 0) << "vdatool " << arguments << ": " << output;
}

// The archive `path` made of the files, built from a source tree beside it.
inline void MakeArchive(const std::string& path, const std::map<std::string, std::string>& files,
                        const std::string& options = "") {
  const std::string sources = path + ".sources";
  WriteSourceTree(sources, files);
  RunArchiveTool("create '" + path + "' '" + sources + "' --signature-slot " + options);
  std::filesystem::remove_all(sources);
}

// Gives the command line exactly these arguments (behind the program name) while it lives.
class ScopedCommandLine {
 public:
  explicit ScopedCommandLine(std::vector<const char*> arguments) {
    arguments.insert(arguments.begin(), "installer");
    EXPECT_TRUE(ParseCommandLine(static_cast<int>(arguments.size()), arguments.data()).accepted);
  }
  ~ScopedCommandLine() {
    const char* none[] = {"installer"};
    ParseCommandLine(1, none);
  }
  ScopedCommandLine(const ScopedCommandLine&) = delete;
  ScopedCommandLine& operator=(const ScopedCommandLine&) = delete;
};

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
// True when the build holds the private halves of its built-in keys, so tests can sign.
inline bool CanSignArchives() {
  return std::string(KESTRUNE_TEST_WEAK_SIGNING_KEY) != "" && std::string(KESTRUNE_TEST_STRONG_SIGNING_KEY) != "";
}

// Signs the archive with the development keys the build checks signatures against.
inline void SignArchive(const std::string& path) {
  RunArchiveTool("sign '" + path +
                 "' --weak '" KESTRUNE_TEST_WEAK_SIGNING_KEY "' --strong '" KESTRUNE_TEST_STRONG_SIGNING_KEY "'");
}

// MakeArchive, then SignArchive.
inline void MakeSignedArchive(const std::string& path, const std::map<std::string, std::string>& files,
                              const std::string& options = "") {
  MakeArchive(path, files, options);
  SignArchive(path);
}
#endif

}  // namespace Kestrune::Installer::Testing
