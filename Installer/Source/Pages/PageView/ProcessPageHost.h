// The installer's page host: the page view over the process's objects. Start-up's entry point makes it
// once the process objects are made and hands it to the page front end; a page test makes its own. The
// flows' seams and the usage report are asked for through the flows' objects on each use, and the window
// system on each use too: the run sets the seams and chooses the window system while the view stands.
//
// Thread safety: as PageHost; make and destroy it on the UI thread.
#pragma once

#include <memory>

#include "Installer/Source/Pages/PageView/PageHost.h"

namespace Kestrune::Installer {

struct ProcessObjects;

class ProcessPageHost final : public PageHost {
 public:
  // `objects` outlive the host.
  explicit ProcessPageHost(const ProcessObjects& objects);
  ~ProcessPageHost() override;
  ProcessPageHost(const ProcessPageHost&) = delete;
  ProcessPageHost& operator=(const ProcessPageHost&) = delete;

  PageView& Page() override;
  SymbolTable& Symbols() override;
  Conditions& PageConditions() override;
  InstallerProductData& ProductData() override;
  SymbolTable& ProductDefs() override;
  LocalizationTable& Localization() override;
  LocalizationTable& PageLocalization() override;
  LocalizationTable& PageVisuals() override;
  InstallerWindow& MainWindow() override;
  Window::WindowBackend& Backend() override;
  Process::ProcessPlatform& Processes() override;
  Shell::ShellPlatform& SystemShell() override;
  InstallerEngine& Engine() override;
  InstallerState& State() override;
  UsageReport& Usage() override;
  FlowSounds& Sounds() override;
  FlowDecisions& Decisions() override;
  FlowPages& Pages() override;
  FlowObjects Flow() override;

 private:
  const ProcessObjects& objects_;
  // Goes while everything its teardown reaches still stands.
  std::unique_ptr<PageView> view_;
};

}  // namespace Kestrune::Installer
