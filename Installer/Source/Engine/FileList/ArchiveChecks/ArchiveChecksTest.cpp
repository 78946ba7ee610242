#include "Installer/Source/Engine/FileList/ArchiveChecks/ArchiveChecks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/Process/ProcessPlatform.h"
#include "Source/System/Time/SystemInfo.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

using Testing::MakeArchive;

// A run whose cancel any thread may ask for and see.
class SharedRun : public InstallRun {
 public:
  bool IsCancelRequested() const override { return cancelled.load(); }
  void RequestCancel() override { cancelled.store(true); }
  void AbortJobs() override {}
  InstallerStatus WaitForJobs(bool) override { return InstallerStatus(); }
  std::atomic<bool> cancelled{false};
};

// How long a test waits at most for what another thread does.
constexpr auto Bound = std::chrono::seconds(60);

// A file every archive of the fixture holds, and one only each archive holds.
std::map<std::string, std::string> FilesOf(const std::string& name) {
  // Large enough that a check reads it in several blocks, and of bytes that do not compress.
  std::string payload(3 << 20, '\0');
  std::uint64_t state = 0x9E3779B97F4A7C15u + name.size();
  for (char& byte : payload) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<char>(state >> 56);
  }
  return {{"Data/Shared.txt", "in every archive"}, {"Data/" + name + ".bin", payload}};
}

// Whether a lookup over every listed archive finds the file.
bool FoundOverAllArchives(const std::string& name) {
  return TFileFindFile(nullptr, name.c_str(), 0, nullptr) == TFILE_LOOKUP_IN_ARCHIVE;
}

// How many of the process's open file descriptors name the file.
int OpenDescriptorsOf(const std::string& path) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code unreadable;
    if (std::filesystem::read_symlink(entry.path(), unreadable) == std::filesystem::path(path)) ++count;
  }
  return count;
}

// Holds the checks that read an archive whose path holds a word until released, and tells which
// archives were being read at the same time.
class Gate {
 public:
  bool Pass(const std::string& path) {
    std::unique_lock<std::mutex> lock(mutex_);
    reading_.insert(path);
    changed_.notify_all();
    const bool held = std::any_of(held_.begin(), held_.end(),
                                  [&path](const std::string& word) { return path.find(word) != std::string::npos; });
    if (held) changed_.wait_for(lock, Bound, [this] { return released_; });
    return true;
  }
  void Hold(const std::string& word) { held_.push_back(word); }
  // Waits until `count` archives were read, each of them before any check ended.
  bool WaitUntilRead(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, Bound, [&] { return reading_.size() >= count; });
  }
  void Release() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> reading_;
  std::vector<std::string> held_;
  bool released_ = false;
};

class ArchiveChecksTest : public ::testing::Test {
 protected:
  void TearDown() override {
    checks_.Abandon();
    EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);
  }

  std::string Path(const std::string& name) const { return sandbox_.Join(name + ".vda"); }

  Kestrune::Testing::TemporaryFolder sandbox_;
  SharedRun run_;
  ArchiveChecks checks_{run_, Process::GetHostProcessPlatform()};
};

// A check whose archive does not open tells why: no file, or a file without an archive in it.
TEST_F(ArchiveChecksTest, AnArchiveThatDoesNotOpenIsToldAsSuch) {
  Kestrune::Testing::WriteFileText(Path("broken"), "no archive here");
  const ArchiveChecks::Ticket missing = checks_.Begin(Path("missing"), {});
  const ArchiveChecks::Ticket broken = checks_.Begin(Path("broken"), {});
  ASSERT_NE(missing, ArchiveChecks::NoTicket);
  ASSERT_NE(broken, ArchiveChecks::NoTicket);
  const auto none = checks_.Take(missing, Path("missing"), nullptr);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->outcome, TFILE_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(none->fileOpened);
  EXPECT_EQ(none->archive, nullptr);
  const auto junk = checks_.Take(broken, Path("broken"), nullptr);
  ASSERT_TRUE(junk.has_value());
  EXPECT_EQ(junk->outcome, TFILE_ERROR_NOT_ARCHIVE);
  EXPECT_TRUE(junk->fileOpened);
  EXPECT_EQ(junk->archive, nullptr);
  EXPECT_FALSE(junk->authentic);
}

// A ticket is taken once; one taken for another path than it was begun for gives nothing; the same
// archive and key begun twice is one check.
TEST_F(ArchiveChecksTest, TicketsAndPaths) {
  MakeArchive(Path("one"), FilesOf("one"));
  const ArchiveChecks::Ticket ticket = checks_.Begin(Path("one"), {});
  EXPECT_EQ(checks_.Begin(Path("one"), {}), ticket);
  const WeakSignatureKey other{{1, 2}, {3}, "text"};
  const ArchiveChecks::Ticket keyed = checks_.Begin(Path("one"), other);
  EXPECT_NE(keyed, ticket);
  EXPECT_FALSE(checks_.Take(keyed, Path("two"), nullptr).has_value());
  EXPECT_FALSE(checks_.Take(keyed, Path("one"), nullptr).has_value());  // dropped with the other path

  std::vector<ArchiveChecks::CheckProgress> seen;
  const auto taken =
      checks_.Take(ticket, Path("one"), [&](const ArchiveChecks::CheckProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(taken->authentic);  // made, never signed
  EXPECT_FALSE(taken->stopped);
  // The last progress is the check's whole read: the archive file, twice over when the strong check did
  // not pass and the weak one read it again.
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.back().size, 3u << 20);
  EXPECT_GE(seen.back().hashed, seen.back().size);
  EXPECT_FALSE(checks_.Take(ticket, Path("one"), nullptr).has_value());
  EXPECT_TRUE(TFileCloseArchive(taken->archive));
  EXPECT_FALSE(checks_.Take(12345, Path("one"), nullptr).has_value());
}

// While its check runs, and after it until its taker lists it, nothing finds a file of the archive:
// it is out of the search order, and only the taker gets its handle.
TEST_F(ArchiveChecksTest, NoFileOfAnArchiveIsFoundBeforeItsCheckEnded) {
  MakeArchive(Path("held"), FilesOf("held"));
  Gate gate;
  gate.Hold("held");
  checks_.SetReadObserver([&gate](const std::string& path, std::uint64_t) { return gate.Pass(path); });
  const ArchiveChecks::Ticket ticket = checks_.Begin(Path("held"), {});
  ASSERT_TRUE(gate.WaitUntilRead(1));
  EXPECT_FALSE(FoundOverAllArchives("Data\\held.bin"));
  EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr);

  std::optional<ArchiveChecks::CheckedArchive> taken;
  std::atomic<bool> returned{false};
  std::thread taker([&] {
    taken = checks_.Take(ticket, Path("held"), nullptr);
    returned.store(true);
  });
  // The taker waits for the check, which the gate holds: it gets nothing meanwhile.
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(FoundOverAllArchives("Data\\held.bin"));
  gate.Release();
  taker.join();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(FoundOverAllArchives("Data\\held.bin"));
  EXPECT_EQ(TFileFindFile(taken->archive, "Data\\held.bin", 0, nullptr), TFILE_LOOKUP_IN_ARCHIVE);
  ASSERT_TRUE(TFileListArchive(taken->archive, 6001));
  EXPECT_TRUE(FoundOverAllArchives("Data\\held.bin"));
  EXPECT_TRUE(TFileCloseArchive(taken->archive));
}

// Every archive begun is read before any of them is done: the checks run side by side, one thread each.
TEST_F(ArchiveChecksTest, SeveralArchivesAreCheckedSideBySide) {
  const std::vector<std::string> names = {"first", "second", "third"};
  if (System::GetAvailableProcessorCount() < names.size())
    GTEST_SKIP() << "fewer processors than archives: the checks share threads";
  for (const std::string& name : names) MakeArchive(Path(name), FilesOf(name));
  Gate gate;
  gate.Hold(".vda");
  checks_.SetReadObserver([&gate](const std::string& path, std::uint64_t) { return gate.Pass(path); });
  std::vector<ArchiveChecks::Ticket> tickets;
  for (const std::string& name : names) tickets.push_back(checks_.Begin(Path(name), {}));
  // Each check holds at its first block until all three are reading: one after the other, they never were.
  EXPECT_TRUE(gate.WaitUntilRead(names.size()));
  gate.Release();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto taken = checks_.Take(tickets[i], Path(names[i]), nullptr);
    ASSERT_TRUE(taken.has_value()) << names[i];
    EXPECT_TRUE(TFileCloseArchive(taken->archive));
  }
}

// A cancel stops a check at its next block: its taker learns that it stopped, not that the archive is
// damaged.
TEST_F(ArchiveChecksTest, ACancelStopsTheCheck) {
  MakeArchive(Path("cancelled"), FilesOf("cancelled"));
  Gate gate;
  gate.Hold("cancelled");
  checks_.SetReadObserver([&gate](const std::string& path, std::uint64_t) { return gate.Pass(path); });
  const ArchiveChecks::Ticket ticket = checks_.Begin(Path("cancelled"), {});
  ASSERT_TRUE(gate.WaitUntilRead(1));
  run_.RequestCancel();
  gate.Release();
  const auto taken = checks_.Take(ticket, Path("cancelled"), nullptr);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->stopped);
  EXPECT_FALSE(taken->authentic);
  EXPECT_TRUE(TFileCloseArchive(taken->archive));
}

// What nobody took is closed when the checks are let go, also what a check still reading then held, once
// it stopped; tickets of before name nothing afterwards. Letting them go waits for no check.
TEST_F(ArchiveChecksTest, AbandonClosesWhatNobodyTook) {
  MakeArchive(Path("done"), FilesOf("done"));
  MakeArchive(Path("running"), FilesOf("running"));
  Gate gate;
  gate.Hold("running");
  auto checks = std::make_unique<ArchiveChecks>(run_, Process::GetHostProcessPlatform());
  checks->SetReadObserver([&gate](const std::string& path, std::uint64_t) { return gate.Pass(path); });
  const ArchiveChecks::Ticket done = checks->Begin(Path("done"), {});
  const ArchiveChecks::Ticket running = checks->Begin(Path("running"), {});
  ASSERT_TRUE(gate.WaitUntilRead(2));
  // The held check is still reading: letting the checks go does not wait for it.
  checks->Abandon();
  EXPECT_FALSE(checks->Take(done, Path("done"), nullptr).has_value());
  EXPECT_FALSE(checks->Take(running, Path("running"), nullptr).has_value());
  gate.Release();
  checks.reset();  // waits for the check threads to end
  for (const std::string name : {"done", "running"}) EXPECT_EQ(OpenDescriptorsOf(Path(name)), 0) << name;
}

// What a server did wrong while a check fetched its archive (the check thread's fetch problem) comes
// with that archive's verdict, and with no other.
TEST_F(ArchiveChecksTest, WhatAServerDidWrongComesWithItsArchive) {
  for (const std::string name : {"erred", "clean"}) MakeArchive(Path(name), FilesOf(name));
  checks_.SetReadObserver([](const std::string& path, std::uint64_t) {
    if (path.find("erred") != std::string::npos) Streaming::NoteFetchProblem("the server sent the bytes wrong");
    return true;
  });
  std::map<std::string, ArchiveChecks::Ticket> tickets;
  for (const std::string name : {"erred", "clean"}) tickets[name] = checks_.Begin(Path(name), {});
  for (const auto& [name, ticket] : tickets) {
    const auto taken = checks_.Take(ticket, Path(name), nullptr);
    ASSERT_TRUE(taken.has_value()) << name;
    EXPECT_EQ(taken->fetchProblem, name == "erred" ? "the server sent the bytes wrong" : "") << name;
    EXPECT_TRUE(TFileCloseArchive(taken->archive));
  }
  EXPECT_EQ(Streaming::GetFetchProblem(), "");  // the taker's own is its own to set
}

#ifdef KESTRUNE_TEST_WEAK_SIGNING_KEY
using Testing::CanSignArchives;
using Testing::MakeSignedArchive;

// Signed archives pass, a changed one does not: each check's verdict is its own archive's.
TEST_F(ArchiveChecksTest, EachCheckHasItsOwnVerdict) {
  if (!CanSignArchives()) GTEST_SKIP() << "the build was given its public keys; it cannot sign test archives";
  for (const std::string name : {"one", "two", "three"})
    MakeSignedArchive(Path(name), FilesOf(name), "--default-compression none");
  std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(Path("two"));
  const std::string marker = "in every archive";
  auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  ASSERT_NE(at, bytes.end());
  *at ^= 0x20;
  Kestrune::Testing::WriteFileBytes(Path("two"), bytes);
  std::map<std::string, ArchiveChecks::Ticket> tickets;
  for (const std::string name : {"one", "two", "three"}) tickets[name] = checks_.Begin(Path(name), {});
  for (const auto& [name, ticket] : tickets) {
    const auto taken = checks_.Take(ticket, Path(name), nullptr);
    ASSERT_TRUE(taken.has_value()) << name;
    EXPECT_EQ(taken->authentic, name != "two") << name;
    EXPECT_FALSE(taken->stopped);
    EXPECT_TRUE(TFileCloseArchive(taken->archive));
  }
}
#endif

}  // namespace
}  // namespace Kestrune::Installer
