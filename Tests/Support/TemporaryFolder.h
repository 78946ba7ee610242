// A private folder for one test case, removed with everything in it when the object goes away.
// Tests use it as their sandbox (SandboxPrefix: also as their own installer prefix) so cases can run
// in parallel and never touch the real home folder.
#pragma once

#include <string>

#include "Tests/Support/ScopedEnvironment.h"

namespace Kestrune::Testing {

class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + relative.
  std::string Join(const std::string& relative) const;

 private:
  std::string path_;
};

// A sandbox that is also the installer prefix while the object lives: INSTALLER_PREFIX names Prefix(),
// <sandbox>/prefix, whose drive_c exists, so "C:\x" lands at DriveC("x") inside the sandbox.
class SandboxPrefix : public TemporaryFolder {
 public:
  SandboxPrefix();

  const std::string& Prefix() const { return prefix_; }
  // Prefix() + "/drive_c/" + relative.
  std::string DriveC(const std::string& relative) const;

 private:
  std::string prefix_;
  ScopedEnvironment setting_;
};

}  // namespace Kestrune::Testing
