#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/TemporaryWrite/TemporaryWrite.h"
#include "Installer/Source/Engine/OggConverter/OggConverter.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// Every file below a folder, with its sub-folders.
constexpr std::uint32_t FolderFiles = TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES;

}  // namespace

// The names of the installer data unpacked so far (ignoring case).
class InstallerData::ExtractedNames {
 public:
  bool Contains(const std::string& name) {
    std::lock_guard guard(lock_);
    return names_.count(name) != 0;
  }
  void Add(const std::string& name) {
    std::lock_guard guard(lock_);
    names_.insert(name);
  }

 private:
  struct NoCaseLess {
    bool operator()(const std::string& left, const std::string& right) const {
      return Kestrune::String::CompareNoCase(left.c_str(), right.c_str()) < 0;
    }
  };
  std::mutex lock_;
  std::set<std::string, NoCaseLess> names_;
};

namespace {

InstallerStatus UnsafeName(std::string_view name, const char* method) {
  return ErrorStatusWithDetail(
      FormatLocalized("{File%sIsCorrupt} {ContactTechSupport}", ToShownPath(name)) + " (" + method + ")",
      StatusDetail(StatusCodeFileNotOpened, ""));
}

InstallerStatus NoTemporaryFolder(const char* method) {
  return ErrorStatusWithDetail(
      FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport}", GetInstallerTempFolderParent()) + " (" + method +
          ")",
      StatusDetail(StatusCodeFolderNotCreated, ""));
}

// A sound in the data that does not decode: the data is damaged, and the sound is named.
InstallerStatus UnreadableSound(std::string_view name, const InstallerStatus& decoded) {
  std::string what(decoded.GetDetail().text);
  if (!what.empty() && what.back() == '.') what.pop_back();
  return ErrorStatusWithDetail(
      FormatLocalized("The sound %s cannot be read: its data is damaged (%s). Please download the installer again.",
                      ToShownPath(name), what) +
          " (ExtractVDAFile)",
      StatusDetail(StatusCodeFileNotOpened, ""));
}

// The three ':'-separated fields of an archive location; missing fields are empty.
struct ArchiveLocation {
  std::string mediaName;
  std::string volumeLabel;
  std::string path;
};

ArchiveLocation SplitLocation(std::string_view text) {
  ArchiveLocation fields;
  const std::size_t first = text.find(':');
  fields.mediaName = std::string(text.substr(0, first));
  if (first == std::string_view::npos) return fields;
  const std::size_t second = text.find(':', first + 1);
  fields.volumeLabel =
      std::string(text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1));
  if (second != std::string_view::npos) fields.path = std::string(text.substr(second + 1));
  return fields;
}

}  // namespace

std::string InstallerData::LocationValueOf(DataArchiveKind kind, bool* found) const {
  const InstallerProductData& values = productData_;
  const char* name = kind == DataArchiveKind::PreloadUI ? "Win32_PreloadUIData"
                     : kind == DataArchiveKind::MainUI  ? "Win32_MainUIData"
                                                        : nullptr;
  if (name != nullptr && values.Has(name)) {
    std::string location = values.Expand(std::string("{") + name + "}");
    if (!location.empty()) {
      *found = true;
      return location;
    }
  }
  *found = values.Has("Win32_InstallerData");
  return *found ? values.Expand("{Win32_InstallerData}") : "";
}

// The data archives a run keeps open (KeepDataArchivesOpen), by path and open flags, each with the size
// and time its file had when it was opened and checked: a file changed since is opened and checked anew.
class InstallerData::KeptDataArchives {
 public:
  // Opens the data archive at `path` into `archive`: a view of the one kept for the file, else the file
  // itself (checked: OpenEx), which is then kept while keeping is on.
  InstallerStatus Open(VDAArchive& archive, const std::string& path, std::uint32_t flags) {
    std::lock_guard guard(lock_);
    if (!keeping_) return archive.OpenEx(path, DataArchivePriority, flags);
    Kestrune::File::FileInfo file{};
    if (!Kestrune::File::GetPathInfo(path.c_str(), &file)) return archive.OpenEx(path, DataArchivePriority, flags);
    const auto key = std::make_pair(path, flags);
    auto found = kept_.find(key);
    if (found != kept_.end() && (found->second.size != file.size || found->second.written != file.lastWriteTime)) {
      kept_.erase(found);
      found = kept_.end();
    }
    if (found == kept_.end()) {
      auto held = std::make_unique<VDAArchive>();
      // Out of the search order: only its views reach it, as each user of the data names its archive.
      const InstallerStatus opened = held->OpenEx(path, DataArchivePriority, flags | TFILE_OPEN_UNLISTED);
      // One refused or not there is not kept: the next open tries again.
      if (!held->IsOpen()) return opened;
      found = kept_.emplace(key, Kept{std::move(held), opened, file.size, file.lastWriteTime}).first;
    }
    const InstallerStatus view = archive.OpenView(found->second.archive->GetHandle(), DataArchivePriority);
    return view.IsError() ? view : found->second.opened;
  }

  // Keeps the data archive at `path` as the archive `checked` reads it (its open file, so not checked
  // again). Nothing while keeping is off or when the file is kept already.
  void Adopt(const std::string& path, HTARCHIVE checked) {
    std::lock_guard guard(lock_);
    Kestrune::File::FileInfo file{};
    const auto key = std::make_pair(path, std::uint32_t{0});
    if (!keeping_ || kept_.count(key) != 0 || !Kestrune::File::GetPathInfo(path.c_str(), &file)) return;
    auto held = std::make_unique<VDAArchive>();
    const InstallerStatus opened = held->OpenOnFileOf(checked, path, DataArchivePriority, TFILE_OPEN_UNLISTED);
    if (held->IsOpen()) kept_.emplace(key, Kept{std::move(held), opened, file.size, file.lastWriteTime});
  }

  void Keep(bool keep) {
    std::lock_guard guard(lock_);
    keeping_ = keep;
    if (!keep) kept_.clear();
  }

 private:
  struct Kept {
    std::unique_ptr<VDAArchive> archive;
    InstallerStatus opened;  // what its check said (a warning under `weaksignaturecheck`)
    std::uint64_t size;
    Kestrune::Time::Timestamp written;
  };
  std::mutex lock_;
  bool keeping_ = false;
  std::map<std::pair<std::string, std::uint32_t>, Kept> kept_;
};

namespace {

// The stop requests an unpack of `kind` heeds. The main UI data is unpacked in the background while the
// licence is read: a stop request ends that unpack between two files, as the run's temporary data folder
// is about to go.
Kestrune::Process::ProcessPlatform* StopRequestsOf(DataArchiveKind kind,
                                                   Kestrune::Process::ProcessPlatform* stopRequests) {
  return kind == DataArchiveKind::MainUI ? stopRequests : nullptr;
}

}  // namespace

InstallerData::InstallerData(const InstallerProductData& productData, const SymbolTable& productDefs,
                             const SymbolTable& symbols, const InstallerState::RunCounters& counters)
    : productData_(productData),
      productDefs_(productDefs),
      symbols_(symbols),
      counters_(counters),
      kept_(std::make_unique<KeptDataArchives>()),
      extracted_(std::make_unique<ExtractedNames>()) {}

InstallerData::~InstallerData() = default;

InstallerStatus InstallerData::LocateDataArchive(std::string_view location, std::string& path) const {
  if (location.empty()) {
    path = symbols_.Expand("{InternalArchive}");
    return InstallerStatus();
  }
  const ArchiveLocation fields = SplitLocation(location);
  const std::string file = symbols_.Expand(fields.path);
  path = std::string(GetBootstrapPath()) + file;
  // A file that is there is used, on a disc or a removable drive too: only a missing one is looked for.
  if (Kestrune::File::IsFile(path.c_str())) return InstallerStatus();
  if (productData_.Has("Web_Install")) return CancelledStatus("");
  std::string root = FindFileOnDisc(fields.volumeLabel, file);
  if (root.empty()) root = PromptForDisc(fields.volumeLabel, file, fields.mediaName);
  if (root.empty()) return CancelledStatus("");
  path = root + file;
  return InstallerStatus();
}

InstallerStatus InstallerData::OpenDataArchive(VDAArchive& archive, DataArchiveKind kind, std::uint32_t flags) {
  bool found = false;
  const std::string location = LocationValueOf(kind, &found);
  if (!found) return ErrorStatusFromText("Missing ProductData value: Win32_InstallerData");
  std::string path;
  InstallerStatus status = LocateDataArchive(location, path);
  if (status.GetLevel() >= StatusError) return status;
  return kept_->Open(archive, ToBackslashes(path), flags);
}

void InstallerData::KeepDataArchivesOpen(bool keep) { kept_->Keep(keep); }

void InstallerData::KeepCheckedDataArchive(std::string_view path, HTARCHIVE checked) {
  kept_->Adopt(ToBackslashes(path), checked);
}

InstallerStatus InstallerData::ExtractVDAFile(std::string_view name, HTARCHIVE archive,
                                              const std::string& destination) const {
  // Every caller names the destination after the entry, so an "ogg" destination is a sound entry.
  const std::string target = ReplaceExtension(destination, "ogg", "wav");
  const bool sound = target != destination;
  if (Kestrune::File::GetType(target.c_str()) != Kestrune::File::FileTypeMissing) return InstallerStatus();

  Kestrune::String::DynamicBuffer data;
  const std::string besideInstaller = std::string(GetBootstrapFolder()) + std::string(name);
  InstallerStatus status = counters_.IsTestUI() && Kestrune::File::IsFile(besideInstaller.c_str())
                               ? LoadVDAFileDefault(besideInstaller, data)
                               : LoadVDAFile(name, archive, data);
  if (status.GetLevel() >= StatusError) return status;

  const std::string folder = GetPathDirectory(target);
  if (!folder.empty() && !Kestrune::File::IsDirectory(folder.c_str()) &&
      !Kestrune::File::CreateDirectoryUnsecured(folder.c_str(), true)) {
    return ErrorStatusWithDetail(
        FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport}", folder) + " (ExtractVDAFile)",
        StatusDetail(StatusCodeFolderNotCreated, ""));
  }
  Kestrune::String::DynamicBuffer wav;
  if (sound) {
    const InstallerStatus decoded = InstallerDecompressOgg(data.Data(), data.Capacity(), wav);
    if (decoded.GetLevel() >= StatusError) return UnreadableSound(name, decoded);
    status.MergeWorse(decoded);
  }
  const Kestrune::String::DynamicBuffer& bytes = sound ? wav : data;
  status.MergeWorse(WriteThroughTemporaryFile(
      target, {std::string_view(reinterpret_cast<const char*>(bytes.Data()), bytes.Capacity())},
      FilePlacement::KeepExisting, "ExtractVDAFile"));
  return status;
}

InstallerStatus InstallerData::ExtractSoundFile(std::string_view name, HTARCHIVE archive, const std::string& folder) {
  if (archive == nullptr) archive = TFileGetNextArchive(nullptr);
  const InstallerDataIndex& index = Index();
  const std::string below = index.GetExtractedPath(name, false);
  // The index may put a root in front of the name: the name it gives enters here.
  if (!SafeRelativeName::Check(below)) return UnsafeName(name, "ExtractSoundFile");
  return ExtractVDAFile(index.GetExtractedPath(name, true), archive, folder + below);
}

InstallerStatus InstallerData::ExtractFolder(HTARCHIVE archive, std::string_view prefix, const std::string& folder,
                                             Kestrune::Process::ProcessPlatform* stopRequests) const {
  if (archive == nullptr) archive = TFileGetNextArchive(nullptr);
  VDAEnumerator names;
  InstallerStatus status = names.Open(archive, prefix, FolderFiles);
  while (status.GetLevel() < StatusError) {
    if (stopRequests != nullptr && Kestrune::Process::IsStopRequested(*stopRequests)) {
      status.MergeWorse(CancelledStatus(""));
      break;
    }
    std::string name;
    bool deleted = false;
    status.MergeWorse(names.Enumerate(name, deleted));
    if (status.GetLevel() >= StatusError || name.empty()) break;
    if (!SafeRelativeName::Check(name)) return UnsafeName(std::string(prefix) + name, "ExtractFolder");
    status.MergeWorse(ExtractVDAFile(std::string(prefix) + name, archive, folder + name));
  }
  return status;
}

InstallerStatus InstallerData::ExtractInstallerDataFile(std::string_view name, bool wholeFolder, DataArchiveKind kind,
                                                        std::uint32_t flags,
                                                        Kestrune::Process::ProcessPlatform* stopRequests) {
  const std::string key(name);
  const bool once = kind == DataArchiveKind::InstallerData;
  if (once && extracted_->Contains(key)) return InstallerStatus();
  VDAArchive archive;
  InstallerStatus status = OpenDataArchive(archive, kind, flags);
  if (status.GetLevel() >= StatusError) return status;
  const std::string& folder = GetInstallerTempFolder();
  if (folder.empty()) return NoTemporaryFolder("ExtractInstallerDataFile");
  status.MergeWorse(wholeFolder ? ExtractFolder(archive.GetHandle(), name, folder, StopRequestsOf(kind, stopRequests))
                                : ExtractSoundFile(name, archive.GetHandle(), folder));
  if (once && status.GetLevel() < StatusError) extracted_->Add(key);
  return status;
}

InstallerStatus InstallerData::EnsureBelowFolderOnDisk(const std::string& folder, const SafeRelativeName& below,
                                                       std::string_view name) {
  const std::string destination = folder + ToBackslashes(below.Get());
  if (Kestrune::File::GetType(destination.c_str()) != Kestrune::File::FileTypeMissing) return InstallerStatus();

  const DataArchiveKind first = mainUIDataUnpackStarted_.load() ? DataArchiveKind::MainUI : DataArchiveKind::PreloadUI;
  const DataArchiveKind second =
      first == DataArchiveKind::MainUI ? DataArchiveKind::PreloadUI : DataArchiveKind::MainUI;
  Index();  // the index tells where below the archive the file lies
  InstallerStatus status = ExtractInstallerDataFile(name, false, first);
  if (status.GetLevel() >= StatusError) {
    InstallerStatus other = ExtractInstallerDataFile(name, false, second);
    if (other.GetLevel() <= StatusInformation) status = other;
  }
  return status.IsError() ? NamingInstallCDRoots(productDefs_, status) : status;
}

InstallerStatus InstallerData::EnsureUIDataFileOnDisk(const SafeRelativeName& name) {
  const std::string& folder = GetInstallerTempFolder();
  if (folder.empty()) return NoTemporaryFolder("EnsureUIDataFileOnDisk");
  return EnsureBelowFolderOnDisk(folder, name, name.Get());
}

InstallerStatus InstallerData::EnsureUIDataFileOnDisk(std::string_view name) {
  const std::string& folder = GetInstallerTempFolder();
  if (folder.empty()) return NoTemporaryFolder("EnsureUIDataFileOnDisk");
  const std::string backslashed = ToBackslashes(name);
  const char* inFolder = Kestrune::String::FindNoCaseN(backslashed.c_str(), folder.c_str(), backslashed.size());
  // Not even looked at: what lies outside the folder is no data file of this run.
  const std::optional<SafeRelativeName> below =
      SafeRelativeName::Check(inFolder != nullptr ? std::string(inFolder + folder.size()) : backslashed);
  if (!below) return UnsafeName(name, "EnsureUIDataFileOnDisk");
  return EnsureBelowFolderOnDisk(folder, *below, name);
}

}  // namespace Kestrune::Installer
