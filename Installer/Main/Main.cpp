// The installer executable: the process is the start-up sequence, the message loop and shutdown.
#include <string_view>

#include "Installer/Source/App/Startup/Startup.h"
#include "Installer/Source/FrontEnd/InstallFlow/InstallFlow.h"

namespace {

// An install start-up begins by itself (an unattended run, an automatic install): the main install flow,
// which takes the destination start-up stored.
void StartInstallFlow(const char*, std::string_view conditions) { Kestrune::Installer::BeginInstallFlow(conditions); }

}  // namespace

int main(int count, char** arguments) {
  Kestrune::Installer::SetInstallFlowStarter(&StartInstallFlow);
  return Kestrune::Installer::RunInstaller(count, arguments);
}
