#include "Installer/Source/Engine/Commit/CommitJournal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "Installer/Source/Engine/Commit/internal/DiskObjects.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/File/File.h"
#include "Source/System/Hash/FNV1a.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

// The file holds a header line, then records. A record is "begin NAME\n", its entries, and
// "end NAME HASH\n", HASH being the FNV-1a hash (8 hex digits) of every byte from "begin" through the
// last entry. Entries are one line each: a letter, then every path as " LENGTH PATH", so a path may hold
// any byte. F and D are created files and folders, J a folder made for the journal, M a move (from, to),
// K a kept file (path, aside), T the temporary file of a replacement, E a folder made for one, R a
// removal.

namespace {

constexpr std::string_view Header = "KestruneCommitJournal 1\n";
constexpr std::string_view CreatedRecord = "created";
constexpr std::string_view MovesRecord = "moves";
constexpr std::string_view KeptRecord = "kept";
constexpr std::string_view RemovalsRecord = "removals";

// --- Writing -------------------------------------------------------------------------------------------

// One record, written to the journal's file as it is made: its text goes out in pieces of about
// RecordPieceBytes, hashed as they go, so that the record of a large commit never stands whole in memory.
// A record cut short (a failed write, a crash) has no end line that matches it and counts as not written.
class RecordWriter {
 public:
  static constexpr std::size_t RecordPieceBytes = 64 * 1024;

  RecordWriter(File::FileHandle file, std::string_view name) : file_(file), name_(name) {
    text_.append("begin ").append(name).append("\n");
  }

  void Entry(char letter, std::initializer_list<std::string_view> paths) {
    text_.push_back(letter);
    for (std::string_view path : paths) text_.append(" ").append(std::to_string(path.size())).append(" ").append(path);
    text_.push_back('\n');
    if (text_.size() >= RecordPieceBytes) WritePiece();
  }

  // Writes the end line and flushes the file; false when a write or the flush failed.
  bool Finish() {
    WritePiece();
    text_.append("end ").append(name_).append(FormatString(" %08x\n", hash_));
    WritePiece(false);
    return !failed_ && File::Flush(file_);
  }

 private:
  // Writes the text gathered so far (hashed unless it is the end line) and starts the next piece.
  void WritePiece(bool hashed = true) {
    if (hashed) hash_ = Hash::FNV1aHashMore(hash_, text_.data(), text_.size());
    std::uint32_t length = static_cast<std::uint32_t>(text_.size());
    if (!failed_ && !text_.empty() && (!File::Write(file_, text_.data(), &length) || length != text_.size()))
      failed_ = true;
    text_.clear();
  }

  File::FileHandle file_;
  std::string_view name_;
  std::string text_;
  std::uint32_t hash_ = Hash::FNV1aOffsetBasis;
  bool failed_ = false;
};

InstallerStatus WriteError(const std::string& path) {
  return InstallerStatus(
      StatusError, FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (CommitJournal::Write)", ToShownPath(path)));
}

std::string FolderOf(const std::string& path) { return TrimTrailingSlashes(GetPathDirectory(path)); }

// Removes the folders, newest first, that are there and empty; a folder something else has filled stays.
void RemoveEmptyFolders(const std::vector<std::string>& folders, LogLineSink* log) {
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    if (ProbeObject(*folder).kind == File::FileTypeDirectory && File::RemoveDirectory(folder->c_str()) &&
        log != nullptr)
      log->AddLine(FormatString("Deleted %s.", *folder));
  }
}

bool CountEntry(const File::FileEnumerateEntry& entry) {
  ++*static_cast<std::size_t*>(entry.userValue);
  return true;
}

// A folder that is there and holds nothing (one that cannot be read is not taken for empty).
bool IsEmptyFolder(const std::string& path) {
  std::size_t entries = 0;
  return ProbeObject(path).kind == File::FileTypeDirectory &&
         File::Enumerate(path.c_str(), &entries, &CountEntry, false) && entries == 0;
}

bool DeleteDurably(const std::string& path) {
  return File::Delete(path.c_str()) && File::SyncFolder(FolderOf(path).c_str());
}

// Deletes the journal at `path` and the folders made for it, each when empty. Something names them until
// they are gone: with a stand-in's place (`staged`, outside them) the journal goes there first (or, when
// the stand-in is still there, goes itself), the folders next and the stand-in last, which stays when an
// empty one could not be removed; without one the journal is deleted first.
InstallerStatus DeleteJournal(const std::string& path, const std::vector<std::string>& folders,
                              const std::string& staged, LogLineSink* log) {
  InstallerStatus failed(StatusError,
                         FormatLocalized("{ErrorDeletingFile%s} (CommitJournal::Retire)", ToShownPath(path)));
  if (folders.empty() || staged.empty()) {
    if (!DeleteDurably(path)) return failed;
    RemoveEmptyFolders(folders, log);
    return InstallerStatus();
  }
  if (!String::EqualsNoCase(path.c_str(), staged.c_str())) {
    const bool standInThere = ProbeObject(staged).kind != File::FileTypeMissing;
    if (standInThere ? !DeleteDurably(path)
                     : !File::Move(path.c_str(), staged.c_str()) || !File::SyncFolder(FolderOf(staged).c_str()))
      return failed;
  }
  RemoveEmptyFolders(folders, log);
  if (std::any_of(folders.begin(), folders.end(), IsEmptyFolder) || !DeleteDurably(staged)) return failed;
  return InstallerStatus();
}

// --- Reading -------------------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return position_ >= text_.size(); }

  bool Literal(std::string_view literal) {
    if (text_.substr(position_, literal.size()) != literal) return false;
    position_ += literal.size();
    return true;
  }

  std::optional<char> Letter() {
    if (AtEnd()) return std::nullopt;
    return text_[position_++];
  }

  // " LENGTH PATH"
  std::optional<std::string> Path() {
    std::size_t length = 0;
    if (!Literal(" ")) return std::nullopt;
    const char* start = text_.data() + position_;
    auto [end, error] = std::from_chars(start, text_.data() + text_.size(), length);
    if (error != std::errc() || end == start) return std::nullopt;
    position_ += static_cast<std::size_t>(end - start);
    if (!Literal(" ") || text_.size() - position_ < length) return std::nullopt;
    std::string path(text_.substr(position_, length));
    position_ += length;
    return path;
  }

  std::size_t Position() const { return position_; }
  void Rewind(std::size_t position) { position_ = position; }
  std::string_view Since(std::size_t start) const { return text_.substr(start, position_ - start); }

 private:
  std::string_view text_;
  std::size_t position_ = 0;
};

// Reads one record named `name`, handing each entry to `entry` (letter, reader; false: malformed);
// false when the record is missing, malformed or cut short.
template <typename EntryReader>
bool ReadRecord(Reader& reader, std::string_view name, EntryReader entry) {
  const std::size_t start = reader.Position();
  if (!reader.Literal("begin ") || !reader.Literal(name) || !reader.Literal("\n")) return false;
  for (;;) {
    const std::size_t entryStart = reader.Position();
    if (reader.Literal("end ")) {
      const std::uint32_t hash = Hash::FNV1aHash(reader.Since(start).data(), entryStart - start);
      return reader.Literal(name) && reader.Literal(FormatString(" %08x\n", hash));
    }
    std::optional<char> letter = reader.Letter();
    if (!letter || !entry(*letter, reader) || !reader.Literal("\n")) return false;
  }
}

// --- Recovery ------------------------------------------------------------------------------------------

class Recovery {
 public:
  Recovery(LogLineSink& log) : log_(log) {}

  void UndoMoves(const std::vector<JournalMove>& moves) {
    for (std::size_t index = moves.size(); index-- > 0;) {
      const JournalMove& move = moves[index];
      // Done moves are those whose source is gone and whose destination is there: every later move has
      // been undone already, and no move's destination existed before it, except the place an old
      // version was moved out of just before. What is there is the new version only when that move
      // aside was done; else it is the old version itself (whose replacement may have vanished with a
      // crash that forgot its creation).
      if (ProbeObject(move.from).kind != File::FileTypeMissing || ProbeObject(move.to).kind == File::FileTypeMissing)
        continue;
      const JournalMove* aside = index > 0 ? &moves[index - 1] : nullptr;
      if (aside != nullptr && String::EqualsNoCase(aside->from.c_str(), move.to.c_str()) &&
          ProbeObject(aside->to).kind == File::FileTypeMissing)
        continue;
      if (MoveWithRetry(move.to, move.from, GetMoveRetryBudget(0), log_)) {
        log_.AddLine(FormatString("Moved %s back to %s.", move.to, move.from));
      } else {
        Fail(FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (RecoverInterruptedCommit)", move.to,
                             move.from));
      }
    }
  }

  // Puts back the old versions of the kept files, newest first; a file that was not there goes.
  void RestoreKept(const std::vector<JournalKept>& kept) {
    for (auto file = kept.rbegin(); file != kept.rend(); ++file) {
      // An old file not yet set aside is still in its place: nothing changed it.
      if (!file->aside.empty() && ProbeObject(file->aside).kind == File::FileTypeMissing) continue;
      DeleteExisting(std::vector<std::string>{file->path});
      if (file->aside.empty()) continue;
      if (MoveWithRetry(file->aside, file->path, GetMoveRetryBudget(0), log_)) {
        log_.AddLine(FormatString("Moved %s back to %s.", file->aside, file->path));
      } else {
        Fail(FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (RecoverInterruptedCommit)", file->aside,
                             file->path));
      }
    }
  }

  // Deletes what is still at the paths, in the order given.
  template <typename Paths>
  void DeleteExisting(const Paths& paths) {
    for (const std::string& path : paths) {
      if (ProbeObject(path).kind == File::FileTypeMissing) continue;
      if (DeleteWithRetry(path, GetDeleteRetryBudget(0), log_)) {
        log_.AddLine(FormatString("Deleted %s.", path));
      } else {
        Fail(FormatLocalized("{ErrorDeletingFile%s} {ContactTechSupport} (RecoverInterruptedCommit)", path));
      }
    }
  }

  void Fail(std::string message) {
    if (status_.IsError()) return;  // the first failure explains best
    status_ = InstallerStatus(StatusError, std::move(message));
  }

  const InstallerStatus& GetStatus() const { return status_; }

 private:
  LogLineSink& log_;
  InstallerStatus status_;
};

// The names this installer's writers give a file before it takes its own: "<name>.partial" (links and
// desktop entries) and "<name>.<8 hex digits>.temp" (whole-file writes, and placeholders of a name
// already taken).
bool IsWritersTemporaryName(std::string_view name) {
  constexpr std::string_view Partial = ".partial";
  constexpr std::string_view Temp = ".temp";
  constexpr std::size_t Digits = 8;
  if (name.size() > Partial.size() && name.ends_with(Partial)) return true;
  if (name.size() <= Digits + 1 + Temp.size() || !name.ends_with(Temp)) return false;
  const std::string_view digits = name.substr(name.size() - Temp.size() - Digits, Digits);
  return name[name.size() - Temp.size() - Digits - 1] == '.' && std::all_of(digits.begin(), digits.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool CollectWritersTemporary(const File::FileEnumerateEntry& entry) {
  auto& found = *static_cast<std::vector<std::string>*>(entry.userValue);
  if (!entry.isDirectory && IsWritersTemporaryName(entry.name))
    found.push_back(EnsureTrailingSeparator(entry.directoryPath) + entry.name);
  return true;
}

// The created objects, newest first, so that a folder's contents go before the folder. A folder the
// install made is preceded by the files its writers left in it under their temporary names (a write the
// kill cut short); any other file stays, and so does the folder.
std::vector<std::string> CreatedPathsNewestFirst(const std::vector<JournalObject>& created) {
  std::vector<std::string> paths;
  for (auto object = created.rbegin(); object != created.rend(); ++object) {
    if (object->folder && ProbeObject(object->path).kind == File::FileTypeDirectory)
      Kestrune::Debug::IgnoreFailure(File::Enumerate(object->path.c_str(), &paths, &CollectWritersTemporary, false),
                                     "a folder that cannot be read holds no temporary to collect");
    paths.push_back(object->path);
  }
  return paths;
}

}  // namespace

std::string CommitJournalPath(std::string_view journalFolder, std::string_view installFolder) {
  const std::string folder = ToBackslashes(TrimTrailingSlashes(installFolder));
  const std::uint32_t hash = Hash::FNV1aHashUpper(folder.size(), folder.data());
  return EnsureTrailingSeparator(journalFolder) + FormatString("Commit-%08x.journal", hash);
}

Process::OwnerLockResult JournalClaim::Take(Process::ProcessPlatform& processes, std::string_view lockFolder,
                                            std::string_view journalPath, std::uint32_t waitMilliseconds,
                                            Process::OwnerLockFile file) {
  if (lockFolder.empty()) return Process::OwnerLockResult::Failed;
  // "Commit-<hash>.journal" is locked through "Commit-<hash>.lock".
  const std::string_view name = journalPath.substr(GetPathDirectory(journalPath).size());
  const std::string lockPath =
      EnsureTrailingSeparator(lockFolder) + std::string(name.substr(0, name.rfind('.'))) + ".lock";
  return lock_.Take(processes, lockPath.c_str(), file, waitMilliseconds);
}

CommitJournal::~CommitJournal() { Abandon(); }

InstallerStatus CommitJournal::Create(const std::string& path, const std::vector<JournalObject>& created,
                                      const JournalFolders& folders) {
  return Create(
      path,
      [&](const ObjectSink& add) {
        for (const JournalObject& object : created) add(object.folder, object.path);
      },
      folders);
}

InstallerStatus CommitJournal::Create(const std::string& path, const ObjectList& created,
                                      const JournalFolders& folders) {
  Abandon();
  const std::string folder = FolderOf(path);
  InstallerStatus cannotCreate(
      StatusError,
      FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (CommitJournal::Create)", ToShownPath(path)));
  if (!folder.empty() && !File::CreateDirectory(folder.c_str(), true, false)) return cannotCreate;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateNew, &file_)) {
    file_ = nullptr;
    return cannotCreate;
  }
  path_ = path;
  folders_ = folders;
  std::uint32_t length = static_cast<std::uint32_t>(Header.size());
  InstallerStatus status;
  if (!File::Write(file_, Header.data(), &length) || length != Header.size()) status = WriteError(path_);
  if (!status.IsError()) {
    status = WriteRecord(CreatedRecord, [&](RecordWriter& record) {
      created([&](bool folder, std::string_view object) { record.Entry(folder ? 'D' : 'F', {object}); });
      for (const std::string& made : folders.made) record.Entry('J', {made});
    });
  }
  if (!status.IsError() && !File::SyncFolder(folder.c_str())) status = WriteError(folder);
  // The journal names the folders now: the stand-in that named them until here goes.
  if (!status.IsError() && !folders.standIn.empty() && ProbeObject(folders.standIn).kind != File::FileTypeMissing &&
      (!File::Delete(folders.standIn.c_str()) || !File::SyncFolder(FolderOf(folders.standIn).c_str())))
    status = WriteError(folders.standIn);
  if (status.IsError()) IgnoreStatus(Retire(), "the failure that retires it is what is reported");
  return status;
}

InstallerStatus CommitJournal::RecordMoves(const std::vector<JournalMove>& moves) {
  return RecordMoves([&](const MoveSink& add) {
    for (const JournalMove& move : moves) add(move.from, move.to);
  });
}

InstallerStatus CommitJournal::RecordMoves(const MoveList& moves) {
  return WriteRecord(MovesRecord, [&](RecordWriter& record) {
    moves([&](std::string_view from, std::string_view to) { record.Entry('M', {from, to}); });
  });
}

InstallerStatus CommitJournal::RecordKept(const JournalKept& kept) {
  return WriteRecord(KeptRecord, [&](RecordWriter& record) { record.Entry('K', {kept.path, kept.aside}); });
}

InstallerStatus CommitJournal::RecordReplacementTemporary(const std::string& temporary,
                                                          const std::vector<std::string>& folders) {
  return WriteRecord(KeptRecord, [&](RecordWriter& record) {
    for (const std::string& folder : folders) record.Entry('E', {folder});
    record.Entry('T', {temporary});
  });
}

InstallerStatus CommitJournal::RecordRemovals(const std::vector<std::string>& paths) {
  return WriteRecord(RemovalsRecord, [&](RecordWriter& record) {
    for (const std::string& path : paths) record.Entry('R', {path});
  });
}

template <typename Entries>
InstallerStatus CommitJournal::WriteRecord(std::string_view name, Entries entries) {
  if (file_ == nullptr) return WriteError(path_);
  RecordWriter record(file_, name);
  entries(record);
  return record.Finish() ? InstallerStatus() : WriteError(path_);
}

InstallerStatus CommitJournal::Retire() {
  if (file_ != nullptr)
    Kestrune::Debug::IgnoreFailure(File::Close(file_), "every record was flushed as it was written");
  file_ = nullptr;
  const std::string path = std::exchange(path_, {});
  const JournalFolders folders = std::exchange(folders_, {});
  return path.empty() ? InstallerStatus() : DeleteJournal(path, folders.made, folders.standIn, nullptr);
}

void CommitJournal::Abandon() {
  if (file_ != nullptr) Kestrune::Debug::IgnoreFailure(File::Close(file_), "an abandoned journal is left as it was");
  file_ = nullptr;
  path_.clear();
  folders_ = JournalFolders();
}

std::string StagedJournalPath(std::string_view stagingFolder, std::string_view journalPath) {
  return EnsureTrailingSeparator(stagingFolder) + std::string(journalPath.substr(GetPathDirectory(journalPath).size()));
}

InstallerStatus MakeJournalFolders(const std::string& journalPath, const std::string& stagingFolder,
                                   JournalFolders* folders) {
  *folders = JournalFolders();
  const std::vector<std::string> missing = MissingFolders(FolderOf(journalPath));
  const std::string standIn = StagedJournalPath(stagingFolder, journalPath);
  if (missing.empty() || stagingFolder.empty()) return InstallerStatus();
  // The stand-in is a journal that names the folders and nothing else; it stays when closed.
  CommitJournal journal;
  const InstallerStatus written = journal.Create(standIn, std::vector<JournalObject>{}, JournalFolders{missing, {}});
  if (written.IsError()) return written;
  journal.Abandon();
  folders->standIn = standIn;
  for (const std::string& made : missing) {
    if (!File::CreateDirectory(made.c_str(), false, false)) {
      ReleaseJournalFolders(*folders);
      return InstallerStatus(StatusError, FormatLocalized("{CouldntCreateFolder%s} (MakeJournalFolders)", made),
                             StatusDetail(StatusCodeFolderNotCreated, nullptr));
    }
    folders->made.push_back(made);
  }
  return InstallerStatus();
}

void ReleaseJournalFolders(const JournalFolders& folders) {
  RemoveEmptyFolders(folders.made, nullptr);
  // A folder that stays because a journal is in it is no longer this run's to remove; one that stays
  // empty is left to the next run, named by what stands in the stand-in's place.
  if (folders.standIn.empty() || ProbeObject(folders.standIn).kind == File::FileTypeMissing ||
      std::any_of(folders.made.begin(), folders.made.end(), IsEmptyFolder))
    return;
  Kestrune::Debug::IgnoreFailure(File::Delete(folders.standIn.c_str()),
                                 "the journal names the folders; a stand-in left only takes room");
}

std::vector<std::string> MissingFolders(const std::string& folder) {
  std::vector<std::string> missing;
  for (std::string at = TrimTrailingSlashes(folder);
       !at.empty() && File::GetRootLength(at.c_str()) < at.size() && ProbeObject(at).kind == File::FileTypeMissing;) {
    missing.insert(missing.begin(), at);
    const std::size_t cut = at.find_last_of("\\/");
    if (cut == std::string::npos) break;
    at = TrimTrailingSlashes(at.substr(0, cut));
  }
  return missing;
}

bool ReadCommitJournal(const std::string& path, JournalContents* contents) {
  *contents = JournalContents();
  void* block = nullptr;
  std::uint32_t size = 0;
  if (!File::ReadFileToBuffer(path.c_str(), &block, &size)) {
    // An empty journal is one cut short before its first record.
    return ProbeObject(path).kind == File::FileTypeFile;
  }
  Reader reader(std::string_view(static_cast<const char*>(block), size));
  auto readPath = [](Reader& from, std::vector<std::string>& into) {
    std::optional<std::string> path = from.Path();
    if (path) into.push_back(std::move(*path));
    return path.has_value();
  };
  std::vector<std::string> paths;
  contents->hasCreated = reader.Literal(Header) && ReadRecord(reader, CreatedRecord, [&](char letter, Reader& from) {
                           if (letter == 'J') return readPath(from, contents->journalFolders);
                           std::optional<std::string> path = from.Path();
                           if (!path || (letter != 'F' && letter != 'D')) return false;
                           contents->created.push_back(JournalObject{letter == 'D', std::move(*path)});
                           return true;
                         });
  contents->hasMoves = contents->hasCreated && ReadRecord(reader, MovesRecord, [&](char letter, Reader& from) {
                         paths.clear();
                         if (letter != 'M' || !readPath(from, paths) || !readPath(from, paths)) return false;
                         contents->moves.push_back(JournalMove{paths[0], paths[1]});
                         return true;
                       });
  for (std::size_t start = reader.Position(); contents->hasMoves; start = reader.Position()) {
    const std::size_t keptBefore = contents->kept.size();
    const std::size_t temporariesBefore = contents->replacementTemporaries.size();
    const std::size_t foldersBefore = contents->replacementFolders.size();
    const bool kept = ReadRecord(reader, KeptRecord, [&](char letter, Reader& from) {
      if (letter == 'T') return readPath(from, contents->replacementTemporaries);
      if (letter == 'E') return readPath(from, contents->replacementFolders);
      paths.clear();
      if (letter != 'K' || !readPath(from, paths) || !readPath(from, paths)) return false;
      contents->kept.push_back(JournalKept{paths[0], paths[1]});
      return true;
    });
    if (!kept) {
      contents->kept.resize(keptBefore);
      contents->replacementTemporaries.resize(temporariesBefore);
      contents->replacementFolders.resize(foldersBefore);
      reader.Rewind(start);
      break;
    }
  }
  contents->hasRemovals = contents->hasMoves && ReadRecord(reader, RemovalsRecord, [&](char letter, Reader& from) {
                            return letter == 'R' && readPath(from, contents->removals);
                          });
  if (!contents->hasMoves) contents->moves.clear();
  if (!contents->hasMoves) contents->kept.clear();
  if (!contents->hasMoves) contents->replacementTemporaries.clear();
  if (!contents->hasMoves) contents->replacementFolders.clear();
  if (!contents->hasRemovals) contents->removals.clear();
  if (!contents->hasCreated) contents->created.clear();
  if (!contents->hasCreated) contents->journalFolders.clear();
  Memory::FreeBlock(block);
  return true;
}

InstallerStatus RestoreKeptFiles(const std::vector<JournalKept>& kept, LogLineSink& log) {
  Recovery recovery(log);
  recovery.RestoreKept(kept);
  return recovery.GetStatus();
}

namespace {

InstallerStatus RecoverJournal(const std::string& journalPath, const std::string& staged, LogLineSink& log) {
  if (ProbeObject(journalPath).kind == File::FileTypeMissing) return InstallerStatus();
  log.AddLine(FormatString("Found the journal of an interrupted commit: %s", journalPath));
  JournalContents contents;
  if (!ReadCommitJournal(journalPath, &contents))
    return InstallerStatus(
        StatusError,
        FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (RecoverInterruptedCommit)", journalPath));
  Recovery recovery(log);
  if (contents.hasRemovals) {
    log.AddLine("Every object of the commit was in place; finishing its deletions.");
    recovery.DeleteExisting(contents.removals);
    recovery.DeleteExisting(contents.replacementTemporaries);
  } else if (contents.hasMoves) {
    log.AddLine("The commit had not finished; undoing its moves and the changes after them.");
    // The changes after the moves are taken back while their paths are the ones they were made at.
    recovery.RestoreKept(contents.kept);
    recovery.DeleteExisting(contents.replacementTemporaries);
    RemoveEmptyFolders(contents.replacementFolders, &log);
    recovery.UndoMoves(contents.moves);
  }
  recovery.DeleteExisting(CreatedPathsNewestFirst(contents.created));
  if (recovery.GetStatus().IsError()) {
    log.AddLine(FormatString("The journal %s stays for the next run.", journalPath));
    return recovery.GetStatus();
  }
  InstallerStatus retired = DeleteJournal(journalPath, contents.journalFolders, staged, &log);
  log.AddLine(retired.IsError() ? retired.GetMessage() : FormatString("Retired the journal %s.", journalPath));
  return retired;
}

}  // namespace

InstallerStatus RecoverInterruptedCommit(const std::string& journalPath, LogLineSink& log,
                                         const std::string& stagingFolder) {
  if (stagingFolder.empty()) return RecoverJournal(journalPath, {}, log);
  // The stand-in goes last: it names the journal's folders for as long as the journal may not (a journal
  // cut short before its first record names nothing).
  const std::string staged = StagedJournalPath(stagingFolder, journalPath);
  const InstallerStatus journal = RecoverJournal(journalPath, staged, log);
  return journal.IsError() ? journal : RecoverJournal(staged, staged, log);
}

}  // namespace Kestrune::Installer
