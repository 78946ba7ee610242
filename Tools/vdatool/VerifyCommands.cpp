#include "Tools/vdatool/VerifyCommands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/String/Buffers.h"
#include "Source/System/Thread/Thread.h"
#include "Tools/vdatool/ArchiveCommandSupport.h"
#include "Tools/vdatool/ArchiveStack.h"
#include "Tools/vdatool/FileDigests.h"
#include "Tools/vdatool/StoredBytes.h"
#include "Tools/vdatool/ToolPipeline.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

const char* const UsageLines[] = {
    "ARCHIVE [--weak-key PUBLIC.pem] [--strong-key PUBLIC.pem] [--weak-text TEXT] [--below ARCHIVE ...]\n"
    "          [--jobs THREADS] [--memory-limit BYTES]\n"
    "          (--below, once per archive: the archives under ARCHIVE, searched in that order, that deltas of\n"
    "          ARCHIVE are applied to)",
    nullptr};
// The files an archive keeps beside the ones its "(listfile)" names.
const char* const SpecialFiles[] = {TFILE_LISTFILE_NAME, TFILE_ATTRIBUTES_NAME, TFILE_SIGNATURE_NAME};
constexpr std::uint32_t ReadChunk = 1 << 20;

int UsageError() { return Fail(std::string("usage: vdatool verify ") + UsageLines[0]); }

// Reads the open `file` whole (the read path checks its sectors and chunks) through `buffer`, which holds
// ReadChunk bytes or the whole file, compares its digests with the ones the archive recorded, and closes
// it. Empty when it holds, else what failed.
std::string CheckFile(HTFILE* file, const std::string& name, std::uint8_t* buffer) {
  const std::uint64_t size = TFileGetFileSize(file);
  FileDigests digests(file, DigestChoice::Every);
  std::string failure;
  for (std::uint64_t done = 0; done < size && failure.empty();) {
    std::uint32_t read = 0;
    std::int32_t firstIndex = NextErrorIndex();
    const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(ReadChunk, size - done));
    if (!TFileReadFile(file, buffer, wanted, &read) || read == 0) {
      failure = name + ": damaged within bytes " + std::to_string(done) + "-" +
                std::to_string(std::min<std::uint64_t>(size, done + ReadChunk) - 1) + ": " +
                FirstCauseSince(firstIndex);
      break;
    }
    digests.Add(buffer, read);
    done += read;
  }
  if (failure.empty()) failure = digests.Mismatch(name);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  return failure;
}

// The files to check, in the archive's block order, then the special files it has. *failure tells when the
// list itself is wrong: the files before that point are still checked first, so that a damaged file is
// what is reported, as a check one file after another reports it.
std::vector<std::string> FilesToCheck(HTARCHIVE archive, std::string* failure) {
  FileListing listing = ListFilesInBlockOrder(archive);
  if (!listing.opened) *failure = "its files cannot be listed: " + LastErrorText("no details");
  if (listing.end == TFILE_ENUM_END_INCOMPLETE)
    *failure = "some of its files are not named by \"(listfile)\" and cannot be checked";
  if (listing.end == TFILE_ENUM_NAME_TOO_LONG) *failure = "a name is too long: " + listing.cutName;
  if (failure->empty()) listing.names.insert(listing.names.end(), std::begin(SpecialFiles), std::end(SpecialFiles));
  return std::move(listing.names);
}

// --- the checks on the job pools ------------------------------------------------------------------------
//
// Each file is read from the archive, decoded and checked on a work thread through the file's own handle,
// its stored bytes read straight into the read buffer behind the part their sectors decode into. Files
// larger than the whole-file limit and entries whose reading takes more than their stored bytes (deltas,
// ciphers) are checked on the write thread. The failure reported is that of the earliest file in the
// order, whatever order the threads finish in.

struct VerifyRun {
  VerifyRun(HTARCHIVE archive, const PipelineOptions& options)
      : archive(archive), wholeFileLimit(options.WholeFileLimit()), shelf(options.memoryLimit / 4) {}

  const HTARCHIVE archive;
  const std::uint64_t wholeFileLimit;
  BufferShelf shelf;  // the read buffers

  // Keeps `failure` when the file at `index` comes before every file that failed so far.
  void Record(std::size_t index, const std::string& failure) {
    std::lock_guard<std::mutex> lock(mutex);
    if (index < firstFailed) firstFailed = index, firstFailure = failure;
  }
  // Whether a file before `index` failed: the file's own check cannot change the verdict any more.
  bool FailedBefore(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    return firstFailed < index;
  }
  std::string FirstFailure() {
    std::lock_guard<std::mutex> lock(mutex);
    return firstFailure;
  }

  std::mutex mutex;
  std::size_t firstFailed = SIZE_MAX;
  std::string firstFailure;
};

class VerifyItem : public PipelineItem {
 public:
  VerifyItem(VerifyRun& run, std::size_t index, const std::string& name) : run_(run), index_(index), name_(name) {}
  ~VerifyItem() override { Kestrune::Debug::IgnoreFailure(TFileCloseFile(file_), "the file was only read"); }

  // Opens the file and decides its way (on the command's thread). False when the file cannot be opened:
  // a failure for the files the list names, nothing to check for a special file the archive lacks.
  bool Open(bool mustExist) {
    if (TFileOpenFile(run_.archive, name_.c_str(), 0, &file_) != 1) {
      if (mustExist) run_.Record(index_, name_ + ": cannot be opened: " + LastErrorText("no details"));
      return false;
    }
    whole_ = CanGoWhole(file_, run_.wholeFileLimit);
    return true;
  }
  // The read buffer.
  std::uint64_t BudgetBytes() const { return ItemOverhead + ReadChunk; }

  bool Work() override {
    if (whole_ && !run_.FailedBefore(index_)) Check();
    return true;
  }
  bool Write() override {
    if (!whole_ && !run_.FailedBefore(index_)) Check();
    return true;
  }

 private:
  // Checks the file through its handle, which then is closed.
  void Check() {
    HTFILE* file = file_;
    file_ = nullptr;
    const std::uint64_t size = TFileGetFileSize(file);
    ShelfBlock buffer = run_.shelf.Take(static_cast<std::size_t>(std::min<std::uint64_t>(ReadChunk, size)));
    if (buffer.buffer == nullptr && size > 0) {
      Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
      return run_.Record(index_, name_ + ": cannot be read: out of memory");
    }
    const std::string failure = CheckFile(file, name_, buffer.Data());
    run_.shelf.Give(std::move(buffer));
    if (!failure.empty()) run_.Record(index_, failure);
  }

  VerifyRun& run_;
  const std::size_t index_;
  const std::string name_;
  HTFILE* file_ = nullptr;
  bool whole_ = false;
};

// Every named file, then the special files; the number of named files goes to *checked.
std::string VerifyFiles(HTARCHIVE archive, const PipelineOptions& options, int* checked) {
  std::string listFailure;
  const std::vector<std::string> names = FilesToCheck(archive, &listFailure);
  const std::size_t named = listFailure.empty() ? names.size() - std::size(SpecialFiles) : names.size();
  VerifyRun run(archive, options);
  ToolPipeline pipeline(options.workThreads, options.memoryLimit);
  for (std::size_t index = 0; index < names.size() && !run.FailedBefore(names.size()); ++index) {
    const Kestrune::Jobs::RefPtr<VerifyItem> item(new VerifyItem(run, index, names[index]));
    if (item->Open(index < named) && !pipeline.Run(item, item->BudgetBytes())) break;
  }
  std::string error;
  if (!pipeline.Finish(&error)) return error;
  *checked = static_cast<int>(named);
  const std::string failure = run.FirstFailure();
  return failure.empty() ? listFailure : failure;
}

// Why a signature did not check out, in words a studio can act on. The weak check cannot tell a missing
// signature from one that does not match.
std::string SignatureFailure(bool strong, std::int32_t outcome) {
  switch (outcome) {
    case TFILE_AUTH_NOT_SIGNED:
      return strong ? "the archive has no strong signature: it was not signed"
                    : "the weak signature is missing or does not match: the archive was not signed, was changed "
                      "after signing, or was signed with another key or another --weak-text";
    case TFILE_AUTH_BAD_SIGNATURE:
      return "the strong signature does not match: the archive was changed after signing, or signed with another key";
    case TFILE_AUTH_UNKNOWN_VERSION: return "the signature is of a version this tool does not know";
    default:
      return std::string("the ") + (strong ? "strong" : "weak") +
             " signature could not be checked: the archive could not be read whole";
  }
}

// A signature a key was given for must check out.
std::string VerifySignatures(const std::string& path, const Kestrune::Vardo::ArchiveVerifyOptions& options) {
  if (options.weakKeyPath.empty() && options.strongKeyPath.empty()) return "";
  Kestrune::Vardo::ArchiveVerifyResult result;
  std::string error;
  if (!Kestrune::Vardo::VerifyArchiveSignatures(path, options, &result, &error)) return error;
  if (!options.strongKeyPath.empty() && result.strongOutcome != TFILE_AUTH_AUTHENTIC) {
    return SignatureFailure(true, result.strongOutcome);
  }
  if (!options.weakKeyPath.empty() && result.weakOutcome != TFILE_AUTH_AUTHENTIC) {
    return SignatureFailure(false, result.weakOutcome);
  }
  return "";
}

// The signature check of an archive on a thread of its own, beside the file checks: each reads the
// archive once, so the slower of the two sets the time. Where no thread can be started, Result runs the
// check itself. Cancel makes a running check stop at its next read (its result then no longer counts).
class SignatureCheck {
 public:
  SignatureCheck(const std::string& path, const Kestrune::Vardo::ArchiveVerifyOptions& options)
      : path_(path), options_(options) {
    started_ = Kestrune::Thread::CreateThread(&SignatureCheck::Run, this, &thread_, "signature check");
  }
  SignatureCheck(const SignatureCheck&) = delete;
  SignatureCheck& operator=(const SignatureCheck&) = delete;
  ~SignatureCheck() {
    Cancel();
    Join();
  }

  void Cancel() { cancelled_ = true; }
  // VerifySignatures' failure, empty when the signatures check out.
  std::string Result() {
    if (!started_) return VerifySignatures(path_, options_);
    Join();
    return failure_;
  }

 private:
  static std::int32_t Run(void* self) {
    auto* check = static_cast<SignatureCheck*>(self);
    TFileSetCheckObserver(
        [](void* context, std::uint32_t) { return !static_cast<SignatureCheck*>(context)->cancelled_; }, check);
    check->failure_ = VerifySignatures(check->path_, check->options_);
    TFileSetCheckObserver(nullptr, nullptr);
    return 0;
  }
  void Join() {
    if (thread_ == nullptr) return;
    Kestrune::Thread::WaitForThread(thread_);
    Kestrune::Thread::ReleaseThread(thread_);
    thread_ = nullptr;
  }

  const std::string path_;
  const Kestrune::Vardo::ArchiveVerifyOptions options_;
  std::atomic<bool> cancelled_{false};
  std::string failure_;  // the thread's until it is joined
  Kestrune::Thread::ThreadRecord* thread_ = nullptr;
  bool started_ = false;
};

int RunVerifyCommand(const Arguments& arguments) {
  Kestrune::Vardo::ArchiveVerifyOptions options;
  std::vector<std::string> paths, below;
  std::string jobs, memoryLimit, error;
  const std::string wrong = ParseValueOptions(arguments,
                                              {{"--weak-key", &options.weakKeyPath},
                                               {"--strong-key", &options.strongKeyPath},
                                               {"--weak-text", &options.weakText},
                                               {"--jobs", &jobs},
                                               {"--memory-limit", &memoryLimit}},
                                              &paths, {{"--below", &below}});
  if (!wrong.empty()) return Fail(wrong);
  PipelineOptions pipelineOptions;
  if (!ParsePipelineValues(jobs, memoryLimit, &pipelineOptions, &error)) return Fail(error);
  if (paths.size() != 1) return UsageError();
  const std::string& path = paths[0];
  const bool keysGiven = !options.weakKeyPath.empty() || !options.strongKeyPath.empty();
  std::optional<SignatureCheck> signatures;
  if (keysGiven) signatures.emplace(path, options);
  int checked = 0;
  bool carriesSignature = false;
  {
    ArchiveStack archives;
    if (!archives.Open(path, below, TFILE_OPEN_LOAD_TABLES, &error)) return Fail(error);
    std::string failure = VerifyFiles(archives.Top(), pipelineOptions, &checked);
    if (!failure.empty()) return Fail(path + ": " + failure);
    carriesSignature = TFileArchiveCarriesSignature(archives.Top());
  }
  // Whole files prove nothing about who made them: the output says which signatures were checked.
  if (!carriesSignature) {
    if (keysGiven) return Fail(path + ": the archive is not signed");
    std::printf("%s: %d files verified; the archive is not signed\n", path.c_str(), checked);
    return 0;
  }
  std::string failure = signatures.has_value() ? signatures->Result() : "";
  if (!failure.empty()) return Fail(path + ": " + failure);
  std::printf("%s: %d files verified; %s\n", path.c_str(), checked,
              keysGiven ? "signatures checked with the keys given"
                        : "the archive is signed, its signatures not checked (give --weak-key or --strong-key)");
  return 0;
}

}  // namespace

const CommandGroup VerifyCommands = {"verify", UsageLines, RunVerifyCommand};

}  // namespace VdaTool
