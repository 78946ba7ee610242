// check-pages: checks the page set of an installer-data folder (the folder that holds InstallCD) with
// the installer's own page parser, on a headless window. Usage: check-pages FOLDER. Prints one line per
// problem ("file:line: message", the file as the installer data names it) and exits 1 when there was
// one, 0 for a clean set, 2 for a wrong command line.
#include <cstdio>
#include <cstring>
#include <memory>

#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Pages/PageCheck/PageCheck.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/WindowBackend.h"

int main(int count, char** arguments) {
  using namespace Kestrune::Installer;
  if (count != 2 || std::strcmp(arguments[1], "--help") == 0) {
    std::fprintf(count == 2 ? stdout : stderr, "usage: check-pages INSTALLER-DATA-FOLDER\n");
    return count == 2 ? 0 : 2;
  }
  auto backend = Kestrune::Window::MakeHeadlessWindowBackend();
  backend->UseVirtualClock(1000);
  Kestrune::Window::SetWindowBackend(backend.get());
  const ProcessObjects objects = MakeProcessObjects();
  SetTextData(&objects.installerData);
  ProcessPageHost pageHost(objects);
  PageFrontEnd pages(pageHost);
  InstallPageFrontEnd(pages);
  PageHost& host = pages.Host();
  if (!host.MainWindow().CreateMainWindow(
          {*backend, host.ProductData(), host.PageConditions(), objects.installerData})) {
    std::fprintf(stderr, "check-pages: the headless window could not be made\n");
    return 1;
  }
  const auto mistakes = CheckPageSet(host, arguments[1]);
  for (const PageMistake& mistake : mistakes) std::printf("%s\n", DescribePageMistake(mistake).c_str());
  if (mistakes.empty()) std::printf("%s: the page set is clean\n", arguments[1]);
  // As the installer's own shutdown: the page, then the caches its pages filled, then the data folder.
  host.Page().Clear();
  RemovePageFrontEnd(pages);
  ReleaseFontCache();
  ReleaseImageCache();
  ReleaseFileDataCache();
  RemoveInstallerTempFolder();
  return mistakes.empty() ? 0 : 1;
}
