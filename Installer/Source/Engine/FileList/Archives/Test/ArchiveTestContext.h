// The context of the archive element tests, and their attribute parsing: fresh tables, conditions and installer state of its own,
// whose scope paths it keeps in that state, as the install's context does. Header-only; for tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"

namespace Kestrune::Installer::ArchiveTesting {

// Made before the context it is handed to.
struct OwnedObjects {
  OperationTesting::OwnOperationObjects own;
};

class StateContext : private OwnedObjects, public OperationTesting::TestOperationContext {
 public:
  StateContext() : TestOperationContext(own.Objects()) {}
  StateContext(const StateContext&) = delete;
  StateContext& operator=(const StateContext&) = delete;

  InstallerState& State() { return own.state; }
  MessageTable& Messages() { return own.installerLocalization; }

  std::string GetSourcePath() const override { return own.state.Paths().GetSourcePath(); }
  std::string GetTargetPath() const override { return own.state.Paths().GetTargetPath(); }
  void SetSourcePath(std::string path) override { own.state.Paths().SetSourcePath(std::move(path)); }
};

// The message table's texts of a damaged archive.
inline void DefineDamagedArchiveTexts(MessageTable& messages) {
  messages.Define("File%sIsCorrupt", "The file %s is damaged.");
  messages.Define("TryDownloadingAgain", "Please download the installer again.");
}

// Parses an element's attributes (the list needs no terminator) and expects the status level `expected`.
template <typename Operation>
void Parse(Operation& operation, std::vector<const char*> attributes, StatusLevel expected = StatusOk) {
  attributes.push_back(nullptr);
  const InstallerStatus status = operation.ParseAttributes(attributes.data());
  EXPECT_EQ(status.GetLevel(), expected) << status.GetMessage();
}

}  // namespace Kestrune::Installer::ArchiveTesting
