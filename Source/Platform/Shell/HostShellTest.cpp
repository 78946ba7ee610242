#include "Source/System/Shell/ShellLinks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/Platform/Shell/internal/ShellLinkFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FaultFileLayer.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NotificationTestServer.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/ScopedEnvironment.h"
#include "Tests/Support/TemporaryFolder.h"

using Kestrune::Platform::BuildShellLinkFile;
using Kestrune::Shell::GetShell;
using Kestrune::Shell::ShellLink;
using Kestrune::Testing::HaveTools;
using Kestrune::Testing::NotificationTestServer;
using Kestrune::Testing::ReadFileText;
using Kestrune::Testing::RunCommand;
using Kestrune::Testing::SandboxPrefix;
using Kestrune::Testing::ScopedEnvironment;
using Kestrune::Testing::WriteFileText;

namespace {

class HostShellTest : public ::testing::Test {
 protected:
  HostShellTest()
      : desktop_("XDG_DESKTOP_DIR", sandbox_.Join("xdg/Desktop")), data_("XDG_DATA_HOME", sandbox_.Join("xdg/data")) {
    Settings("user_name = player\n");
  }
  void Settings(const std::string& text) { WriteFileText(sandbox_.Prefix() + "/machine.ini", text); }

  SandboxPrefix sandbox_;
  ScopedEnvironment desktop_;
  ScopedEnvironment data_;
  const ShellLink play_{"C:\\Games\\Dunmarrow\\Ryn.exe", "C:\\Games\\Dunmarrow\\", "Play Dunmarrow"};
};

TEST_F(HostShellTest, LinkFileIsReadByTheReferenceReader) {
  ASSERT_TRUE(GetShell().CreateLink("C:\\Games\\Links\\Play.lnk", play_));
  const std::string link = sandbox_.DriveC("Games/Links/Play.lnk");
  const std::string bytes = ReadFileText(link);
  ASSERT_GE(bytes.size(), 0x4Cu);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x4C\0\0\0", 4));
  EXPECT_FALSE(std::filesystem::exists(link + ".partial"));
  if (!HaveTools({"lnkinfo"})) return;
  const std::string info = RunCommand("lnkinfo '" + link + "'");
  EXPECT_NE(info.find("C:\\Games\\Dunmarrow\\Ryn.exe"), std::string::npos) << info;
  EXPECT_NE(info.find("Play Dunmarrow"), std::string::npos) << info;
  EXPECT_NE(info.find("Working directory"), std::string::npos) << info;
  EXPECT_NE(info.find("C:\\Games\\Dunmarrow\\"), std::string::npos) << info;
}

TEST_F(HostShellTest, DesktopAndStartMenuLinksGetValidDesktopEntries) {
  struct Case {
    const char* link;
    const char* entry;  // below the sandbox
  };
  const std::vector<Case> cases = {
      {"C:\\users\\player\\Desktop\\Dunmarrow.lnk", "xdg/Desktop/Dunmarrow.desktop"},
      {"C:\\users\\Public\\Desktop\\Dunmarrow.lnk", "xdg/Desktop/Dunmarrow.desktop"},
      {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Dunmarrow\\Play.lnk",
       "xdg/data/applications/kestrune-Dunmarrow-Play.desktop"},
      {"c:\\users\\PLAYER\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Play.lnk",
       "xdg/data/applications/kestrune-Play.desktop"},
      // File names of letters, digits, dots and dashes: blanks and other characters become dashes.
      {"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Dun Marrow\\Read Me (2).lnk",
       "xdg/data/applications/kestrune-Dun-Marrow-Read-Me--2-.desktop"},
      {"C:\\users\\Public\\Desktop\\Dun Marrow \xC3\xA9.lnk", "xdg/Desktop/Dun-Marrow---.desktop"},
  };
  // A target whose name needs every kind of escape, and a description with a line end.
  std::filesystem::create_directories(sandbox_.DriveC("Games/Dunmarrow"));
  const ShellLink odd{"C:\\Games\\Dunmarrow\\R$y \"n\" 100%.exe", "C:\\Games\\Dunmarrow\\", "Play\nnow"};
  for (const Case& c : cases) {
    const std::string entry = sandbox_.Join(c.entry);
    std::filesystem::remove(entry);
    ASSERT_TRUE(GetShell().CreateLink(c.link, odd)) << c.link;
    ASSERT_TRUE(std::filesystem::exists(entry)) << c.entry;
    const std::string text = ReadFileText(entry);
    EXPECT_NE(text.find("Exec=\"" + sandbox_.DriveC("Games/Dunmarrow/R\\\\$y \\\\\"n\\\\\" 100%%.exe") + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Comment=Play now\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nCategories=Game;\n"), std::string::npos) << text;
    // Desktops start a launcher on the desktop without asking only when it is executable.
    const bool onDesktop = std::string(c.entry).starts_with("xdg/Desktop/");
    const auto mode = std::filesystem::status(entry).permissions();
    EXPECT_EQ((mode & std::filesystem::perms::owner_exec) != std::filesystem::perms::none, onDesktop) << c.entry;
    EXPECT_EQ(mode & std::filesystem::perms::others_write, std::filesystem::perms::none) << c.entry;
    if (HaveTools({"desktop-file-validate"})) {
      int exitCode = -1;
      const std::string report = RunCommand("desktop-file-validate '" + entry + "' 2>&1", &exitCode);
      EXPECT_EQ(exitCode, 0) << report;
    }
  }
  // Links elsewhere get no entry.
  ASSERT_TRUE(GetShell().CreateLink("C:\\Games\\Dunmarrow\\Play.lnk", play_));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox_.Join("xdg/data/applications")),
                          std::filesystem::directory_iterator()),
            3);
}

// A link's entry starts a program itself and hands a document or a folder to the desktop's opener, as
// Windows opens a document with the program of its type; a target not there yet is taken for a program.
TEST_F(HostShellTest, EntriesStartProgramsAndOpenDocuments) {
  namespace fs = std::filesystem;
  struct Case {
    const char* target;
    fs::perms mode;    // none: the target is missing; unknown: it is a folder
    const char* exec;  // the Exec line's start, before the quoted host path
  };
  const std::vector<Case> cases = {
      {"Ryn.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, "Exec="},
      {"Read Me.txt", fs::perms::owner_read | fs::perms::owner_write, "Exec=xdg-open "},
      {"Later.exe", fs::perms::none, "Exec="},
      {"Saves", fs::perms::unknown, "Exec=xdg-open "},
  };
  const std::string entry = sandbox_.Join("xdg/Desktop/Dunmarrow.desktop");
  for (const Case& c : cases) {
    const std::string host = sandbox_.DriveC(std::string("Games/Dunmarrow/") + c.target);
    fs::create_directories(fs::path(host).parent_path());
    if (c.mode == fs::perms::unknown) {
      fs::create_directories(host);
    } else if (c.mode != fs::perms::none) {
      WriteFileText(host, "#!/bin/sh\n");
      fs::permissions(host, c.mode);
    }
    const ShellLink link{std::string("C:\\Games\\Dunmarrow\\") + c.target, "C:\\Games\\Dunmarrow\\", "Dunmarrow"};
    ASSERT_TRUE(GetShell().CreateLink("C:\\users\\Public\\Desktop\\Dunmarrow.lnk", link)) << c.target;
    const std::string text = ReadFileText(entry);
    EXPECT_NE(text.find(std::string("\n") + c.exec + "\"" + host + "\"\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Comment="), std::string::npos) << "a tooltip that repeats the name is no comment: " << text;
    if (HaveTools({"desktop-file-validate"})) {
      int exitCode = -1;
      const std::string report = RunCommand("desktop-file-validate '" + entry + "' 2>&1", &exitCode);
      EXPECT_EQ(exitCode, 0) << report;
      EXPECT_EQ(report, "") << text;
    }
  }
}

// A program's entry shows the picture installed beside it with its name; a document's, or a program's
// without one, names no icon.
TEST_F(HostShellTest, EntriesNameTheProgramsIcon) {
  const std::string program = sandbox_.DriveC("Games/Dunmarrow/Ryn.exe");
  const std::string icon = sandbox_.DriveC("Games/Dunmarrow/Ryn.png");
  std::filesystem::create_directories(std::filesystem::path(program).parent_path());
  WriteFileText(program, "#!/bin/sh\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  WriteFileText(sandbox_.DriveC("Games/Dunmarrow/Read Me.txt"), "read me");
  WriteFileText(sandbox_.DriveC("Games/Dunmarrow/Read Me.png"), "not the document's icon");
  struct Case {
    const char* target;
    bool iconThere;
    std::string iconLine;  // empty: none
  };
  // A document shows the icon of the program beside it (the game's), not a picture of its own name.
  const std::vector<Case> cases = {
      {"Ryn.exe", true, "Icon=" + icon + "\n"},
      {"Ryn.exe", false, ""},
      {"Read Me.txt", true, "Icon=" + icon + "\n"},
      {"Read Me.txt", false, ""},
  };
  const std::string entry = sandbox_.Join("xdg/Desktop/Dunmarrow.desktop");
  for (const Case& c : cases) {
    if (c.iconThere) {
      WriteFileText(icon, "\x89PNG");
    } else {
      std::filesystem::remove(icon);
    }
    const ShellLink link{std::string("C:\\Games\\Dunmarrow\\") + c.target, "", "Dunmarrow"};
    ASSERT_TRUE(GetShell().CreateLink("C:\\users\\Public\\Desktop\\Dunmarrow.lnk", link)) << c.target;
    const std::string text = ReadFileText(entry);
    if (c.iconLine.empty()) {
      EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.iconLine), std::string::npos) << text;
    }
    if (HaveTools({"desktop-file-validate"})) {
      int exitCode = -1;
      const std::string report = RunCommand("desktop-file-validate '" + entry + "' 2>&1", &exitCode);
      EXPECT_EQ(exitCode, 0) << report;
      EXPECT_EQ(report, "") << text;
    }
  }
}

TEST_F(HostShellTest, FailedWriteLeavesTheEarlierLink) {
  ASSERT_TRUE(GetShell().CreateLink("C:\\Games\\Play.lnk", play_));
  const std::string link = sandbox_.DriveC("Games/Play.lnk");
  const std::string before = ReadFileText(link);
  std::filesystem::create_directories(link + ".partial");  // the link cannot be written beside itself
  EXPECT_FALSE(GetShell().CreateLink("C:\\Games\\Play.lnk", ShellLink{"C:\\Other.exe", "", "Other"}));
  EXPECT_EQ(ReadFileText(link), before);
  EXPECT_FALSE(GetShell().CreateLink("C:\\Games\\Play.txt", play_));  // not a link name
}

// Whether a link could be made is known before anything is written: the folders of the link and of its
// desktop entry must be there, or be made in the nearest folder that is there and takes files. (A file
// stands in the way here: a read-only folder would not stop a test run as root.)
TEST_F(HostShellTest, TheCheckFindsAFolderALinkCannotBeWrittenIn) {
  namespace fs = std::filesystem;
  const char* programsLink = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\Dunmarrow\\Play.lnk";
  const char* desktopLink = "C:\\users\\Public\\Desktop\\Dunmarrow.lnk";
  // Nothing there yet: every folder can be made.
  EXPECT_TRUE(GetShell().CheckLinkCanBeMade(programsLink));
  EXPECT_TRUE(GetShell().CheckLinkCanBeMade(desktopLink));
  EXPECT_TRUE(GetShell().CheckLinkCanBeMade("C:\\Games\\Dunmarrow\\Play.lnk"));
  // The applications folder cannot be made: the menu link cannot be made, the desktop one can.
  const std::string applications = sandbox_.Join("xdg/data/applications");
  fs::create_directories(sandbox_.Join("xdg/data"));
  WriteFileText(applications, "not a folder");
  EXPECT_FALSE(GetShell().CheckLinkCanBeMade(programsLink));
  EXPECT_NE(std::string(Kestrune::Debug::GetErrorChain()->message).find(applications), std::string::npos);
  EXPECT_TRUE(GetShell().CheckLinkCanBeMade(desktopLink));
  // Nor can a link whose own folder would have to be made below a file.
  WriteFileText(sandbox_.DriveC("Locked"), "not a folder");
  EXPECT_FALSE(GetShell().CheckLinkCanBeMade("C:\\Locked\\Links\\Play.lnk"));
  // Nothing was written by the checks.
  EXPECT_FALSE(fs::exists(sandbox_.Join("xdg/Desktop")));
  EXPECT_FALSE(fs::exists(sandbox_.DriveC("ProgramData")));
}

// A link and its desktop entry take their names only once their bytes are on the disk: a power cut
// after the rename must not leave an empty launcher.
TEST_F(HostShellTest, LinkAndDesktopEntryAreFlushedBeforeTheyTakeTheirNames) {
  std::vector<Kestrune::Testing::RecordedCall> calls;
  {
    Kestrune::Testing::ScopedFileSystemStack stack;
    Kestrune::Testing::RecordingFileLayer recorder(stack);
    ASSERT_TRUE(GetShell().CreateLink("C:\\users\\player\\Desktop\\Dunmarrow.lnk", play_));
    calls = recorder.Calls();
  }
  std::vector<std::string> opened;
  std::vector<std::string> flushed;
  for (const Kestrune::Testing::RecordedCall& call : calls) {
    if (call.operation == Kestrune::File::OperationOpen && call.path.ends_with(".partial")) opened.push_back(call.path);
    if (call.operation == Kestrune::File::OperationFlush && !opened.empty()) flushed.push_back(opened.back());
  }
  ASSERT_EQ(opened.size(), 2u) << "the link and its desktop entry are written through the file layer";
  EXPECT_EQ(flushed, opened);
  EXPECT_NE(ReadFileText(sandbox_.Join("xdg/Desktop/Dunmarrow.desktop")).find("[Desktop Entry]"), std::string::npos);
}

TEST_F(HostShellTest, NoticesStayOneLineEach) {
  ASSERT_TRUE(GetShell().NotifyAssociationsChanged());
  ASSERT_TRUE(GetShell().RecordNotice("open-url https://example.invalid/a\nforged line\r\x7f\tend"));
  ASSERT_TRUE(GetShell().RecordNotice("launch C:\\Game\\Ryn.exe [-w]"));
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/shell-notices.log"),
            "associations-changed\n"
            "open-url https://example.invalid/a?forged line???end\n"
            "launch C:\\Game\\Ryn.exe [-w]\n");
}

// The balloon reaches the desktop as a notification with its texts and icon; a second one takes the
// first one's place, and removing the icon closes it there, once.
TEST_F(HostShellTest, TheBalloonIsADesktopNotificationUntilItIsRemoved) {
  KESTRUNE_REQUIRE_TOOLS("dbus-daemon");
  NotificationTestServer server(sandbox_);
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", server.Address());
  ASSERT_TRUE(GetShell().ShowTrayBalloon("Dunmarrow Installer", "Dunmarrow", "Installed <fast> & well.",
                                         "/games/dunmarrow/icon.png"));
  ASSERT_TRUE(GetShell().ShowTrayBalloon("Dunmarrow Installer", "Dunmarrow", "Ready to play.", "dunmarrow"));
  ASSERT_TRUE(GetShell().RemoveTrayIcon());
  ASSERT_TRUE(GetShell().RemoveTrayIcon());
  const std::vector<NotificationTestServer::Call> calls = server.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "Notify");
  EXPECT_EQ(calls[0].appName, "Dunmarrow Installer");
  EXPECT_EQ(calls[0].icon, "/games/dunmarrow/icon.png");
  EXPECT_EQ(calls[0].summary, "Dunmarrow");
  EXPECT_EQ(calls[0].body, "Installed &lt;fast&gt; &amp; well.");
  EXPECT_EQ(calls[0].id, 0u);
  EXPECT_EQ(calls[0].timeout, 30000);
  EXPECT_EQ(calls[1].method, "Notify");
  EXPECT_EQ(calls[1].icon, "dunmarrow");
  EXPECT_EQ(calls[1].body, "Ready to play.");
  EXPECT_EQ(calls[1].id, 41u);
  EXPECT_EQ(calls[2].method, "CloseNotification");
  EXPECT_EQ(calls[2].id, 42u);
  // The shell's own record is as it was.
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/shell-notices.log"),
            "tray-balloon\tDunmarrow Installer\tDunmarrow\tInstalled <fast> & well.\n"
            "tray-balloon\tDunmarrow Installer\tDunmarrow\tReady to play.\n"
            "tray-removed\ntray-removed\n");
  EXPECT_FALSE(std::filesystem::exists(sandbox_.Prefix() + "/desktop-notifications.log"));
}

// Without a session bus the balloon is only recorded; why it was not shown is written down once.
TEST_F(HostShellTest, WithoutASessionBusTheBalloonIsOnlyRecorded) {
  ScopedEnvironment bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sandbox_.Join("no-bus"));
  ASSERT_TRUE(GetShell().ShowTrayBalloon("Dunmarrow", "Dunmarrow", "Installed.", "dunmarrow"));
  ASSERT_TRUE(GetShell().ShowTrayBalloon("Dunmarrow", "Dunmarrow", "Installed again.", "dunmarrow"));
  ASSERT_TRUE(GetShell().RemoveTrayIcon());
  EXPECT_EQ(ReadFileText(sandbox_.Prefix() + "/shell-notices.log"),
            "tray-balloon\tDunmarrow\tDunmarrow\tInstalled.\ntray-balloon\tDunmarrow\tDunmarrow\tInstalled again.\n"
            "tray-removed\n");
  const std::string skipped = ReadFileText(sandbox_.Prefix() + "/desktop-notifications.log");
  EXPECT_TRUE(skipped.starts_with("skipped\tno session bus: ")) << skipped;
  EXPECT_EQ(std::count(skipped.begin(), skipped.end(), '\n'), 1) << skipped;
}

TEST_F(HostShellTest, UnfinishedFilesOfALinkAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  const char* linkPath = "C:\\users\\Public\\Desktop\\Dunmarrow.lnk";
  ASSERT_TRUE(GetShell().CreateLink(linkPath, play_));
  const std::string link = sandbox_.DriveC("users/Public/Desktop/Dunmarrow.lnk");
  const std::string entry = sandbox_.Join("xdg/Desktop/Dunmarrow.desktop");
  // What a kill during the writes leaves, and files of neighbouring names that are none of ours.
  const std::vector<std::string> unfinished = {link + ".partial", entry + ".partial"};
  const std::vector<std::string> foreign = {
      link + ".partial.1", sandbox_.DriveC("users/Public/Desktop/Other.lnk.partial"),
      sandbox_.Join("xdg/Desktop/Other.desktop.partial"), sandbox_.Join("xdg/Desktop/Dunmarrow.partial")};
  for (const std::string& path : unfinished) WriteFileText(path, "cut short");
  for (const std::string& path : foreign) WriteFileText(path, "someone else's");

  GetShell().RemoveUnfinishedLink(linkPath);
  for (const std::string& path : unfinished) EXPECT_FALSE(fs::exists(path)) << path;
  for (const std::string& path : foreign) EXPECT_EQ(ReadFileText(path), "someone else's") << path;
  EXPECT_TRUE(fs::exists(link));
  EXPECT_TRUE(fs::exists(entry));
  // A folder of that name is nothing a link write makes.
  fs::create_directories(link + ".partial");
  GetShell().RemoveUnfinishedLink(linkPath);
  EXPECT_TRUE(fs::is_directory(link + ".partial"));
}

TEST(ShellLinkFile, HeaderAndLinkInfoLayout) {
  const std::vector<std::uint8_t> bytes = BuildShellLinkFile(ShellLink{"C:\\A.exe", "C:\\", "Tip"});
  auto u32 = [&](std::size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  EXPECT_EQ(u32(0), 0x4Cu);
  EXPECT_EQ(u32(4), 0x00021401u);                     // the shell link class id starts the header
  EXPECT_EQ(u32(20), 0x02u | 0x04u | 0x10u | 0x80u);  // link info, name, working folder, Unicode
  EXPECT_EQ(u32(60), 1u);                             // shown normally
  const std::uint32_t linkInfoSize = u32(0x4C);
  EXPECT_EQ(u32(0x4C + 4), 0x24u);  // header with the Unicode offsets
  const std::uint32_t basePath = u32(0x4C + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[0x4C + basePath])), "C:\\A.exe");
  // Then the description and the working folder, counted, and the terminal block.
  const std::size_t strings = 0x4C + linkInfoSize;
  EXPECT_EQ(bytes[strings], 3);
  EXPECT_EQ(bytes[strings + 2], 'T');
  EXPECT_EQ(bytes.size(), strings + 2 + 3 * 2 + 2 + 3 * 2 + 4);
  EXPECT_EQ(u32(bytes.size() - 4), 0u);
}

}  // namespace
