// The usage report of an install: the stage, the result and the time the shutdown report tells.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Flow/InstallFlow/Test/InstallFlowSteps.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Product/UsageReport/UsageReport.h"
#include "Source/Packages/streaming/StreamingLayer/StreamingStartup.h"
#include "Source/System/Time/Time.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/NginxTestServer.h"

namespace Kestrune::Installer {
namespace {

using FlowTesting::InstallFlowSteps;
using FlowTesting::ScriptedOperation;

// A streaming run's install as the usage report tells it: the trial edition reports to nginx, whose
// /shape location records each announce; the install takes a clock second at least, so it has a time.
struct ReportedInstallCase {
  const char* name;
  InstallerStatus preflight;
  const char* stats;  // what the shutdown report says of the install
  const char* title;  // of the outcome box; null: none shown
};

// Keeps the title of every box shown.
class TitleRecordingDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList&, const std::string& title, const char*, const char*,
                    int preset) override {
    titles.push_back(title);
    return preset;
  }
  void CloseErrorDialog() override {}
  std::vector<std::string> titles;
};

class InstallFlowReport : public InstallFlowSteps, public ::testing::WithParamInterface<ReportedInstallCase> {
 protected:
  void SetUp() override {
    InstallFlowSteps::SetUp();
    KESTRUNE_START_NGINX_OR_SKIP(server_);
    server_.PutFile("Tower.vda", "tower");
    const std::string manifest = sandbox_.Join("bin/Installer.mfil");
    Testing::WriteFileText(manifest, "version=2\r\nserver=main\r\n\tlocation=" + server_.Url("/files/") +
                                         "\r\nfile=Tower.vda\r\n\tname=Tower.vda\r\n\tsize=5\r\n");
    ASSERT_TRUE(Streaming::InitializeStreaming(manifest.c_str(), sandbox_.Join("bin").c_str()));
    Product().Define("UsageReportURL_US", server_.Url("/shape"));
    // Attended: the boxes show, so their titles can be seen.
    const char* attended[] = {"installer"};
    ASSERT_TRUE(ParseCommandLine(1, attended).accepted);
    SetErrorListDialog(&dialog_);
  }
  void TearDown() override {
    SetErrorListDialog(nullptr);
    Streaming::ShutdownStreaming();
    InstallFlowSteps::TearDown();
  }

  // The stats of the announces nginx received, in order, once `announces` of them are logged.
  std::vector<std::string> ReportedStats(std::size_t announces) const {
    Testing::NginxTestServer::CountInLog(server_.ShapeLog(), "event=", announces);
    const std::string log = Testing::NginxTestServer::ReadLog(server_.ShapeLog());
    std::vector<std::string> stats;
    for (std::size_t at = log.find("stats="); at != std::string::npos; at = log.find("stats=", at + 1))
      stats.push_back(log.substr(at, log.find_first_of(" \n", at) - at));
    return stats;
  }

  Testing::NginxTestServer server_;
  TitleRecordingDialog dialog_;
};

TEST_P(InstallFlowReport, TheShutdownReportTellsTheInstallsStageResultAndTime) {
  const ReportedInstallCase& which = GetParam();
  auto step = std::make_unique<ScriptedOperation>();
  step->preflight = [&] {
    const std::uint64_t started = Time::GetSeconds();
    for (int wait = 0; wait < 500 && Time::GetSeconds() == started; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return which.preflight;
  };
  LoadGameFolders(std::move(step));
  MakePlaceholders();
  UsageReport& report = Objects().report;
  report.ReportInitStage();
  report.ReportStartOfRun(Product(), "RYT", "77", "enUS");
  RunInstallProcedure();
  report.ReportShutdown();

  // A started and a stopped announce at the start of the run and at shutdown; the started ones carry the stats.
  const std::vector<std::string> stats = ReportedStats(4);
  ASSERT_EQ(stats.size(), 2u) << Testing::NginxTestServer::ReadLog(server_.ShapeLog());
  EXPECT_EQ(stats[0], "stats=app=STIN,ver=77,lang=enUS,stg=init,sta=0,pd=RYT");
  EXPECT_TRUE(std::regex_match(stats[1], std::regex(which.stats))) << stats[1];
  EXPECT_EQ(dialog_.titles,
            which.title == nullptr ? std::vector<std::string>{} : std::vector<std::string>{which.title});
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, InstallFlowReport,
    ::testing::Values(
        ReportedInstallCase{"Installed", InstallerStatus(),
                            "stats=app=STIN,ver=77,lang=enUS,pd=RYT,sta=1,it=[1-9][0-9]*,stg=fini,rt=[1-9][0-9]*",
                            nullptr},
        // A failed step stops the run as a cancel does (2); a streaming install that ends so has stopped.
        ReportedInstallCase{"Failed", ErrorStatus("The game's folder could not be read."),
                            "stats=app=STIN,ver=77,lang=enUS,pd=RYT,sta=2,it=[1-9][0-9]*,stg=fini,rt=[1-9][0-9]*",
                            "<InstallStopped>"}),
    [](const ::testing::TestParamInfo<ReportedInstallCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Kestrune::Installer
