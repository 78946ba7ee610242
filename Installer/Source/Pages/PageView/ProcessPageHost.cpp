/*
 * Lets the page view reach the installer's objects through the PageHost interface, forwarding most
 * requests to the references gathered in ProcessObjects. The host owns the view and passes itself
 * to it, so calls run both ways: callers reach the view through Page(), and the view reaches the
 * process through the other getters. The flow getters share Flow(), which asks for the flows'
 * objects anew on each call.
 */
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Flow/InstallFlow/FlowObjects.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

// The view receives a host still under construction. objects_ is declared before view_ and so is
// already bound if the view's constructor calls a getter, but Page() has no view to return until
// that constructor is done.
ProcessPageHost::ProcessPageHost(const ProcessObjects& objects)
    : objects_(objects), view_(std::make_unique<PageView>(*this)) {}

ProcessPageHost::~ProcessPageHost() { view_.reset(); }

PageView& ProcessPageHost::Page() { return *view_; }

SymbolTable& ProcessPageHost::Symbols() { return objects_.symbols; }
Conditions& ProcessPageHost::PageConditions() { return objects_.conditions; }
InstallerProductData& ProcessPageHost::ProductData() { return objects_.productData; }
SymbolTable& ProcessPageHost::ProductDefs() { return objects_.productDefs; }
LocalizationTable& ProcessPageHost::Localization() { return objects_.installerLocalization; }
LocalizationTable& ProcessPageHost::PageLocalization() { return objects_.pageLocalization; }
LocalizationTable& ProcessPageHost::PageVisuals() { return objects_.pageVisuals; }
InstallerWindow& ProcessPageHost::MainWindow() { return objects_.window; }
Window::WindowBackend& ProcessPageHost::Backend() { return Window::GetWindowBackend(); }
Process::ProcessPlatform& ProcessPageHost::Processes() { return objects_.processes; }
Shell::ShellPlatform& ProcessPageHost::SystemShell() { return objects_.flowContext.Objects().shell; }
InstallerEngine& ProcessPageHost::Engine() { return objects_.engine; }
InstallerState& ProcessPageHost::State() { return objects_.state; }
// Flow() returns a temporary, so the reference handed out must come from a reference member, which
// outlives it.
UsageReport& ProcessPageHost::Usage() { return Flow().report; }
FlowSounds& ProcessPageHost::Sounds() { return Flow().sounds; }
FlowDecisions& ProcessPageHost::Decisions() { return Flow().decisions; }
FlowPages& ProcessPageHost::Pages() { return Flow().pages; }
FlowObjects ProcessPageHost::Flow() { return FlowObjectsOf(objects_); }

}  // namespace Kestrune::Installer
