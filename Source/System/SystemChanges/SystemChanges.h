// Changes the installer makes to the machine beyond its files and the registry: granting the Users
// group full control of a folder, switching Windows Defender's real-time protection on, deleting or
// renaming files when the machine next starts, and restarting the machine. The host's implementation lives in
// Source/Platform/SystemChanges.
//
// Thread safety: every method may be called from any thread.
#pragma once

namespace Kestrune::SystemChanges {

enum class DefenderState {
  Missing,  // no Defender to ask: nothing can be switched
  Off,      // real-time protection is off
  On,
};

class SystemChangesPlatform {
 public:
  virtual ~SystemChangesPlatform() = default;

  // Lets the Users group read, change and delete the file or folder at `path` (a program path) and,
  // for a folder, everything that will be made in it. False (with an error record) when the path does
  // not exist or the grant could not be made.
  virtual bool GrantUsersFullControl(const char* path) = 0;

  // The state of real-time protection.
  virtual DefenderState GetDefenderProtection() = 0;
  // Switches real-time protection on; false when there is no Defender or the switch failed.
  virtual bool EnableDefenderProtection() = 0;

  // At the next start of the machine, `source` (a program path) is renamed to `destination`, or deleted
  // when `destination` is null. Requests are carried out in the order they were made. False (with an
  // error record) when the request could not be recorded.
  virtual bool ScheduleAtRestart(const char* source, const char* destination) = 0;

  // Asks the machine to restart; false (with an error record) when the request was refused.
  virtual bool RequestRestart() = 0;
};

// The host's, defined in Source/Platform/SystemChanges.
SystemChangesPlatform& GetSystemChanges();

}  // namespace Kestrune::SystemChanges
