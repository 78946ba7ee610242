// A repack target for the tests of code that holds or releases targets: every operation succeeds and
// does nothing; ReleaseTarget counts its calls and returns a status the test sets (and, unlike a real
// target, does not destroy the object). Header-only; for tests.
#pragma once

#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"

namespace Kestrune::Installer::TargetTesting {

class ReleaseCountingTarget : public RepackTarget {
 public:
  explicit ReleaseCountingTarget(OperationContext& context) : RepackTarget(context, conflict, uninstall) {}

  bool IsFlatTarget() const override { return true; }
  InstallerStatus ConflictCheckFile(std::string_view) override { return InstallerStatus(); }
  InstallerStatus ConflictCheckTarget() override { return InstallerStatus(); }
  RepackTargetOpenResult Open(std::string_view, std::string_view, std::uint64_t, std::string_view,
                              std::uint32_t) override {
    return {};
  }
  InstallerStatus Write(HTFILE*, const void*, std::uint32_t, std::int64_t) override { return InstallerStatus(); }
  InstallerStatus Close(HTFILE*) override { return InstallerStatus(); }
  InstallerStatus AbortWrite(HTFILE*) override { return InstallerStatus(); }
  InstallerStatus Preflight(std::string_view) override { return InstallerStatus(); }
  InstallerStatus Postflight(std::string_view) override { return InstallerStatus(); }
  InstallerStatus ReleaseTarget() override {
    ++releases;
    return releaseStatus;
  }
  float GetDurationFactor() const override { return 1.0f; }
  float GetDiskSpaceFactor() const override { return 1.0f; }

  static inline const ConflictResolution conflict;
  static inline const UninstallInfo uninstall;
  int releases = 0;
  InstallerStatus releaseStatus;
};

}  // namespace Kestrune::Installer::TargetTesting
