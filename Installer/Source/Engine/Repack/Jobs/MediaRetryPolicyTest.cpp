/*
 * Drives MediaRetryPolicy with a hand-moved clock and a recording disc prompt, and checks the
 * decision for each failure in turn. Most tests go through Failures, which makes a new policy on
 * each call, so the failure count starts again while the clock, log and prompt records carry on
 * within a test.
 */
#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"

#include <gtest/gtest.h>

#include <vector>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/DataArchive/Test/DiscPromptTestDouble.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Jobs/Test/RepackJobsTestSupport.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackObjectsTestSupport.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using Decision = RetryDecision;

// Kept at file level so that TestClock, a plain function, can read it; SetUp puts it back to 1000
// for each test.
std::uint64_t clockSeconds = 0;
std::uint64_t TestClock() { return clockSeconds; }

class MediaRetryPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clockSeconds = 1000;
    prompt_.answer = "F:\\";
    // The prompt is registered by address, so TearDown must clear it before the fixture's member
    // is destroyed.
    SetDiscPrompt(&prompt_);
  }
  void TearDown() override { SetDiscPrompt(nullptr); }
  // The decisions of `count` failures, the clock moving `step` seconds before each.
  std::vector<Decision> Failures(int count, std::uint64_t step = 0) {
    MediaRetryPolicy policy(own_.objects, &TestClock);
    std::vector<Decision> decisions;
    for (int i = 0; i < count; ++i) {
      clockSeconds += step;
      bool reopen = false;
      decisions.push_back(policy.OnFailure(InstallerStatus(), IsMediaPromptAllowed(own_.productData), reopen));
      // The first two retries ask for no disc, so only from the third failure (i of 2) must a
      // retry also request a reopen.
      if (decisions.back() == Decision::Retry && i >= 2) {
        EXPECT_TRUE(reopen) << "failure " << i + 1;
      }
    }
    return decisions;
  }

  Testing::SandboxPrefix sandbox_;
  DiscPromptTesting::RecordingDiscPrompt prompt_;
  RepackTesting::OwnRepackObjects own_;
};

TEST_F(MediaRetryPolicyTest, WithoutAMediumToAskForTheThirdFailureGivesUp) {
  struct Case {
    const char* what;
    const char* webInstall;  // null: not defined
    const char* medium;
  } cases[] = {{"no medium described", nullptr, nullptr},
               {"installed from the web", "1", "Disc 1:KestruneDisc1:setup.vda"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one fixture, so the definitions of the case before are removed first.
    own_.productData.Clear();
    if (c.webInstall != nullptr) own_.productData.Define("Web_Install", c.webInstall);
    if (c.medium != nullptr) own_.productData.Define("Win32_InstallerData", c.medium);
    // The second case does describe a disc, but Web_Install forbids the prompt, so both end alike
    // at the third failure.
    EXPECT_EQ(Failures(3), (std::vector<Decision>{Decision::Retry, Decision::Retry, Decision::GiveUp}));
    EXPECT_TRUE(prompt_.requests.empty());
  }
}

TEST_F(MediaRetryPolicyTest, OnlyTheSecondFailureLeavesALineInTheInstallationLog) {
  const std::string path = sandbox_.Join("log.html");
  auto retryLines = [&] {
    EXPECT_EQ(own_.log.WriteEntry(path).GetLevel(), StatusOk);
    return JobTesting::CountOccurrences(Testing::ReadFileText(path), "Error encountered. Retrying: ");
  };
  // One failure is retried silently. The next call starts a new policy whose three failures add a
  // single line, written by the second.
  Failures(1);
  EXPECT_TRUE(own_.log.IsEmpty());
  Failures(3);
  EXPECT_EQ(retryLines(), 1u);
}

TEST_F(MediaRetryPolicyTest, TheMediumIsAskedForUntilSixtySecondsPassedSinceTheSecondFailure) {
  own_.productData.Define("Win32_InstallerData", "Disc 1:KestruneDisc1:setup.vda");
  // The second failure at 1020; 1080 is within the minute, 1090 is not.
  const std::vector<Decision> decisions = Failures(9, 10);
  EXPECT_EQ(std::vector<Decision>(decisions.begin(), decisions.end() - 1), std::vector<Decision>(8, Decision::Retry));
  EXPECT_EQ(decisions.back(), Decision::TimedOut);
  EXPECT_EQ(prompt_.requests.size(), 6u);
  EXPECT_EQ(prompt_.requests.front(), "KestruneDisc1|setup.vda|Disc 1");
}

TEST_F(MediaRetryPolicyTest, ADeclinedPromptOrACancelGivesUp) {
  own_.productData.Define("Win32_InstallerData", "Disc 1:KestruneDisc1:setup.vda");
  prompt_.answer = "";
  EXPECT_EQ(Failures(3), (std::vector<Decision>{Decision::Retry, Decision::Retry, Decision::GiveUp}));
  prompt_.answer = "F:\\";
  own_.engine.RequestCancel();
  // The first failure is retried before the cancel is looked at, so the cancel shows only at the
  // second.
  EXPECT_EQ(Failures(2), (std::vector<Decision>{Decision::Retry, Decision::GiveUp}));
}

TEST_F(MediaRetryPolicyTest, TheFiftiethFailurePromptsWithoutTheTimeAndCancelTests) {
  own_.productData.Define("Win32_InstallerData", "Disc 1:KestruneDisc1:setup.vda");
  MediaRetryPolicy policy(own_.objects, &TestClock);
  bool reopen = false;
  // The clock stands still for these 49 failures, so the time limit cannot end them early.
  for (int failure = 1; failure < 50; ++failure)
    ASSERT_EQ(policy.OnFailure(InstallerStatus(), true, reopen), Decision::Retry);
  clockSeconds += 1000;
  own_.engine.RequestCancel();
  // Cleared so that the check below proves the fiftieth failure itself set it.
  reopen = false;
  EXPECT_EQ(policy.OnFailure(InstallerStatus(), true, reopen), Decision::Retry);
  EXPECT_TRUE(reopen);
  // Failure 51 is under the normal rules again, and the cancel requested above ends it.
  EXPECT_EQ(policy.OnFailure(InstallerStatus(), true, reopen), Decision::GiveUp);
}

TEST_F(MediaRetryPolicyTest, AnUnattendedRunNeverWaitsAtThePromptAndLogsTheRequest) {
  own_.productData.Define("Win32_InstallerData", "Disc 1:KestruneDisc1:setup.vda");
  const std::string errors = sandbox_.Join("errors.log");
  {
    // With this command line in force the prompt double is not asked, and the request for the disc
    // lands in the errors file instead.
    const TargetTesting::ScopedCommandLine unattended({"--errors", errors.c_str()});
    EXPECT_EQ(Failures(3), (std::vector<Decision>{Decision::Retry, Decision::Retry, Decision::GiveUp}));
  }
  EXPECT_TRUE(prompt_.requests.empty());
  const std::string log = Testing::ReadFileText(errors);
  EXPECT_NE(log.find("PleaseInsertCDDisc 1"), std::string::npos) << log;
}

}  // namespace
}  // namespace Kestrune::Installer
