// The process-wide objects of the installer (the main window object, the installer state and engine,
// the symbol tables, the conditions, the log, the conflict manager, the progress range stack) are made
// here in one fixed order before anything else of the process runs, so none of them is first made by
// whichever code happens to touch it first. Each lives in its getter as a function-local static, and the
// language destroys those in the reverse order of their construction: at exit every object goes before
// the objects made ahead of it, which it may still use while it is torn down. The installer data alone is
// never destroyed: the data archives it keeps would close after the archive store; the run lets them go
// at its shutdown. Between the installer
// state and the main window object, a use of the file module is held, so files can still be closed
// while the state goes, and the main window object is the last installer object to go.
//
// After them the installer's random state is seeded from the millisecond clock, so two processes draw
// different temporary and trash names, and the download statistics start counting.
//
// Objects first made later, during the run, are destroyed before all of these. The web client, which
// shutdown stops, is stopped again at exit before any of them goes, also when the process exits
// without shutdown.
//
// Thread safety: call on the start-up thread before any other thread exists.
#pragma once

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class ConflictManager;
class FlowPages;
class InstallLog;
class InstallStateContext;
class InstallerData;
class InstallerEngine;
class InstallerProductData;
class InstallerState;
class InstallerWindow;
class LocalizationTable;
class MessageTable;
class ProgressRangeStack;
class SymbolTable;

// The process objects, as the run hands them to what it starts.
struct ProcessObjects {
  InstallerWindow& window;
  InstallerState& state;
  InstallerEngine& engine;
  MessageTable& installerLocalization;
  LocalizationTable& pageLocalization;
  LocalizationTable& pageVisuals;
  Conditions& conditions;
  InstallerProductData& productData;
  SymbolTable& productDefs;
  InstallLog& log;
  SymbolTable& symbols;
  ConflictManager& conflicts;
  ProgressRangeStack& progressRanges;
  Process::ProcessPlatform& processes;  // programs, temporary folders, owner locks, stop requests
  // The operations' context of the flows' install, over the objects above and the system's services. The
  // file list's operations keep it, so it lives as long as the process.
  InstallStateContext& flowContext;
  // The installer data of the run: its data index and the data archives it keeps open.
  InstallerData& installerData;
  // The flows' pages until the front end installs its page view: located in the installer data.
  FlowPages& locatedPages;
};

// Called right after each process object is made, with the object's name (the names of
// ProcessObjects.cpp, in their order).
using ProcessObjectWatcher = void (*)(const char* name);

// Makes every process-wide object, in its order, telling `afterEach` (when not null) of each, and
// returns them; later calls only return them.
const ProcessObjects& MakeProcessObjects(ProcessObjectWatcher afterEach = nullptr);

}  // namespace Kestrune::Installer
