// What the page on screen, its widgets' actions and the code that builds and checks pages need of the
// process: the page view itself, the symbol tables, the page conditions, the window and its backend,
// the programs and the desktop's shell, the install's controller and state, the usage report, the flows' seams for sounds, decisions and
// pages, and the objects the flows a page starts work on. Pages code is handed a PageHost
// instead of reaching for the process-wide objects, so a test can hand it objects of its own.
// The installer has one, over the process's objects (ProcessPageHost.h).
//
// Thread safety: the objects are the ones the installer shares; each says which thread may use it.
#pragma once

namespace Kestrune::Process {
class ProcessPlatform;
}
namespace Kestrune::Shell {
class ShellPlatform;
}
namespace Kestrune::Window {
class WindowBackend;
}

namespace Kestrune::Installer {

class Conditions;
class FlowDecisions;
struct FlowObjects;
class FlowPages;
class FlowSounds;
class InstallerEngine;
class InstallerProductData;
class InstallerState;
class InstallerWindow;
class LocalizationTable;
class PageView;
class SymbolTable;
class UsageReport;

class PageHost {
 public:
  virtual ~PageHost() = default;

  // The page on screen.
  virtual PageView& Page() = 0;
  // Run-time values: page input fields, BootstrapEXE and the like.
  virtual SymbolTable& Symbols() = 0;
  // The conditions the pages are built from.
  virtual Conditions& PageConditions() = 0;
  // Product values (ProductVariant.xml, then ProductData.xml) and definitions (ProductDefs.xml).
  virtual InstallerProductData& ProductData() = 0;
  virtual SymbolTable& ProductDefs() = 0;
  // Message texts, texts of the pages, metrics of the pages.
  virtual LocalizationTable& Localization() = 0;
  virtual LocalizationTable& PageLocalization() = 0;
  virtual LocalizationTable& PageVisuals() = 0;
  // The main window the page is shown in.
  virtual InstallerWindow& MainWindow() = 0;
  // The window system under it: the clock, the processor count, the clipboard, modal loops.
  virtual Window::WindowBackend& Backend() = 0;
  // The programs a page starts and the addresses it opens go through it.
  virtual Process::ProcessPlatform& Processes() = 0;
  // The desktop's shell; without a desktop it keeps what was asked of it.
  virtual Shell::ShellPlatform& SystemShell() = 0;
  // The controller of the install: running, cancelled, muted.
  virtual InstallerEngine& Engine() = 0;
  // The install's paths and records (the install path, the uninstall data folder...).
  virtual InstallerState& State() = 0;
  // Where the pages shown are reported.
  virtual UsageReport& Usage() = 0;
  // The flows' sounds, decisions and pages.
  virtual FlowSounds& Sounds() = 0;
  virtual FlowDecisions& Decisions() = 0;
  virtual FlowPages& Pages() = 0;
  // What the flows a page starts (the install, the folder and licence dialogs) work on, as they stand now.
  virtual FlowObjects Flow() = 0;
};

}  // namespace Kestrune::Installer
