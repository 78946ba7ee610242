// The balloon through the shell stand-in's log in a sandbox prefix, and as the desktop's notification.
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Engine/InstallerData/Test/OwnInstallerData.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NotificationTestServer.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

TEST(TrayNotice, TextsAreCutBetweenCodePoints) {
  const std::string ascii(70, 'a');
  const std::string twoByte = "\xC3\xA9";           // é: one unit
  const std::string fourByte = "\xF0\x9F\x8E\xAE";  // a game controller, outside the basic plane: two units
  struct Case {
    std::string text;
    std::size_t units;
    std::string cut;
  };
  const Case cases[] = {
      {ascii, 63, std::string(63, 'a')},
      {"short", 63, "short"},
      {std::string(62, 'a') + twoByte + "b", 63, std::string(62, 'a') + twoByte},
      {std::string(62, 'a') + fourByte, 63, std::string(62, 'a')},  // the pair would not fit: left out whole
      {std::string(61, 'a') + fourByte + "b", 63, std::string(61, 'a') + fourByte},
      {"", 63, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CutToUtf16Units(c.text, c.units), c.cut) << c.text;
}

class TrayNoticeTest : public ::testing::Test {
 protected:
  TrayNoticeTest() : backend_(Kestrune::Window::MakeHeadlessWindowBackend()) {
    Kestrune::Window::SetWindowBackend(backend_.get());
    EXPECT_TRUE(GetInstallerWindow().CreateMainWindow({*backend_, product_, conditions_, data_.data}));
  }
  ~TrayNoticeTest() override { Kestrune::Window::SetWindowBackend(nullptr); }
  std::string Notices() const {
    const std::string path = sandbox_.Prefix() + "/shell-notices.log";
    return std::filesystem::exists(path) ? Kestrune::Testing::ReadFileText(path) : "";
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  // No notification of the tests reaches the desktop the tests run on.
  Kestrune::Testing::ScopedEnvironment bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sandbox_.Join("no-bus")};
  std::unique_ptr<Kestrune::Window::HeadlessWindowBackend> backend_;
  InstallerProductData product_;
  Conditions conditions_;
  Kestrune::Installer::DataTesting::OwnInstallerData data_;
};

TEST_F(TrayNoticeTest, ShownOnlyWhileTheInstallerIsNotInFront) {
  ShowTrayBalloon(Kestrune::Shell::GetShell(), GetInstallerWindow(), "Dunmarrow", "The installation was successful.");
  RemoveTrayIcon(Kestrune::Shell::GetShell(), GetInstallerWindow());
  EXPECT_EQ(Notices(), "");  // in front: no balloon, and no icon to remove

  backend_->SetInFront(false);
  const std::string title = std::string(100, 'T') + "\tend";
  ShowTrayBalloon(Kestrune::Shell::GetShell(), GetInstallerWindow(), title, "The installation\nwas successful.");
  RemoveTrayIcon(Kestrune::Shell::GetShell(), GetInstallerWindow());
  RemoveTrayIcon(Kestrune::Shell::GetShell(), GetInstallerWindow());  // gone already
  EXPECT_EQ(Notices(), "tray-balloon\t" + std::string(100, 'T') + " end\t" + std::string(63, 'T') +
                           "\tThe installation was successful.\ntray-removed\n");
}

// The desktop shows the balloon: the product as the application, its title cut to the balloon title's
// room, the text and the default icon; removing the icon closes it there.
TEST_F(TrayNoticeTest, TheDesktopShowsTheBalloonUntilTheIconGoes) {
  KESTRUNE_REQUIRE_TOOLS("dbus-daemon");
  Kestrune::Testing::NotificationTestServer server(sandbox_);
  Kestrune::Testing::ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", server.Address());
  backend_->SetInFront(false);
  const std::string title(100, 'T');
  ShowTrayBalloon(Kestrune::Shell::GetShell(), GetInstallerWindow(), title, "The installation was successful.");
  RemoveTrayIcon(Kestrune::Shell::GetShell(), GetInstallerWindow());
  const std::vector<Kestrune::Testing::NotificationTestServer::Call> calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "Notify");
  EXPECT_EQ(calls[0].appName, title);
  EXPECT_EQ(calls[0].summary, std::string(TrayTitleUnits, 'T'));
  EXPECT_EQ(calls[0].body, "The installation was successful.");
  EXPECT_EQ(calls[0].icon, DefaultTrayIcon);
  EXPECT_EQ(calls[1].method, "CloseNotification");
  EXPECT_EQ(calls[1].id, 41u);
}

}  // namespace
