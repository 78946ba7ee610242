// What the phase runs and the operations need of the controller of the running install (the installer
// engine): the cancel flag, the hold while the person is asked whether to stop, the wait for the jobs
// that operations queued on the worker pools, and the archive checks that run ahead of the execute phase.
#pragma once

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class ArchiveChecks;  // Engine/FileList/ArchiveChecks

class InstallRun {
 public:
  virtual ~InstallRun() = default;

  virtual bool IsCancelRequested() const = 0;
  // Asks every part of the install to stop (ignored while cancelling is locked).
  virtual void RequestCancel() = 0;
  // Between two steps of the install thread: returns once the install is not held (the person is being
  // asked whether to stop it); false when a stop was asked for. A run that is never held only says so.
  virtual bool WaitWhileHeld() { return !IsCancelRequested(); }
  // Stops every job and drops the statuses they queued; returns when no job runs any more.
  virtual void AbortJobs() = 0;
  // Waits for the queued jobs and returns the worst status they reported; in producer mode it returns
  // early once the pending jobs fall to the low water mark.
  virtual InstallerStatus WaitForJobs(bool producerMode) = 0;
  // The signature checks of the install's archives that run ahead of their use (ArchiveChecks.h); null
  // where none do, and the archive elements then check their archives themselves.
  virtual ArchiveChecks* GetArchiveChecks() { return nullptr; }
};

}  // namespace Kestrune::Installer
