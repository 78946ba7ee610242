// The sandboxes of the installer data tests: an installer prefix, an installer folder with its start-up
// values, and product values that name one data archive (the internal archive), in tables of the case's
// own. The temporary data folder is made once per process, so the whole test program
// gets one TMPDIR of its own. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer::Testing {

// TMPDIR for the whole test program, set before any test asks for the temporary data folder.
class TemporaryFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<Kestrune::Testing::TemporaryFolder>();
    setting_.Set("TMPDIR", folder_->Path());
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<Kestrune::Testing::TemporaryFolder> folder_;
  Kestrune::Testing::ScopedEnvironment setting_;
};

// The temporary data folder as a host path, without its trailing separator.
inline std::string HostTemporaryFolder() {
  std::string folder = GetInstallerTempFolder();
  EXPECT_FALSE(folder.empty());
  if (!folder.empty()) folder.pop_back();
  for (char& c : folder) c = c == '\\' ? '/' : c;
  return folder;
}

// An installer prefix and an installer folder with its start-up values, the temporary data folder emptied.
class InstallerDataFolders : public ::testing::Test {
 protected:
  InstallerDataFolders() : locale_("LC_ALL", "C") {
    std::filesystem::create_directories(Bin());
    SetBootstrapFolder(Bin() + "/");
    SetBootstrapPath(Bin());
    // Each case starts from an empty temporary data folder.
    for (const auto& entry : std::filesystem::directory_iterator(HostTemporaryFolder())) {
      std::filesystem::remove_all(entry.path());
    }
  }

  std::string Bin() const { return sandbox_.Join("bin"); }
  // The data archive named by the product values.
  std::string Data() const { return sandbox_.Join("bin/Installer Data.vda"); }
  std::string Temporary(const std::string& relative) const { return HostTemporaryFolder() + "/" + relative; }

  Kestrune::Testing::SandboxPrefix sandbox_;
  Kestrune::Testing::ScopedEnvironment locale_;
};

// The folders with installer data of the case's own, over tables of its own: the product "RYN" whose
// values name the internal archive.
class LocalInstallerDataSandbox : public InstallerDataFolders {
 protected:
  LocalInstallerDataSandbox() {
    productDefs_.Define("ProductCode", "RYN");
    productData_.Define("Win32_InstallerData", "");
    symbols_.Define("InternalArchive", Data());
  }

  DataTesting::OwnInstallerData own_;
  InstallerProductData& productData_ = own_.productData;
  SymbolTable& productDefs_ = own_.productDefs;
  SymbolTable& symbols_ = own_.symbols;
  InstallerData& data_ = own_.data;
};

}  // namespace Kestrune::Installer::Testing
