// The host's SystemChangesPlatform (System/SystemChanges/SystemChanges.h). Linux has no Users group
// grants, Defender or restart-time file operations that mean what the installer asks, so each request is
// kept as one line of <prefix>/system-changes.log (fields separated by a tab), where a test or a later
// tool reads it back:
//   grant-users-full-control <path>
//   defender-real-time-protection on
//   delete-at-restart <source>
//   rename-at-restart <source> <destination>
// Nothing changes any permission: nothing is ever made writable for other users. The Defender state is
// the defender_protection setting of <prefix>/machine.ini (on or off; no setting: there is no Defender);
// switching protection on sets it to on.
//
// Thread safety: every method may be called from any thread; lines are appended whole under the log's
// lock.
#pragma once

#include <string_view>

#include "Source/System/SystemChanges/SystemChanges.h"

namespace Kestrune::Platform {

constexpr std::string_view SystemChangesLogFile = "system-changes.log";

class HostSystemChanges : public SystemChanges::SystemChangesPlatform {
 public:
  HostSystemChanges() = default;
  HostSystemChanges(const HostSystemChanges&) = delete;
  HostSystemChanges& operator=(const HostSystemChanges&) = delete;

  bool GrantUsersFullControl(const char* path) override;
  SystemChanges::DefenderState GetDefenderProtection() override;
  bool EnableDefenderProtection() override;
  bool ScheduleAtRestart(const char* source, const char* destination) override;
  bool RequestRestart() override;
};

}  // namespace Kestrune::Platform
