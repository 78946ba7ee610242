#include "Installer/Source/Foundation/MessageLog/MessageLog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;

namespace {

using Kestrune::Installer::ErrorListDialog;
using Kestrune::Installer::GetMessageLogStatus;
using Kestrune::Installer::ShowResultBox;
using Kestrune::Installer::ShowStatusMessages;
using Kestrune::Testing::ReadFileText;

void UseCommandLine(std::vector<std::string> options) {
  std::vector<const char*> arguments{"installer"};
  for (const std::string& option : options) arguments.push_back(option.c_str());
  ASSERT_TRUE(Kestrune::Installer::ParseCommandLine(static_cast<int>(arguments.size()), arguments.data()).accepted);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.substr(start, end - start));
  EXPECT_EQ(start, text.size()) << "the log ends with a whole line";
  return lines;
}

const std::regex HeaderLine(
    "====  Message Log (Sun|Mon|Tue|Wed|Thu|Fri|Sat) "
    "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}  ====");

class MessageLogTest : public ::testing::Test {
 protected:
  void SetUp() override { UseCommandLine({"--errors=" + logPath_}); }
  void TearDown() override {
    UseCommandLine({});
    Kestrune::Installer::SetErrorListDialog(nullptr);
    Kestrune::Installer::SetErrorReporter(nullptr);
  }

  Kestrune::Testing::SandboxPrefix sandbox_;
  std::string logPath_ = sandbox_.Join("errors.log");
};

TEST_F(MessageLogTest, EachBoxIsAppendedWithAHeaderItsLevelsAndTheButton) {
  Kestrune::Testing::WriteFileText(logPath_, "earlier run\r\n");
  InstallerStatusList statuses{InstallerStatus(), LogStatus("note"), WarningStatus("careful"), ErrorStatus("broken"),
                               CancelledStatus("stopped")};
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowStatusMessages(statuses, "Title", "{OK}", nullptr, 1), 1);
  EXPECT_EQ(ShowResultBox(WarningStatus("retry?"), "Question", "{Retry}", "{Cancel}", 2), 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing was shown

  std::vector<std::string> lines = SplitLines(ReadFileText(logPath_));
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(lines[1], "");
  EXPECT_TRUE(std::regex_match(lines[2], HeaderLine)) << lines[2];
  EXPECT_EQ(lines[3], "SUCCESS: ");
  EXPECT_EQ(lines[4], "MESSAGE: note");
  EXPECT_EQ(lines[5], "WARNING: careful");
  EXPECT_EQ(lines[6], "  ERROR: broken");
  EXPECT_EQ(lines[7], " CANCEL: stopped");
  EXPECT_EQ(lines[8], "CLICKED: {OK}");
  EXPECT_EQ(lines[9], "");
  EXPECT_TRUE(std::regex_match(lines[10], HeaderLine)) << lines[10];
  EXPECT_EQ(lines[11], "WARNING: retry?");
  EXPECT_EQ(lines[12], "CLICKED: {Cancel}");
}

TEST_F(MessageLogTest, EightThreadsLoseNoBoxAndMixNone) {
  constexpr int Threads = 8;
  constexpr int Boxes = 40;
  std::vector<std::thread> writers;
  for (int t = 0; t < Threads; ++t) {
    writers.emplace_back([t] {
      for (int b = 0; b < Boxes; ++b) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(b);
        // Long enough that a box spans more than the writer's buffer now and then.
        InstallerStatusList statuses{ErrorStatus("first " + tag), WarningStatus(std::string(b * 150, 'x') + tag)};
        ShowStatusMessages(statuses, "Title", ("{OK}" + tag).c_str(), nullptr, 1);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();

  std::vector<std::string> lines = SplitLines(ReadFileText(logPath_));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * Boxes * 5));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < lines.size(); i += 5) {
    ASSERT_EQ(lines[i], "") << i;
    ASSERT_TRUE(std::regex_match(lines[i + 1], HeaderLine)) << lines[i + 1];
    ASSERT_EQ(lines[i + 2].rfind("  ERROR: first ", 0), 0u) << lines[i + 2];
    const std::string tag = lines[i + 2].substr(15);
    EXPECT_EQ(lines[i + 3].rfind("WARNING: ", 0), 0u);
    EXPECT_EQ(lines[i + 3].substr(lines[i + 3].size() - tag.size()), tag);
    EXPECT_EQ(lines[i + 4], "CLICKED: {OK}" + tag);
    EXPECT_TRUE(seen.insert(tag).second) << tag;
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(Threads * Boxes));
}

TEST_F(MessageLogTest, AnUnwritableLogIsReportedAndFailsTheRun) {
  EXPECT_FALSE(GetMessageLogStatus().IsError());
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"no such folder", sandbox_.Join("missing/folder/errors.log")},
      {"read-only file", sandbox_.Join("locked.log")},
  };
  Kestrune::Testing::WriteFileText(cases[1].path, "kept\r\n");
  ASSERT_EQ(chmod(cases[1].path.c_str(), 0444), 0);
  for (const Case& c : cases) {
    UseCommandLine({"--errors=" + c.path});
    testing::internal::CaptureStderr();
    EXPECT_EQ(ShowStatusMessages({ErrorStatus("lost")}, "Title", "{Yes}", "{No}", 2), 2) << c.name;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.rfind("installer: the message log \"" + c.path + "\" could not be written: ", 0), 0u)
        << c.name << ": " << errors;
    EXPECT_TRUE(GetMessageLogStatus().IsError()) << c.name;
  }
  EXPECT_EQ(ReadFileText(cases[1].path), "kept\r\n");
}

// Records what the boxes ask of the dialog.
class RecordingDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char* firstButton,
                    const char* secondButton, int preset) override {
    std::ostringstream call;
    call << title << "|" << statuses.size() << "|" << firstButton << "|" << (secondButton ? secondButton : "-") << "|"
         << preset << "|" << Kestrune::Installer::IsErrorDialogOpen();
    calls.push_back(call.str());
    if (nested) {
      nested = false;
      ShowStatusMessages({ErrorStatus("inner")}, "Inner", "{OK}", nullptr, 1);
    }
    return answer;
  }
  void CloseErrorDialog() override { ++closes; }

  std::vector<std::string> calls;
  int closes = 0;
  int answer = 2;
  bool nested = false;
};

std::vector<std::string> reported;
void RecordReport(const std::string& message) { reported.push_back(message); }

TEST_F(MessageLogTest, WithoutTheErrorsOptionTheDialogAnswers) {
  UseCommandLine({});
  RecordingDialog dialog;
  Kestrune::Installer::SetErrorListDialog(&dialog);
  Kestrune::Installer::SetErrorReporter(&RecordReport);
  reported.clear();

  EXPECT_EQ(ShowStatusMessages({CancelledStatus("")}, "Title", "{OK}", nullptr, 2), 1);  // a silent cancel
  EXPECT_TRUE(dialog.calls.empty());
  EXPECT_EQ(ShowStatusMessages({CancelledStatus("")}, "Title", "{OK}", "{Cancel}", 1), 2);
  EXPECT_EQ(ShowStatusMessages({ErrorStatus("failed"), LogStatus("why")}, "Outcome", "{OK}", nullptr, 1), 2);
  dialog.nested = true;
  EXPECT_EQ(ShowStatusMessages({WarningStatus("outer")}, "Outer", "{OK}", nullptr, 1), 2);
  EXPECT_EQ(dialog.calls, (std::vector<std::string>{"Title|1|{OK}|{Cancel}|1|1", "Outcome|2|{OK}|-|1|1",
                                                    "Outer|1|{OK}|-|1|1", "Inner|1|{OK}|-|1|1"}));
  EXPECT_EQ(dialog.closes, 1);  // the box shown over an open one closed it first
  EXPECT_FALSE(Kestrune::Installer::IsErrorDialogOpen());
  EXPECT_EQ(reported, (std::vector<std::string>{"failed", "inner", "outer"}));
}

TEST_F(MessageLogTest, WithoutADialogTheStatusesGoToStandardError) {
  UseCommandLine({});
  testing::internal::CaptureStderr();
  EXPECT_EQ(ShowStatusMessages({ErrorStatus("disk gone"), WarningStatus("retry later")}, "Install failed", "{Retry}",
                               "{Quit}", 2),
            2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Install failed\n  ERROR: disk gone\nWARNING: retry later\n");
}

}  // namespace
