/*
 * Gives a test a uniquely named folder, optionally with an installer prefix inside, and deletes
 * the whole tree on destruction.
 */
#include "Tests/Support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace Kestrune::Testing {

TemporaryFolder::TemporaryFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so pattern then holds the real folder name.
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed for " << pattern;
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  // Make every folder writable first so read-only fixtures do not survive the test.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // is_directory follows links, so the link test keeps a target outside the folder unchanged.
    // The iterator opens a subfolder only at the next increment, after its permissions have been
    // widened here.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::Join(const std::string& relative) const { return path_ + "/" + relative; }

// The base class makes the folder first, so Join works here; on destruction the variable is
// restored before the folder goes.
SandboxPrefix::SandboxPrefix() : prefix_(Join("prefix")) {
  std::error_code error;
  std::filesystem::create_directories(prefix_ + "/drive_c", error);
  if (error) ADD_FAILURE() << "cannot make " << prefix_ << "/drive_c: " << error.message();
  setting_.Set("INSTALLER_PREFIX", prefix_);
}

std::string SandboxPrefix::DriveC(const std::string& relative) const { return prefix_ + "/drive_c/" + relative; }

}  // namespace Kestrune::Testing
