/*
 * Checks how statuses are built, merged and copied, comparing level, message, code and detail text
 * each time through one helper. The merge tests are tables of steps folded into a default status,
 * run by a shared loop that receives Merge or MergeWorse as a member pointer. The remaining tests
 * cover value semantics, merging a status into itself, and the factories, including null texts.
 */
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace Kestrune::Installer;

// Sets all four values freely, which the factories do not allow: a warning with a code, for
// example, can only be made through the constructor.
InstallerStatus Status(StatusLevel level, const char* message, std::int32_t code, const char* detail) {
  return InstallerStatus(level, message, StatusDetail(code, detail));
}

void ExpectStatus(const InstallerStatus& status, StatusLevel level, const std::string& message, std::int32_t code,
                  const std::string& detail) {
  EXPECT_EQ(status.GetLevel(), level);
  EXPECT_EQ(status.GetMessage(), message);
  EXPECT_EQ(status.GetCode(), code);
  // The detail text uses its own allocator, which makes it a different type from std::string, so
  // it is converted before the comparison.
  EXPECT_EQ(std::string(status.GetDetail().text), detail);
}

TEST(InstallerStatusTest, DefaultIsOkWithoutCode) {
  ExpectStatus(InstallerStatus(), StatusOk, "", StatusCodeNone, "");
  EXPECT_FALSE(InstallerStatus().IsError());
}

// The limit lies between warning (2) and error (3). Cancelled (4) counts as an error here although
// it is not reported as one, so callers that stop on IsError also stop on a cancel.
TEST(InstallerStatusTest, IsErrorAboveWarning) {
  const std::pair<StatusLevel, bool> cases[] = {{StatusOk, false},
                                                {StatusInformation, false},
                                                {StatusWarning, false},
                                                {StatusError, true},
                                                {StatusCancelled, true}};
  for (const auto& [level, isError] : cases) {
    EXPECT_EQ(InstallerStatus(level, "m").IsError(), isError) << level;
  }
}

// One row of a merge table: the steps to apply and the four values expected at the end. Only the
// final status is checked, not the ones in between.
struct MergeCase {
  const char* name;
  std::vector<InstallerStatus> steps;  // merged into a default status in order
  StatusLevel level;
  const char* message;
  std::int32_t code;
  const char* detail;
};

// Merges each case's steps with `merge` and checks the outcome.
void ExpectMerges(void (InstallerStatus::*merge)(const InstallerStatus&), std::span<const MergeCase> cases) {
  for (const MergeCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    InstallerStatus status;
    // The status starts at level ok with code 100, so the first step is taken in full by both
    // functions: no level is below ok, and no code is held yet.
    for (const InstallerStatus& step : testCase.steps) (status.*merge)(step);
    ExpectStatus(status, testCase.level, testCase.message, testCase.code, testCase.detail);
  }
}

TEST(InstallerStatusTest, MergeKeepsTheFirstCode) {
  // The second row uses ErrorStatus because it brings a real code, 109, which must lose to the 105
  // already held. In the third row both codes are 100, so the text "extra" is still copied. The
  // fourth goes from error down to information, which Merge accepts because it does not compare
  // levels.
  const MergeCase cases[] = {
      {"a code is taken by a status without one",
       {Status(StatusError, "disk full", StatusCodeDiskFull, "4096")},
       StatusError,
       "disk full",
       StatusCodeDiskFull,
       "4096"},
      {"a later code does not replace the first",
       {Status(StatusError, "disk full", StatusCodeDiskFull, "4096"), ErrorStatus("install failed")},
       StatusError,
       "install failed",
       StatusCodeDiskFull,
       "4096"},
      {"no code on either side copies the other's detail",
       {Status(StatusWarning, "note", StatusCodeNone, "extra")},
       StatusWarning,
       "note",
       StatusCodeNone,
       "extra"},
      {"level and message are always taken, even a lower level",
       {Status(StatusError, "open", StatusCodeFileNotOpened, "a.vda"), LogStatus("retrying")},
       StatusInformation,
       "retrying",
       StatusCodeFileNotOpened,
       "a.vda"},
      {"a status without code keeps the first code too",
       {Status(StatusError, "read", StatusCodeMediaReadError, "E:"),
        Status(StatusCancelled, "stop", StatusCodeNone, "")},
       StatusCancelled,
       "stop",
       StatusCodeMediaReadError,
       "E:"},
  };
  ExpectMerges(&InstallerStatus::Merge, cases);
}

TEST(InstallerStatusTest, MergeWorseTakesEqualOrHigherLevels) {
  // In the second row the warning never reaches Merge, so message and code both stay. In the
  // fourth, two errors tie: the newer message "general" is taken, while code 105 and its text "12"
  // remain from the first. The last row ties at level ok, where merging changes nothing visible.
  const MergeCase cases[] = {
      {"equal level replaces the message",
       {WarningStatus("first"), WarningStatus("second")},
       StatusWarning,
       "second",
       StatusCodeNone,
       ""},
      {"a lower level changes nothing",
       {ErrorStatus("error"), WarningStatus("warning")},
       StatusError,
       "error",
       StatusCodeGeneralError,
       ""},
      {"a higher level wins",
       {WarningStatus("warning"), CancelledStatus("cancelled")},
       StatusCancelled,
       "cancelled",
       StatusCodeNone,
       ""},
      {"the winner keeps the first code",
       {Status(StatusError, "full", StatusCodeDiskFull, "12"),
        Status(StatusError, "general", StatusCodeGeneralError, "")},
       StatusError,
       "general",
       StatusCodeDiskFull,
       "12"},
      {"ok over a default status keeps it ok", {InstallerStatus()}, StatusOk, "", StatusCodeNone, ""},
  };
  ExpectMerges(&InstallerStatus::MergeWorse, cases);
}

TEST(InstallerStatusTest, CopiesAreFaithful) {
  const InstallerStatus full = Status(StatusError, "full", StatusCodeDiskFull, "12");
  InstallerStatus other = Status(StatusError, "open", StatusCodeFileNotOpened, "a.vda");
  // Assignment replaces the code and text that were already set, unlike Merge, which would have
  // kept 108 and "a.vda" here.
  other = full;
  ExpectStatus(other, StatusError, "full", StatusCodeDiskFull, "12");

  std::vector<InstallerStatus> list = {Status(StatusError, "b", StatusCodeFileNotOpened, "b.vda"),
                                       Status(StatusWarning, "a", StatusCodeAccessDenied, "a.txt")};
  // Swapping and sorting move whole statuses around, so a field left behind would show up as a
  // message paired with the wrong code or detail.
  std::swap(list[0], list[1]);
  ExpectStatus(list[0], StatusWarning, "a", StatusCodeAccessDenied, "a.txt");
  ExpectStatus(list[1], StatusError, "b", StatusCodeFileNotOpened, "b.vda");
  // Sorting by falling level puts the error (3) back before the warning (2), undoing the swap. The
  // comparison must stay strict, since std::sort requires that equal elements do not order before
  // each other.
  std::sort(list.begin(), list.end(),
            [](const InstallerStatus& x, const InstallerStatus& y) { return x.GetLevel() > y.GetLevel(); });
  ExpectStatus(list[0], StatusError, "b", StatusCodeFileNotOpened, "b.vda");
  ExpectStatus(list[1], StatusWarning, "a", StatusCodeAccessDenied, "a.txt");
}

TEST(InstallerStatusTest, SelfMergeChangesNothing) {
  InstallerStatus status = Status(StatusError, "full", StatusCodeDiskFull, "12");
  // Source and target are the same object, so the message and detail must survive being both read
  // and written.
  status.Merge(status);
  ExpectStatus(status, StatusError, "full", StatusCodeDiskFull, "12");
}

TEST(InstallerStatusTest, Factories) {
  // Pairs a factory's result with the four values it must carry; the name only labels a failure.
  struct FactoryCase {
    const char* name;
    InstallerStatus status;
    StatusLevel level;
    const char* message;
    std::int32_t code;
    const char* detail;
  };
  // Shared by two rows: the factories take the detail by value, so each call gets its own copy and
  // this one stays intact.
  const StatusDetail detail(StatusCodeFolderNotCreated, "C:\\Games");
  const FactoryCase cases[] = {
      {"LogStatus", LogStatus("log"), StatusInformation, "log", StatusCodeNone, ""},
      {"WarningStatus", WarningStatus("warn"), StatusWarning, "warn", StatusCodeNone, ""},
      {"WarningStatusFromText", WarningStatusFromText("warn"), StatusWarning, "warn", StatusCodeNone, ""},
      {"ErrorStatus", ErrorStatus("err"), StatusError, "err", StatusCodeGeneralError, ""},
      {"ErrorStatusFromText", ErrorStatusFromText(nullptr), StatusError, "", StatusCodeGeneralError, ""},
      {"ErrorStatusWithDetail", ErrorStatusWithDetail("err", detail), StatusError, "err", StatusCodeFolderNotCreated,
       "C:\\Games"},
      {"ErrorStatusWithDetailFromText", ErrorStatusWithDetailFromText("err", detail), StatusError, "err",
       StatusCodeFolderNotCreated, "C:\\Games"},
      {"CancelledStatus", CancelledStatus("stop"), StatusCancelled, "stop", StatusCodeNone, ""},
      {"CancelledStatusFromText", CancelledStatusFromText(nullptr), StatusCancelled, "", StatusCodeNone, ""},
  };
  // The null rows expect an empty message with the level and code unchanged: a null error text
  // still gives level error and code 109.
  for (const FactoryCase& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ExpectStatus(testCase.status, testCase.level, testCase.message, testCase.code, testCase.detail);
  }
  // The constructor handles null itself, apart from the factories, whose null check covers only
  // the message.
  EXPECT_EQ(std::string(StatusDetail(StatusCodeDiskFull, nullptr).text), "");
}

}  // namespace
