// vdatool's commands that write an archive: create, add and delete (ArchiveCommands.h).
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Repair/DeltaWrite.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/String/Buffers.h"
#include "Tools/vdatool/ArchiveCommandSupport.h"
#include "Tools/vdatool/ArchiveCommands.h"
#include "Tools/vdatool/StoredBytes.h"
#include "Tools/vdatool/ToolPipeline.h"
#include "Tools/vdatool/ToolSupport.h"

namespace VdaTool {
namespace {

constexpr std::uint64_t FileSizeLimit = std::uint64_t{1} << 32;
constexpr std::uint64_t FileTimeOfUnixEpoch = 116444736000000000ull;  // 100 ns steps from 1601 to 1970

struct CompressionName {
  const char* name;
  std::uint8_t type;
};
const CompressionName CompressionNames[] = {{"none", 0},           {"zlib", 0x02},        {"pkware", 0x08},
                                            {"bzip2", 0x10},       {"lzma", 0x12},        {"sparse", 0x20},
                                            {"sparse-zlib", 0x22}, {"sparse-bzip2", 0x30}};

using Kestrune::Jobs::RefPtr;

// The sectors of a new archive. A mixed game stores 6-8 % smaller in 64 KiB sectors than in 16 KiB ones and
// inflates faster with fewer sectors to set up (Bench/SectorSize), while a read of a few bytes still
// decodes no more than 64 KiB. Each archive keeps its own size: those made before read as they did.
constexpr std::uint32_t DefaultSectorSize = 0x10000;

struct WriteOptions {
  std::uint16_t version = 1;
  std::uint32_t sectorSize = DefaultSectorSize;
  std::uint32_t md5ChunkSize = 0;
  bool compressTables = false;
  bool timeStamps = false;
  bool signatureSlot = false;                         // an empty "(signature)" for vdatool sign to fill
  std::uint32_t checksumFlags = TFILE_CHECKSUM_BOTH;  // CRC-32 and MD5 into "(attributes)"
  std::uint8_t defaultType = 0x02;
  std::map<std::string, std::uint8_t> byExtension;  // lower-case extension without its dot
  PipelineOptions pipeline;

  std::uint8_t TypeFor(const std::string& name) const {
    std::string::size_type dot = name.find_last_of(".\\");
    if (dot == std::string::npos || name[dot] != '.') return defaultType;
    std::string extension = name.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = byExtension.find(extension);
    return found == byExtension.end() ? defaultType : found->second;
  }
};

const char* const CreateUsage[] = {
    "ARCHIVE DIR [--version 1|3] [--sector-size BYTES] [--md5-chunk-size BYTES] [--compress-tables]\n"
    "          [--compress EXT=TYPE ...] [--default-compression TYPE] [--attributes crc32,md5|crc32|md5|none]\n"
    "          [--time-stamps] [--signature-slot] [--jobs THREADS] [--memory-limit BYTES]\n"
    "          (TYPE: none zlib pkware bzip2 lzma sparse sparse-zlib sparse-bzip2; THREADS: compression threads,\n"
    "          by default processor cores - 2; BYTES: what the files in flight may hold, by default 256 MiB;\n"
    "          --sector-size: a power of two from 512 to 16777216, by default 65536)\n"
    "          A symbolic link to a file inside DIR is stored as a copy of that file under the link's name;\n"
    "          a link that leads out of DIR, to a folder, to nothing or round in a loop is refused.",
    nullptr};
const char* const AddUsage[] = {
    "ARCHIVE DIR [--compress EXT=TYPE ...] [--default-compression TYPE] [--attributes ...] [--time-stamps]\n"
    "          [--signature-slot] [--jobs THREADS] [--memory-limit BYTES]\n"
    "          (the files of DIR and its symbolic links are taken as by create)\n"
    "       vdatool add ARCHIVE --delta NAME PATCH   (PATCH: from vdatool patch wrap; NAME then reads as PATCH\n"
    "          applied to NAME of the archives below, see cat --below)",
    nullptr};
const char* const DeleteUsage[] = {"ARCHIVE NAME...", nullptr};

bool ParseCompression(const std::string& text, std::uint8_t* type) {
  for (const CompressionName& each : CompressionNames) {
    if (text == each.name) {
      *type = each.type;
      return true;
    }
  }
  return false;
}

bool ParseAttributes(const std::string& text, std::uint32_t* flags) {
  if (text == "none") return *flags = 0, true;
  std::uint32_t parsed = 0;
  std::string::size_type start = 0;
  while (start <= text.size()) {
    std::string::size_type comma = text.find(',', start);
    std::string word = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (word == "crc32")
      parsed |= 1;
    else if (word == "md5")
      parsed |= 4;
    else
      return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *flags = parsed;
  return true;
}

bool IsPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Options of create (`creating`) and add; the other arguments go to *paths.
bool ParseWriteOptions(const Arguments& arguments, bool creating, WriteOptions* options,
                       std::vector<std::string>* paths, std::string* error) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--time-stamps" || argument == "--signature-slot") {
      (argument == "--time-stamps" ? options->timeStamps : options->signatureSlot) = true;
      continue;
    }
    if (creating && argument == "--compress-tables") {
      options->compressTables = true;
      continue;
    }
    if (argument.size() < 2 || argument[0] != '-') {
      paths->push_back(argument);
      continue;
    }
    const bool takesValue =
        argument == "--compress" || argument == "--default-compression" || argument == "--attributes" ||
        argument == "--jobs" || argument == "--memory-limit" ||
        (creating && (argument == "--version" || argument == "--sector-size" || argument == "--md5-chunk-size"));
    if (!takesValue) return *error = "unknown option " + argument, false;
    if (index + 1 == arguments.size()) return *error = argument + " needs a value", false;
    const std::string& value = arguments[++index];
    std::uint64_t number = 0;
    if (ParsePipelineOption(argument, value, &options->pipeline, error)) {
      if (!error->empty()) return false;
    } else if (argument == "--compress") {
      std::string::size_type equals = value.find('=');
      std::uint8_t type = 0;
      if (equals == std::string::npos || equals == 0 || !ParseCompression(value.substr(equals + 1), &type)) {
        return *error = "--compress needs EXT=TYPE with a known TYPE, not \"" + value + "\"", false;
      }
      std::string extension = value.substr(value[0] == '.' ? 1 : 0, equals - (value[0] == '.' ? 1 : 0));
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      options->byExtension[extension] = type;
    } else if (argument == "--default-compression") {
      if (!ParseCompression(value, &options->defaultType))
        return *error = "unknown compression \"" + value + "\"", false;
    } else if (argument == "--attributes") {
      if (!ParseAttributes(value, &options->checksumFlags)) {
        return *error = "--attributes takes crc32, md5, both separated by a comma, or none", false;
      }
    } else if (argument == "--version") {
      if (value != "1" && value != "3") return *error = "--version must be 1 or 3", false;
      options->version = static_cast<std::uint16_t>(value[0] - '0');
    } else if (argument == "--sector-size") {
      if (!ParseNumber(value, 1u << 24, &number) || number < 512 || !IsPowerOfTwo(number)) {
        return *error = "--sector-size must be a power of two from 512 to 16777216", false;
      }
      options->sectorSize = static_cast<std::uint32_t>(number);
    } else {
      if (!ParseNumber(value, 0xFFFFFFFFu, &number) || (number != 0 && number < 512)) {
        return *error = "--md5-chunk-size must be 0 or at least 512", false;
      }
      options->md5ChunkSize = static_cast<std::uint32_t>(number);
    }
  }
  return true;
}

struct SourceFile {
  std::string name;  // in the archive: relative to the folder, '\' separators
  fs::path path;
  std::uint64_t size;
};

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Where the symbolic link `link` leads, for a link inside the folder `root` (its canonical path): a file
// of the folder, whose bytes the archive stores under the link's own name (the archive keeps no links, and
// a game finds its libraries by their soname links). A link that dangles, loops, leads out of the folder
// or to a folder is refused by its name: what it stands for would not be the game's file.
bool ResolveLinkInside(const fs::path& root, const fs::path& link, fs::path* target, std::string* error) {
  std::error_code code;
  const fs::path resolved = fs::canonical(link, code);
  if (code == std::errc::too_many_symbolic_link_levels) {
    return *error = link.string() + " is a symbolic link that loops: not stored", false;
  }
  if (code)
    return *error = link.string() + " is a symbolic link to nothing (" + code.message() + "): not stored", false;
  const fs::path inside = resolved.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    return *error = link.string() + " is a symbolic link that leads out of the folder, to " + resolved.string() +
                    ": not stored",
           false;
  }
  if (!fs::is_regular_file(fs::status(resolved, code))) {
    return *error = link.string() + " is a symbolic link to something other than a file: not stored", false;
  }
  *target = resolved;
  return true;
}

// Every file under `folder`, sorted by name: a symbolic link to a file of the folder counts as that file
// under the link's name (ResolveLinkInside); anything else that is not a folder or a file is refused by
// name, so nothing is left out unsaid. Archive names ignore letter case, so two files whose names differ
// only in case cannot both go in.
bool CollectFiles(const std::string& folder, std::vector<SourceFile>* files, std::string* error) {
  std::error_code code;
  if (!fs::is_directory(fs::symlink_status(folder, code))) return *error = folder + " is not a folder", false;
  const fs::path root = fs::canonical(folder, code);
  if (code) return *error = "cannot read " + folder + ": " + code.message(), false;
  for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code)) {
    const fs::file_status status = it->symlink_status(code);
    if (code || fs::is_directory(status)) continue;
    fs::path bytes = it->path();
    if (fs::is_symlink(status)) {
      if (!ResolveLinkInside(root, it->path(), &bytes, error)) return false;
    } else if (!fs::is_regular_file(status)) {
      return *error = it->path().string() + " is neither a file nor a folder: not stored", false;
    }
    // Relative through the entry's folder: fs::relative of a link itself would name its target.
    std::string name = (fs::relative(it->path().parent_path(), folder, code) / it->path().filename())
                           .lexically_normal()
                           .generic_string();
    if (code) break;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (name.find_first_of("\r\n") != std::string::npos || name.size() >= TFILE_MAX_PATH) {
      return *error = "cannot store the name \"" + name + "\" (line breaks, or 260 characters or more)", false;
    }
    if (TFileIsSpecialFileName(name.c_str())) {
      return *error = "cannot store \"" + it->path().string() + "\": \"" + name +
                      "\" is the name of one of the archive's own special files",
             false;
    }
    std::uint64_t size = fs::file_size(bytes, code);
    if (code) break;
    if (size >= FileSizeLimit) return *error = it->path().string() + " is 4 GiB or larger", false;
    files->push_back(SourceFile{name, bytes, size});
  }
  if (code) return *error = "cannot read " + folder + ": " + code.message(), false;
  std::sort(files->begin(), files->end(), [](const SourceFile& a, const SourceFile& b) { return a.name < b.name; });
  std::map<std::string, std::string> seen;
  for (const SourceFile& file : *files) {
    auto [at, fresh] = seen.emplace(LowerCase(file.name), file.name);
    if (!fresh) return *error = "\"" + at->second + "\" and \"" + file.name + "\" differ only in letter case", false;
  }
  return true;
}

std::uint64_t FileTimeOf(const fs::path& path) {
  std::error_code code;
  const fs::file_time_type written = fs::last_write_time(path, code);
  if (code) return 0;
  const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  const auto steps = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since);
  return static_cast<std::uint64_t>(steps.count() + static_cast<std::int64_t>(FileTimeOfUnixEpoch));
}

// --- create and add on the job pools ---------------------------------------------------------------------
//
// Each file is read on the read thread, compressed on a work thread by a compressor that takes the
// archive's settings, and stored as it is by the write thread in name order, so the archive gets the
// entries, offsets and bytes it gets when each file is compressed as it is added. The files that are
// not compressed, and those larger than the whole-file limit, are added the plain way on the write thread
// (read and written piece by piece), so that no file is held whole beyond that limit.

class StoreItem;

// What the items of one create or add share.
struct StoreRun {
  HTARCHIVE archive;
  const WriteOptions& options;
  std::uint32_t extraFlags;
  ToolPipeline& pipeline;
  // A file or compressor takes the archive's compression list when it opens: setting the list and the
  // open go together under this lock.
  std::mutex settingsLock;
  // Files ready to be stored, by their place in the name order, and the next place; write thread only.
  std::map<std::size_t, RefPtr<StoreItem>> ready;
  std::size_t nextToStore = 0;
};

// Sets the compression of `type` as the archive's compression list.
bool SetCompression(HTARCHIVE archive, std::uint8_t type, std::string* error) {
  const std::uint8_t list[2] = {type, 0};
  return type == 0 || TFileSetCompressionList(archive, 1, list) ||
         (*error = ArchiveError("cannot set the compression"), false);
}

// Adds `source` compressing it as it is written, piece by piece from the disk.
bool AddFile(StoreRun& run, const SourceFile& source, std::string* error) {
  std::ifstream in(source.path, std::ios::binary);
  if (!in) return *error = "cannot open " + source.path.string(), false;
  const std::uint8_t type = run.options.TypeFor(source.name);
  HTFILE* file = nullptr;
  {
    std::lock_guard<std::mutex> settings(run.settingsLock);
    if (!SetCompression(run.archive, type, error)) return false;
    const std::uint32_t compressed = type != 0 ? std::uint32_t{TFILE_ENTRY_COMPRESSED} : 0u;
    if (!TFileCreateFile(run.archive, source.name.c_str(), source.size, compressed | run.extraFlags, &file)) {
      return *error = "cannot add " + source.name + ": " + ArchiveError("creating the file failed"), false;
    }
  }
  std::vector<char> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(Piece, std::max<std::uint64_t>(source.size, 1))));
  bool written = true;
  for (std::uint64_t done = 0; written && done < source.size;) {
    auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), source.size - done));
    written = in.read(buffer.data(), count) && TFileWriteFile(file, buffer.data(), count);
    done += count;
  }
  if (written && run.options.timeStamps) written = TFileSetFileTime(file, FileTimeOf(source.path));
  if (!TFileCloseFile(file) || !written) {
    return *error = "cannot add " + source.name + ": " + ArchiveError("writing the file failed"), false;
  }
  return true;
}

class StoreItem : public PipelineItem {
 public:
  StoreItem(StoreRun& run, const SourceFile& source, std::size_t place)
      : run_(run),
        source_(source),
        place_(place),
        type_(run.options.TypeFor(source.name)),
        compressed_(type_ != 0 && source.size > 0 && source.size <= run.options.pipeline.WholeFileLimit()) {}
  ~StoreItem() override {
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(compressor_),
                                   "a compressor still held here failed before it stored anything");
  }

  // The budget the item holds: the file and its stored form when it is compressed whole, else a piece.
  std::uint64_t BudgetBytes() const { return ItemOverhead + (compressed_ ? 2 * source_.size + StoredMargin() : Piece); }

  bool Read() override {
    if (!compressed_) return true;
    std::ifstream in(source_.path, std::ios::binary);
    bytes_.resize(static_cast<std::size_t>(source_.size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()))) {
      return Failed("cannot read " + source_.path.string());
    }
    return true;
  }

  bool Work() override {
    if (!compressed_) return true;
    std::string error;
    {
      std::lock_guard<std::mutex> settings(run_.settingsLock);
      if (!SetCompression(run_.archive, type_, &error)) return Failed(error);
      // The flags TFileCreateFile gives a compressed file.
      if (!TFileOpenVardoCompressor(run_.archive, source_.size, TFILE_ENTRY_COMPRESSED | TFILE_ENTRY_SECTOR_CHECKSUMS,
                                    &compressor_)) {
        return Failed("cannot compress " + source_.name + ": " + ArchiveError("no compressor"));
      }
    }
    // Room for the stored form up front: the memory unit would grow it write by write (it still grows
    // past the margin when it must).
    bool done = stored_.SetCapacity(static_cast<std::size_t>(source_.size + StoredMargin())) &&
                UseStoredBytes(compressor_, &stored_);
    done = done && TFileWriteFile(compressor_, bytes_.data(), static_cast<std::uint32_t>(bytes_.size()));
    Kestrune::Debug::IgnoreFailure(TFileSetRawSource(compressor_, nullptr, 0, 0),
                                   "detaching only fails for a file without stored bytes");
    storedSize_ = compressor_->GetFileCompressedSize();
    if (!done) {
      return Failed("cannot compress " + source_.name + ": " + ArchiveError("compressing failed"));
    }
    std::vector<std::uint8_t>().swap(bytes_);
    return true;
  }

  // Files become ready in any order; the write thread stores every one whose turn has come.
  bool Write() override {
    run_.ready.emplace(place_, this);
    for (auto next = run_.ready.find(run_.nextToStore); next != run_.ready.end();
         next = run_.ready.find(run_.nextToStore)) {
      const RefPtr<StoreItem> item = next->second;
      run_.ready.erase(next);
      std::string error;
      if (!item->Store(&error)) return Failed(error);
      ++run_.nextToStore;
    }
    return true;
  }

 private:
  // Stored forms may exceed the file: sectors that do not shrink, the sector tables.
  std::uint64_t StoredMargin() const { return source_.size / 64 + 4096; }

  bool Failed(const std::string& message) {
    run_.pipeline.Fail(message);
    return false;
  }

  // Adds the file to the archive: its stored form as it is, with the compressor's entry, or the plain way.
  bool Store(std::string* error) {
    if (!compressed_) return AddFile(run_, source_, error);
    HTFILE* file = nullptr;
    if (!TFileCreateFile(run_.archive, source_.name.c_str(), storedSize_,
                         run_.extraFlags | TFILE_CREATE_FILE_NO_CHECKSUM, &file)) {
      return *error = "cannot add " + source_.name + ": " + ArchiveError("creating the file failed"), false;
    }
    // The entry describes the stored bytes once they are all there.
    bool written = TFileWriteFile(file, stored_.Data(), static_cast<std::uint32_t>(storedSize_)) &&
                   TFileCopyFileEntry(compressor_, file);
    if (written && run_.options.timeStamps) written = TFileSetFileTime(file, FileTimeOf(source_.path));
    if (!TFileCloseFile(file) || !written) {
      return *error = "cannot add " + source_.name + ": " + ArchiveError("writing the file failed"), false;
    }
    stored_.SetCapacity(0);
    return true;
  }

  StoreRun& run_;
  const SourceFile& source_;
  const std::size_t place_;
  const std::uint8_t type_;
  const bool compressed_;  // compressed whole on a work thread
  std::vector<std::uint8_t> bytes_;
  HTFILE* compressor_ = nullptr;
  Kestrune::String::DynamicBuffer stored_;
  std::uint64_t storedSize_ = 0;
};

}  // namespace

bool AddSignatureSlot(HTARCHIVE archive, std::string* error) {
  const std::vector<std::uint8_t> zeros(Kestrune::Vardo::SignatureSlotSize, 0);
  HTFILE* file = nullptr;
  bool written = TFileCreateFile(archive, TFILE_SIGNATURE_NAME, zeros.size(),
                                 TFILE_CREATE_FILE_REPLACE | TFILE_CREATE_FILE_NO_CHECKSUM, &file) &&
                 TFileWriteFile(file, zeros.data(), static_cast<std::uint32_t>(zeros.size()));
  if ((file == nullptr || !TFileCloseFile(file)) || !written) {
    return *error = "cannot add the signature slot: " + ArchiveError("creating it failed"), false;
  }
  return true;
}

namespace {

bool AddFiles(HTARCHIVE archive, const std::vector<SourceFile>& files, const WriteOptions& options,
              std::uint32_t extraFlags, std::string* error) {
  if (!TFileSetChecksumFlags(archive, options.checksumFlags)) return *error = ArchiveError("bad archive"), false;
  {
    ToolPipeline pipeline(options.pipeline.workThreads, options.pipeline.memoryLimit);
    StoreRun run{archive, options, extraFlags, pipeline, {}, {}, 0};
    for (std::size_t place = 0; place < files.size(); ++place) {
      const RefPtr<StoreItem> item(new StoreItem(run, files[place], place));
      if (!pipeline.Run(item, item->BudgetBytes())) break;
    }
    if (!pipeline.Finish(error)) return false;
    if (run.nextToStore != files.size()) return *error = "not every file was added", false;
  }
  // The special files are compressed with the list the last compressed file in name order set, whichever
  // file's compressor happened to open last.
  for (auto file = files.rbegin(); file != files.rend(); ++file) {
    const std::uint8_t type = options.TypeFor(file->name);
    if (type != 0) {
      if (!SetCompression(archive, type, error)) return false;
      break;
    }
  }
  return !options.signatureSlot || AddSignatureSlot(archive, error);
}

int RunCreate(const Arguments& arguments) {
  WriteOptions options;
  std::vector<std::string> paths;
  std::string error;
  if (!ParseWriteOptions(arguments, true, &options, &paths, &error)) return Fail(error);
  if (paths.size() != 2) return Usage("create", CreateUsage);
  if (options.signatureSlot && options.md5ChunkSize != 0) {
    return Fail(
        "--signature-slot and --md5-chunk-size do not go together: a strong signature needs a "
        "\"(signature)\" stored as is");
  }
  const std::string target = AbsolutePath(paths[0]);
  std::vector<SourceFile> files;
  if (!CollectFiles(paths[1], &files, &error)) return Fail(error);

  HTFILE* unit = nullptr;
  const std::string temporary = CreateTemporaryBeside(
      target, [&unit](const std::string& name) { return TFileCreateDiskFile(name.c_str(), 0, 0, 0, &unit); });
  if (temporary.empty()) return Fail("cannot create a new file beside " + target + ": " + ArchiveError("no details"));
  TFileArchiveCreateParams params;
  params.sectorSize = options.sectorSize;
  params.extendedHeader = options.version == 3;
  params.md5ChunkSize = options.md5ChunkSize;
  params.compressTables = options.compressTables;
  HTARCHIVE archive = nullptr;
  bool made = TFileCreateArchiveOnIOUnit(*unit, temporary.c_str(), 0, 0, &archive, &params);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the archive holds its own reference to its file");
  std::error_code code;
  if (!made) {
    fs::remove(temporary, code);
    return Fail("cannot create the archive: " + ArchiveError("bad parameters"));
  }
  if (!AddFiles(archive, files, options, 0, &error)) {
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(archive), "its changes are dropped on purpose");
    fs::remove(temporary, code);
    return Fail(error);
  }
  if (!TFileCloseArchive(archive)) {
    fs::remove(temporary, code);
    return Fail("writing the archive's tables failed: " + ArchiveError("write-back failed"));
  }
  // The finished archive takes the name in one step: the old file (if any) stays whole until then. The
  // name is durable once the folder is synced.
  fs::rename(temporary, target, code);
  if (code) {
    fs::remove(temporary, code);
    return Fail("cannot rename the new archive to " + target);
  }
  if (!Kestrune::File::SyncFolder(fs::path(target).parent_path().c_str())) {
    return Fail("the folder of " + target + " could not be synced: the new archive may not survive a crash");
  }
  return 0;
}

// Ends a change: written back when `changed` succeeded, else dropped.
int FinishChange(HTARCHIVE archive, bool changed, const std::string& error) {
  if (!changed) {
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveNoWrite(archive), "its changes are dropped on purpose");
    return Fail(error);
  }
  if (!TFileCloseArchive(archive)) return Fail("writing the archive back failed: " + ArchiveError("write-back failed"));
  return 0;
}

// Stores the patch file `patchPath` as the delta entry `name`; the patch is checked before anything is
// written, and the entry is checked once it is.
bool AddDelta(HTARCHIVE archive, const std::string& name, const std::string& patchPath, std::string* error) {
  std::vector<std::uint8_t> patch;
  if (!ReadWholeFile(patchPath, &patch, error)) return false;
  Kestrune::Patch::NewStyleHeader header{};
  if (!System_Vardo::CheckDeltaPatch(patch.data(), patch.size(), &header, error)) {
    return *error = patchPath + ": " + *error, false;
  }
  HTFILE* file = nullptr;
  if (!TFileCreateFile(archive, name.c_str(), patch.size(), System_Vardo::DeltaCreationFlags, &file)) {
    return *error = "cannot add " + name + ": " + ArchiveError("creating the file failed"), false;
  }
  if (!System_Vardo::StoreDeltaPatch(file, patch.data(), static_cast<std::uint32_t>(patch.size()), error)) {
    return *error = "cannot add " + name + ": " + *error, false;
  }
  return true;
}

int RunAddDelta(const Arguments& arguments) {
  if (arguments.size() != 4 || arguments[1] != "--delta") return Usage("add", AddUsage);
  HTARCHIVE archive = nullptr;
  std::string error;
  if (!OpenArchive(arguments[0], true, &archive, &error)) return Fail(error);
  return FinishChange(archive, AddDelta(archive, arguments[2], arguments[3], &error), error);
}

int RunAdd(const Arguments& arguments) {
  if (std::find(arguments.begin(), arguments.end(), "--delta") != arguments.end()) return RunAddDelta(arguments);
  WriteOptions options;
  std::vector<std::string> paths;
  std::string error;
  if (!ParseWriteOptions(arguments, false, &options, &paths, &error)) return Fail(error);
  if (paths.size() != 2) return Usage("add", AddUsage);
  std::vector<SourceFile> files;
  HTARCHIVE archive = nullptr;
  if (!CollectFiles(paths[1], &files, &error) || !OpenArchive(paths[0], true, &archive, &error)) return Fail(error);
  return FinishChange(archive, AddFiles(archive, files, options, TFILE_CREATE_FILE_REPLACE, &error), error);
}

int RunDelete(const Arguments& arguments) {
  if (arguments.size() < 2) return Usage("delete", DeleteUsage);
  HTARCHIVE archive = nullptr;
  std::string error;
  if (!OpenArchive(arguments[0], true, &archive, &error)) return Fail(error);
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (TFileDeleteFile(archive, arguments[i].c_str(), 0) != 1) {
      return FinishChange(archive, false, "cannot delete " + arguments[i] + ": " + ArchiveError("not in the archive"));
    }
  }
  return FinishChange(archive, true, "");
}

}  // namespace

const CommandGroup CreateCommand = {"create", CreateUsage, RunCreate};
const CommandGroup AddCommand = {"add", AddUsage, RunAdd};
const CommandGroup DeleteCommand = {"delete", DeleteUsage, RunDelete};

}  // namespace VdaTool
