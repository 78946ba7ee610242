// RepackObjects: the objects of the run that the repack operations, their targets, work orders and jobs
// use. The operation context hands them to the operations, an operation to its converter, the converter
// to the builder of a work order, and the builder to each job it makes, so nothing of the repack
// pipeline looks them up while it runs.
//
// Thread safety: a bundle of references; each object says how it may be used.
#pragma once

namespace Kestrune::Installer {

class Conditions;
class ConflictManager;
class InstallLog;
class InstallerEngine;
class InstallerProductData;
class InstallerState;
class LocalizationTable;
class SymbolTable;

// Every object outlives the jobs: they are the run's own.
struct RepackObjects {
  // The job controller the orders go to, its status queue and hold, the current repack target, and
  // the paths and search lists inputs are resolved with.
  InstallerState& state;
  const InstallerEngine& engine;            // the cancel flags
  InstallLog& log;                          // the installation log, added to under one lock
  const InstallerProductData& productData;  // web install, the installer data medium, reuse and sizes
  ConflictManager& conflicts;               // where a loose input lay before this pass
  const Conditions& conditions;             // UpgradeInstall and CleanInstall
  const SymbolTable& symbols;               // what attribute values are expanded through
  const LocalizationTable& messages;        // what the jobs' messages are worded through
};

}  // namespace Kestrune::Installer
