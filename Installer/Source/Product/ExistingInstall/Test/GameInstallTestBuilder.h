// Test fixtures: a game installation laid out in a sandbox prefix at C:\Game\ (archives, locale
// archives, movies as empty-ish files) with a Windows game executable whose version resource carries
// the version a case needs.
#pragma once

#include <filesystem>
#include <string>

#include "Installer/Source/Product/ExecutableVersion/Test/PeImageTestBuilder.h"
#include "Installer/Source/Product/ExistingInstall/ExistingInstall.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::Testing {

class GameInstallBuilder {
 public:
  // The folder as the product registry and Symbols hold it.
  static constexpr char Folder[] = "C:\\Game\\";

  // A file below the game folder ('/' separated).
  void AddFile(const std::string& relative, const std::string& text = "x") const {
    const std::string path = sandbox_.DriveC("Game/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Kestrune::Testing::WriteFileText(path, text);
  }
  void RemoveFile(const std::string& relative) const { std::filesystem::remove(sandbox_.DriveC("Game/" + relative)); }

  // The game executable with a version resource of that file version (by default in the game folder).
  void AddExecutable(const Version::VersionNumber& version,
                     const std::string& relative = DefaultGameExecutableName) const {
    using namespace Version::Testing;
    const std::string path = sandbox_.DriveC("Game/" + relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Kestrune::Testing::WriteFileBytes(
        path, BuildPeImage({{Version::PeResourceId::Number(Version::PeVersionResourceType),
                             Version::PeResourceId::Number(Version::PeVersionResourceName), 0x0409,
                             BuildVersionInfoBlock(version)}}));
  }

  const Kestrune::Testing::SandboxPrefix& Sandbox() const { return sandbox_; }

 private:
  Kestrune::Testing::SandboxPrefix sandbox_;
};

}  // namespace Kestrune::Installer::Testing
