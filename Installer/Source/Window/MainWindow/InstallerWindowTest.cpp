#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::SandboxPrefix;
namespace File = Kestrune::File;

namespace {

class InstallerWindowTest : public ::testing::Test {
 protected:
  SandboxPrefix sandbox_;
  InstallerProductData product_;
  Conditions conditions_;
  Kestrune::Installer::DataTesting::OwnInstallerData data_;
};

class ScriptedGuard : public InstallCloseGuard {
 public:
  bool IsInstallRunning() override { return running; }
  void RequestCancel() override { ++cancelRequests; }
  bool running = true;
  int cancelRequests = 0;
};

TEST_F(InstallerWindowTest, ClassNameComesFromTheFirstProductNameDefined) {
  EXPECT_EQ(GetWindowClassName(product_), "");
  product_.Define("ProductName", "Dunmarrow");
  EXPECT_EQ(GetWindowClassName(product_), "(Kestrune Entertainment) Dunmarrow Installer");
  product_.Define("DisplayProductName", "Dunmarrow Hollow");
  EXPECT_EQ(GetWindowClassName(product_), "(Kestrune Entertainment) Dunmarrow Hollow Installer");
  product_.Define("ApplicationName", "Dunmarrow Launcher");
  EXPECT_EQ(GetWindowClassName(product_), "(Kestrune Entertainment) Dunmarrow Launcher Installer");
}

TEST_F(InstallerWindowTest, DesktopClassIsTheProductsWordsWithoutVendorOrDoubledWord) {
  EXPECT_EQ(GetDesktopWindowClass(product_), "");
  const struct {
    const char* applicationName;
    const char* desktopClass;
  } cases[] = {
      {"Dunmarrow", "Dunmarrow-Installer"},
      {"Dunmarrow Hollow Installer", "Dunmarrow-Hollow-Installer"},
      {"Dunmarrow: Hollow (Gold)", "Dunmarrow-Hollow-Gold-Installer"},
      {"\xeb\x8d\x98\xeb\xa7\x88\xeb\xa1\x9c", "\xeb\x8d\x98\xeb\xa7\x88\xeb\xa1\x9c-Installer"},
  };
  for (const auto& each : cases) {
    product_.Define("ApplicationName", each.applicationName);
    EXPECT_EQ(GetDesktopWindowClass(product_), each.desktopClass) << each.applicationName;
  }
}

// One test runs the window's whole life, since the window is one per process.
TEST_F(InstallerWindowTest, CallsFromWorkersCloseDuringAnInstallAndClosingOnce) {
  int calls = 0;
  EXPECT_FALSE(CallOnUIThread([](void* count) { ++*static_cast<int*>(count); }, &calls, false));  // no window yet

  const auto headless = Kestrune::Window::MakeHeadlessWindowBackend();
  Kestrune::Window::SetWindowBackend(headless.get());
  InstallerWindow& window = GetInstallerWindow();
  ScriptedGuard guard;
  window.SetCloseGuard(&guard);
  window.SetClientSize(800, 600);
  ASSERT_TRUE(window.CreateMainWindow({*headless, product_, conditions_, data_.data}));
  EXPECT_EQ(window.GetTitle(), "<Installer>");  // the localized text; no table is loaded here
  // The pages draw into the back buffer of the client size; a present shows it.
  EXPECT_EQ(window.GetBackBuffer().Width(), 800);
  EXPECT_EQ(window.GetBackBuffer().Height(), 600);
  window.GetBackBuffer().Fill({0, 0, 10, 10}, 0xFF336699);
  window.Present({{0, 0, 10, 10}});
  EXPECT_EQ(headless->GetFrame().Pixel(5, 5), 0xFF336699u);
  EXPECT_EQ(headless->GetFrame().Pixel(10, 10), 0u);
  conditions_.Set("PromptForRestart", true);

  std::atomic<bool> workerWaited{false};
  std::thread worker([&] {
    EXPECT_TRUE(CallOnUIThread([](void* count) { ++*static_cast<int*>(count); }, &calls, false));
    EXPECT_TRUE(CallOnUIThread(
        [](void* count) {
          // A waiting call made on the UI thread itself runs at once.
          EXPECT_TRUE(CallOnUIThread([](void* inner) { ++*static_cast<int*>(inner); }, count, true));
          ++*static_cast<int*>(count);
        },
        &calls, true));
    workerWaited = calls == 3;
    QuitInstaller();  // the install runs: only a cancel request
    CallOnUIThread(
        [](void* guardPointer) {
          auto* scripted = static_cast<ScriptedGuard*>(guardPointer);
          scripted->running = false;
          QuitInstaller();
        },
        &guard, false);
  });
  EXPECT_EQ(RunMessageLoop(*headless), 0);
  worker.join();
  EXPECT_TRUE(workerWaited);
  EXPECT_EQ(guard.cancelRequests, 1);
  EXPECT_FALSE(window.Exists());
  // The restart question was asked (and answered No, the preset): the condition is cleared, no restart.
  EXPECT_FALSE(conditions_.Test("PromptForRestart"));
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/system-changes.log"));

  // The closing steps ran once: a second run changes nothing, and calls find no window.
  conditions_.Set("PromptForRestart", true);
  window.RunClosingSteps();
  EXPECT_TRUE(conditions_.Test("PromptForRestart"));
  EXPECT_FALSE(CallOnUIThread([](void*) {}, nullptr, true));
  conditions_.Set("PromptForRestart", false);
  Kestrune::Window::SetWindowBackend(nullptr);
}

// What each call after the first picture saw: the presents made by then.
struct AfterPresent {
  Kestrune::Window::WindowBackend* backend;
  std::vector<std::uint64_t> presentsSeen;
};

void NotePresents(void* data) {
  auto* seen = static_cast<AfterPresent*>(data);
  seen->presentsSeen.push_back(seen->backend->GetPresentCount());
}

TEST_F(InstallerWindowTest, CallsAfterTheFirstPictureRunOnceItIsShownAndNotWithinIt) {
  const auto headless = Kestrune::Window::MakeHeadlessWindowBackend();
  Kestrune::Window::SetWindowBackend(headless.get());
  InstallerWindow& window = GetInstallerWindow();
  window.SetCloseGuard(nullptr);
  window.SetClientSize(64, 48);
  ASSERT_TRUE(window.CreateMainWindow({*headless, product_, conditions_, data_.data}));
  AfterPresent seen{headless.get(), {}};
  window.CallAfterFirstPresent(&NotePresents, &seen);
  ASSERT_TRUE(CallOnUIThread(
      [](void* data) {
        auto* noted = static_cast<AfterPresent*>(data);
        // Nothing ran before the window showed a picture, and the present itself runs nothing.
        EXPECT_TRUE(noted->presentsSeen.empty());
        GetInstallerWindow().Present();
        EXPECT_TRUE(noted->presentsSeen.empty());
        // Asked for after the first picture, a call is posted at once; a second present posts nothing.
        GetInstallerWindow().CallAfterFirstPresent(&NotePresents, data);
        GetInstallerWindow().Present();
        QuitInstaller();
      },
      &seen, false));
  EXPECT_EQ(RunMessageLoop(*headless), 0);
  EXPECT_EQ(seen.presentsSeen, (std::vector<std::uint64_t>{2, 2}));
  Kestrune::Window::SetWindowBackend(nullptr);
}

TEST_F(InstallerWindowTest, SecondInstanceOfAProductSeesTheFirst) {
  product_.Define("ProductName", "Dunmarrow");
  std::filesystem::create_directories(sandbox_.DriveC("windows/Temp"));
  // The first instance, holding the product's lock.
  File::FileHandle first = nullptr;
  ASSERT_TRUE(File::OpenPath("C:\\windows\\Temp\\(Kestrune Entertainment) Dunmarrow Installer.lock",
                             File::OpenRead | File::OpenWrite | File::OpenLock, &first));
  EXPECT_TRUE(IsAnotherInstanceRunning(Kestrune::Process::GetHostProcessPlatform(),
                                       Kestrune::OperatingSystem::GetOperatingSystem(), product_));
  EXPECT_FALSE(IsAnotherInstanceRunning(Kestrune::Process::GetHostProcessPlatform(),
                                        Kestrune::OperatingSystem::GetOperatingSystem(),
                                        product_));  // decided once per process
  EXPECT_TRUE(File::Close(first));
}

}  // namespace
