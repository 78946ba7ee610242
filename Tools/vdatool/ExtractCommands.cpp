// vdatool's extract command: the files of an archive written under a folder (ArchiveCommands.h).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/File/HostFileLayer.h"
#include "Tools/vdatool/ArchiveCommandSupport.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/StoredBytes.h"
#include "Tools/vdatool/ToolPipeline.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

using Kestrune::Jobs::RefPtr;

constexpr std::uint64_t InFlightPerWorkThread = std::uint64_t{8} << 20;
// Files are written in pieces of this size. The page cache takes each write in pages as large as the
// write (up to 2 MiB); pages that large come from memory the system has not used lately, and filling them
// cost a third of a one-job extract on a mixed game tree, where pieces of 32 KiB take the pages just
// freed (as tar's 10 KiB writes do): 0.70 s of CPU against 0.88-1.14 s for the same 256 MB.
constexpr std::uint32_t WritePiece = 32 << 10;

const char* const ExtractUsage[] = {"ARCHIVE DIR [NAME...] [--jobs THREADS] [--memory-limit BYTES]", nullptr};

// A name from an archive as a path below the extraction folder: relative, without "." or ".." parts,
// drive letters or stream names, so that no archive can write outside the folder.
bool SafeRelativePath(const std::string& name, fs::path* path) {
  fs::path result;
  std::string::size_type start = 0;
  if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
  while (start <= name.size()) {
    std::string::size_type end = name.find_first_of("\\/", start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos ||
        part.find('\0') != std::string::npos) {
      return false;
    }
    result /= part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *path = result;
  return true;
}

// Creates the folders of files below `root`, refusing to pass through a symbolic link. The folders it
// made or found to be folders are known from then on, so that the files of one folder do not test its
// path again. Used by one thread at a time.
class FolderMaker {
 public:
  explicit FolderMaker(const fs::path& root) : root_(root) {}

  // The folders of `relative` below the root; false with *error set when one cannot be made, is not a
  // folder, or it or the file's own name is a symbolic link.
  bool MakeParents(const fs::path& relative, std::string* error) {
    fs::path at = root_;
    fs::path folder;
    for (auto part = relative.begin(); part != relative.end(); ++part) {
      at /= *part;
      const bool last = std::next(part) == relative.end();
      if (!last) {
        folder /= *part;
        if (known_.count(folder) != 0) continue;
      }
      std::error_code code;
      const fs::file_status status = fs::symlink_status(at, code);
      if (fs::is_symlink(status)) return *error = at.string() + " is a symbolic link: not written through", false;
      if (last) break;
      if (!fs::exists(status) && !fs::create_directory(at, code)) {
        return *error = "cannot create " + at.string() + ": " + code.message(), false;
      }
      if (!fs::is_directory(fs::symlink_status(at, code))) return *error = at.string() + " is not a folder", false;
      known_.insert(folder);
    }
    return true;
  }

 private:
  const fs::path root_;
  std::set<fs::path> known_;  // relative to the root
};

// Gives `target` the finished temporary file `part`. An existing file is replaced; a symbolic link (also
// one planted meanwhile) never is, since the move never replaces anything.
bool PutInPlace(const std::string& part, const fs::path& target, std::string* error) {
  std::error_code code;
  const fs::file_status status = fs::symlink_status(target, code);
  if (fs::is_symlink(status)) return *error = target.string() + " is a symbolic link: not replaced", false;
  if (fs::exists(status) && !Kestrune::File::Delete(target.c_str())) {
    return *error = "cannot replace " + target.string(), false;
  }
  if (!Kestrune::File::Move(part.c_str(), target.c_str())) return *error = "cannot write " + target.string(), false;
  return true;
}

// Writes the file `relative` below `root` under a temporary name, moving it in place once `fill` has
// handed all its bytes to the sink it gets.
template <typename Fill>
bool ExtractFile(FolderMaker& folders, const fs::path& root, const fs::path& relative, Fill fill, std::string* error) {
  if (!folders.MakeParents(relative, error)) return false;
  const fs::path target = root / relative;
  Kestrune::File::FileHandle out = nullptr;
  // Nothing flushes what an extract writes: the system writes it back in its own time.
  const std::string part = CreateTemporaryBeside(target, [&out](const std::string& path) {
    return Kestrune::File::OpenPath(
        path.c_str(),
        Kestrune::File::OpenWrite | Kestrune::File::OpenCreateNew | Kestrune::HostFile::OpenLeaveWriteback, &out);
  });
  if (part.empty()) return *error = "cannot create a new file beside " + target.string(), false;
  std::uint64_t at = 0;  // written at offsets: no look at the position after every write
  bool ok = fill([out, &at](const std::uint8_t* bytes, std::uint32_t count) {
    for (std::uint32_t done = 0; done < count;) {
      std::uint32_t length = std::min(WritePiece, count - done);
      const std::uint32_t asked = length;
      if (!Kestrune::File::WriteAt(out, bytes + done, &length, at) || length != asked) return false;
      done += length;
      at += length;
    }
    return true;
  });
  if (!Kestrune::File::Close(out) && ok) ok = (*error = "cannot write " + part, false);
  ok = ok && PutInPlace(part, target, error);
  if (!ok) Kestrune::Debug::IgnoreFailure(Kestrune::File::Delete(part.c_str()), "the failed write is what is reported");
  return ok;
}

// --- extract on the job pools -----------------------------------------------------------------------------
//
// Each file is read from the archive, decompressed and checked on a work thread through a handle of its
// own, and written by the write thread. Files larger than the whole-file limit, and entries whose stored
// bytes take more than decompression (deltas, ciphers), are read, checked and written piece by piece on
// the write thread.

struct ExtractRun {
  HTARCHIVE archive;
  fs::path root;
  FolderMaker& folders;  // the write thread's
  std::uint64_t wholeFileLimit;
  ToolPipeline& pipeline;
  BufferShelf& shelf;  // the decoded files' memory
};

class ExtractItem : public PipelineItem {
 public:
  ExtractItem(ExtractRun& run, const std::string& name, const fs::path& relative)
      : run_(run), name_(name), relative_(relative) {}
  ~ExtractItem() override {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(file_), "the file was only read");
    run_.shelf.Give(std::move(bytes_));
  }

  // Looks the file up and decides its way (on the command's thread). False when it cannot be opened.
  bool Open(std::string* error) {
    if (TFileOpenFile(run_.archive, name_.c_str(), 0, &file_) == 0) {
      return *error = "cannot open " + name_ + ": " + ArchiveError("not in the archive"), false;
    }
    size_ = TFileGetFileSize(file_);
    whole_ = CanGoWhole(file_, run_.wholeFileLimit);
    if (!whole_) {
      Kestrune::Debug::IgnoreFailure(TFileCloseFile(file_), "the file was only read");
      file_ = nullptr;
    }
    return true;
  }
  // The file's plain bytes when it goes whole, else a piece.
  std::uint64_t BudgetBytes() const { return ItemOverhead + (whole_ ? size_ : Piece); }

  // The stored bytes are read from the archive straight into the file's buffer, behind the part their
  // sectors decode into, and decoded there in one read.
  bool Work() override {
    if (!whole_) return true;
    HTFILE* file = file_;
    file_ = nullptr;
    bytes_ = run_.shelf.Take(static_cast<std::size_t>(size_));
    if (bytes_.buffer == nullptr) {
      Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
      return Failed("cannot read " + name_ + ": out of memory");
    }
    std::string error;
    const bool read = ReadChecked(
        file, name_, bytes_.Data(), size_, [](const std::uint8_t*, std::uint32_t) { return true; }, &error);
    return read || Failed(error);
  }

  bool Write() override {
    std::string error;
    const bool written = ExtractFile(
        run_.folders, run_.root, relative_,
        [this, &error](auto sink) {
          if (!whole_) return ReadChecked(run_.archive, name_, sink, &error);
          return size_ == 0 || sink(bytes_.Data(), static_cast<std::uint32_t>(size_));
        },
        &error);
    if (!written && error.empty()) error = "cannot write " + (run_.root / relative_).string();
    return written || Failed(error);
  }

 private:
  bool Failed(const std::string& message) {
    run_.pipeline.Fail(message);
    return false;
  }

  ExtractRun& run_;
  const std::string name_;
  const fs::path relative_;
  HTFILE* file_ = nullptr;  // the file's own handle, until it is read
  std::uint64_t size_ = 0;
  bool whole_ = false;
  ShelfBlock bytes_;  // the file decoded, when it goes whole
};

// The bytes the files in flight may hold: enough to keep every work thread fed, and few enough that their
// blocks come back to the shelf and serve the next files, memory the process has faulted in already,
// instead of the command's thread starting files the whole memory limit ahead into fresh pages (on a
// mixed game tree of 256 MB with one job: 58,000 page faults before, 21,000 after, and a third of the peak
// memory).
std::uint64_t InFlightBytes(const PipelineOptions& options) {
  const int workThreads = options.workThreads > 0 ? options.workThreads : DefaultWorkThreads();
  return std::min(options.memoryLimit, static_cast<std::uint64_t>(workThreads + 1) * InFlightPerWorkThread);
}

int RunExtract(const Arguments& arguments) {
  PipelineOptions pipelineOptions;
  Arguments plain;
  std::string jobs, memoryLimit, error;
  const std::string wrong = ParseValueOptions(arguments, {{"--jobs", &jobs}, {"--memory-limit", &memoryLimit}}, &plain);
  if (!wrong.empty()) return Fail(wrong);
  if (!ParsePipelineValues(jobs, memoryLimit, &pipelineOptions, &error)) return Fail(error);
  if (plain.size() < 2) return Usage("extract", ExtractUsage);
  HTARCHIVE archive = nullptr;
  if (!OpenArchive(plain[0], false, &archive, &error)) return Fail(error);
  bool incomplete = false;
  std::vector<std::string> names(plain.begin() + 2, plain.end());
  if (names.empty()) names = ArchiveNames(archive, &incomplete);
  // Every name is checked before anything is written.
  std::vector<fs::path> relatives;
  for (const std::string& name : names) {
    fs::path relative;
    if (!SafeRelativePath(name, &relative)) {
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
      return Fail("refusing to extract \"" + name + "\": not a plain relative name");
    }
    relatives.push_back(relative);
  }
  const fs::path root = plain[1];
  std::error_code code;
  fs::create_directories(root, code);
  bool ok = fs::is_directory(root, code) || (error = "cannot create " + root.string(), false);
  if (ok) {
    // Before the pipeline, so that they outlive the items the pipeline's jobs still hold. The files in
    // flight and the blocks kept for the next ones together stay within the memory limit.
    const std::uint64_t inFlight = InFlightBytes(pipelineOptions);
    BufferShelf shelf(pipelineOptions.memoryLimit - inFlight);
    FolderMaker folders(root);
    ToolPipeline pipeline(pipelineOptions.workThreads, inFlight);
    ExtractRun run{archive, root, folders, pipelineOptions.WholeFileLimit(), pipeline, shelf};
    for (std::size_t i = 0; ok && i < names.size(); ++i) {
      const RefPtr<ExtractItem> item(new ExtractItem(run, names[i], relatives[i]));
      ok = item->Open(&error);
      if (!ok) pipeline.Fail(error);
      ok = ok && pipeline.Run(item, item->BudgetBytes());
    }
    ok = pipeline.Finish(&error);
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  if (!ok) return Fail(error);
  if (incomplete) return Fail("some files of " + plain[0] + " have no name and were not extracted");
  return 0;
}

}  // namespace

const CommandGroup ExtractCommand = {"extract", ExtractUsage, RunExtract};

}  // namespace VdaTool
