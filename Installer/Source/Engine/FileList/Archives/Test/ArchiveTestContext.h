// The context of the archive element tests: fresh tables, conditions and installer state of its own,
// whose scope paths it keeps in that state, as the install's context does. Header-only; for tests.
#pragma once

#include <string>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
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

  std::string GetSourcePath() const override { return own.state.Paths().GetSourcePath(); }
  std::string GetTargetPath() const override { return own.state.Paths().GetTargetPath(); }
  void SetSourcePath(std::string path) override { own.state.Paths().SetSourcePath(std::move(path)); }
};

}  // namespace Kestrune::Installer::ArchiveTesting
