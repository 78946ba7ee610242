/*
 * Checks the record chain through the public functions: how it grows and is trimmed, how texts
 * nest and are cut, and how it behaves with recording off, with other threads and under the search
 * functions. The chain belongs to the thread that runs the tests and outlives a single test, so
 * tests start by clearing it. Most push with PushError and read the result back through
 * GetErrorChain.
 */
#include "Source/System/Debug/ErrorRecord.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Kestrune::Debug;

// Clears on both sides because the chain and the process-wide switch persist between tests in one
// process. The last error code is not reset, so a test that reads it on this thread sets it first.
class ErrorRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetErrorChain(nullptr);
    SetErrorRecording(true);
  }
  void TearDown() override {
    SetErrorChain(nullptr);
    SetErrorRecording(true);
  }
};

int ChainLength(const ErrorRecord* record) {
  int length = 0;
  for (; record != nullptr; record = record->next) ++length;
  return length;
}

const ErrorRecord* Oldest(const ErrorRecord* record) {
  while (record->next != nullptr) record = record->next;
  return record;
}

TEST_F(ErrorRecordTest, ChainKeepsTheSixteenNewestAndTheHeadKeepsItsAddress) {
  PushError("first", ErrorFailed, FacilityFileSystem);
  const ErrorRecord* head = GetErrorChain();
  // Together with "first" this makes twenty pushes with indexes 0 to 19; keeping 16 of them leaves
  // 4 to 19.
  for (int i = 1; i < 20; ++i) PushError(("error " + std::to_string(i)).c_str(), i, FacilityArchive);
  EXPECT_EQ(GetErrorChain(), head);
  EXPECT_EQ(ChainLength(head), MaxErrorRecords);
  EXPECT_EQ(head->index, 19);
  EXPECT_STREQ(head->message, "error 19");
  EXPECT_EQ(Oldest(head)->index, 4);
}

TEST_F(ErrorRecordTest, FullTextRepeatsTheOlderChain) {
  PushError("open failed", ErrorOpenFailed, FacilityFileSystem);
  EXPECT_STREQ(GetErrorChain()->fullText, "[0] err=4 text=open failed\n");
  // A null message is stored as an empty text, and the older record's full text follows after the
  // newline.
  PushError(nullptr, 104, FacilityArchive);
  EXPECT_STREQ(GetErrorChain()->fullText, "[1] err=104 text=\n[0] err=4 text=open failed\n");
  EXPECT_STREQ(GetErrorChain()->message, "");
  EXPECT_TRUE(HasOpenFailureError(GetErrorChain()));
}

TEST_F(ErrorRecordTest, FullTextIsCutAt4095) {
  // With 5000 characters the text would need 5101 bytes; the cap makes that 4096, which is 4095
  // characters and the terminator.
  std::string longMessage(5000, 'x');
  PushError(longMessage.c_str(), ErrorFailed, FacilityArchive);
  EXPECT_EQ(std::string(GetErrorChain()->fullText).size(), static_cast<std::size_t>(MaxErrorText));
}

TEST_F(ErrorRecordTest, RecordingOffLeavesChainAndCodeAlone) {
  SetLastErrorCode(ErrorHandleEndOfFile);
  PushError("kept", ErrorHandleEndOfFile, FacilityArchive);
  SetErrorRecording(false);
  // Passes a different code from the one set above, so the check below would notice if PushError
  // wrote the last error code.
  PushError("dropped", ErrorReadFailed, FacilityArchive);
  EXPECT_EQ(ChainLength(GetErrorChain()), 1);
  EXPECT_EQ(GetLastErrorCode(), ErrorHandleEndOfFile);
  EXPECT_EQ(CreateErrorRecord(nullptr, ErrorFailed, "x", FacilityFileSystem), nullptr);
}

TEST_F(ErrorRecordTest, OpenFailureNeedsBothCodeAndFacility) {
  PushError("archive open", ErrorOpenFailed, FacilityArchive);
  EXPECT_FALSE(HasOpenFailureError(GetErrorChain()));
}

TEST_F(ErrorRecordTest, ThreadsSeeOnlyTheirOwnChain) {
  PushError("main", ErrorFailed, FacilityFileSystem);
  SetLastErrorCode(ErrorEndOfFile);
  auto worker = [](ErrorCode code) {
    EXPECT_EQ(GetErrorChain(), nullptr);
    EXPECT_EQ(GetLastErrorCode(), ErrorNone);
    // Goes past the limit on purpose: 100 pushes must trim this worker's chain to 16 and leave the
    // main thread's single record alone.
    for (int i = 0; i < 100; ++i) PushError("worker", code, FacilityArchive);
    SetLastErrorCode(code);
    EXPECT_EQ(GetErrorChain()->err, code);
    EXPECT_EQ(ChainLength(GetErrorChain()), MaxErrorRecords);
  };
  std::thread a(worker, ErrorDiskFull), b(worker, ErrorUnsupported);
  a.join();
  b.join();
  EXPECT_EQ(ChainLength(GetErrorChain()), 1);
  EXPECT_EQ(GetLastErrorCode(), ErrorEndOfFile);
}

// Runs without the fixture, so it clears the chain itself at both ends.
TEST(CollectErrorsWithCode, PicksTheRecordsOfOneFacilityNewestFirst) {
  SetErrorChain(nullptr);
  PushError("one", ErrorFailed, FacilityFileSystem);
  PushError("twenty a", ErrorNotFound, FacilityStorage);
  PushError("twenty b", ErrorReadFailed, FacilityStorage);
  ErrorRecord* head = GetErrorChain();
  std::vector<ErrorRecord*> records;
  EXPECT_TRUE(CollectErrorsWithCode(head, FacilityStorage, &records));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_STREQ(records[0]->message, "twenty b");
  EXPECT_STREQ(records[1]->message, "twenty a");
  records.clear();
  EXPECT_FALSE(CollectErrorsWithCode(head, FacilityArchive, &records));
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(CollectErrorsWithCode(nullptr, FacilityStorage, &records));
  int visits = 0;
  auto count = [](ErrorRecord*, void* visited) { ++*static_cast<int*>(visited); };
  EXPECT_TRUE(ForEachErrorWithFacility(head, FacilityFileSystem, count, &visits));
  EXPECT_EQ(visits, 1);
  SetErrorChain(nullptr);
}

}  // namespace
