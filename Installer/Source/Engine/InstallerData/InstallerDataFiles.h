// The installer's own data archives and the unpacking of their files into the temporary data folder.
// Three archives are named by product values: the preload UI data ("Win32_PreloadUIData"), the main UI
// data ("Win32_MainUIData") and the installer data ("Win32_InstallerData", which also stands in for the
// other two when they are not named). A value is either empty, meaning the archive appended to the
// installer ("{InternalArchive}"), or "media name:volume label:path", a path below the bootstrap path
// that is looked for on a disc when it is not there.
//
// What is unpacked never lands outside its destination folder: an entry whose name would leave it (a
// ".." part, a root, a drive letter or any ':') is refused, and every file is written under a temporary
// name and named only when whole, so nothing found under a data file's name is a part of it. Sound
// entries are stored as Ogg Vorbis and land as WAV files (a request for "x.wav" reads "x.ogg").
//
// The installer data of a run is an InstallerData object over the tables it reads: the product values,
// the product definitions, the symbols and the run counters (the test UI). It owns what the run learns of
// its data: the data index, the data archives kept open, and the names of the installer data unpacked.
//
// Thread safety: any thread (start-up, the UI thread, the unpack thread); product values and symbols
// must only be read meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class InstallerDataIndex;
class InstallerProductData;
class SymbolTable;

enum class DataArchiveKind : std::int32_t {
  Default = 0,  // the installer data
  PreloadUI = 1,
  MainUI = 2,
  InstallerData = 3,  // each name is unpacked once per process
};

// Priority of the installer's data archives among the open archives.
constexpr std::int32_t DataArchivePriority = 2000;

class InstallerData {
 public:
  InstallerData(const InstallerProductData& productData, const SymbolTable& productDefs, const SymbolTable& symbols,
                const InstallerState::RunCounters& counters);
  ~InstallerData();
  InstallerData(const InstallerData&) = delete;
  InstallerData& operator=(const InstallerData&) = delete;

  const SymbolTable& ProductDefs() const { return productDefs_; }

  // The path of the archive a product value (see above) names. An empty value is the internal
  // archive. An existing file is used wherever it lies (a disc or a removable drive included); a missing
  // one is looked for on the disc of its volume label, then asked for (PromptForDisc); the result is
  // cancelled (level 4, empty message) when neither finds it, and at once when the product is a web
  // install ("Web_Install").
  InstallerStatus LocateDataArchive(std::string_view location, std::string& path) const;

  // Opens the data archive of `kind` into `archive` (VDAArchive::OpenEx, so only an authentic one).
  // "Missing ProductData value: Win32_InstallerData" (level 3) when no value names it. While the data
  // archives are kept open, a file opened before is not looked through and checked again: `archive` is a
  // view of the one kept for it.
  InstallerStatus OpenDataArchive(VDAArchive& archive, DataArchiveKind kind, std::uint32_t flags = 0);

  // With `keep`, each data archive stays open from its first OpenDataArchive (with its check) on, out of
  // the search order, for as long as its file keeps the size and time it had then; without, every
  // archive kept is closed (the views still held keep theirs open until they close) and each open opens
  // and checks its file again. A run keeps them from its start to its shutdown; off at first.
  void KeepDataArchivesOpen(bool keep);
  // While they are kept, the data archive at `path` is kept as the open archive `checked` reads it, on the
  // same open file and not checked again. REQUIRES: `checked` was opened at `path` by OpenEx and passed
  // its check (no `weaksignaturecheck` warning).
  void KeepCheckedDataArchive(std::string_view path, HTARCHIVE checked);

  // Makes `destination` hold the entry `name` of `archive` (null: the disk first, then every open archive)
  // unless something already has that name. With the test UI on, a file of that name in the installer's
  // folder is read instead of the entry. A destination whose extension is "ogg" (any case) receives the
  // entry decoded to WAV under the extension "wav". The destination's folder is made when missing
  // ("{CouldntCreateFolder%s}", code 104).
  InstallerStatus ExtractVDAFile(std::string_view name, HTARCHIVE archive, const std::string& destination) const;

  // Unpacks one data file into `folder`: the entry is the name as the data index resolves it (a "wav"
  // extension read as "ogg"), the destination the folder followed by the name without any data root or
  // temporary-folder part. Null archive: the first open archive.
  InstallerStatus ExtractSoundFile(std::string_view name, HTARCHIVE archive, const std::string& folder);

  // Unpacks every file below the archive folder `prefix` (ending in '\') into `folder`, keeping the names
  // below the prefix; stops at the first error. Null archive: the first open archive. With
  // `stopRequests`, a stop request of those processes (Process::IsStopRequested) ends it between two
  // files, cancelled.
  InstallerStatus ExtractFolder(HTARCHIVE archive, std::string_view prefix, const std::string& folder,
                                Kestrune::Process::ProcessPlatform* stopRequests = nullptr) const;

  // Opens the data archive of `kind` and unpacks the file `name` (ExtractSoundFile) or, with `wholeFolder`,
  // the folder `name` (ExtractFolder) into the temporary data folder, then closes the archive. A name of
  // the installer data that was unpacked before by this object is not unpacked again. A folder of the
  // main UI data ends between two files on a stop request of `stopRequests`, when given.
  InstallerStatus ExtractInstallerDataFile(std::string_view name, bool wholeFolder, DataArchiveKind kind,
                                           std::uint32_t flags = 0,
                                           Kestrune::Process::ProcessPlatform* stopRequests = nullptr);

  // Makes sure the data file `name` (a name below the temporary data folder) is on disk there: when it
  // is not, it is unpacked from the preload UI data, or from the main UI data once their unpacking has
  // started, and from the other of the two when that fails.
  InstallerStatus EnsureUIDataFileOnDisk(const SafeRelativeName& name);
  // The same for a name that may also be a path inside the temporary data folder: one that would lie
  // outside it is refused ("{File%sIsCorrupt}", code 102).
  InstallerStatus EnsureUIDataFileOnDisk(std::string_view name);

  // The front end tells when it has started unpacking the main UI data.
  void SetMainUIDataUnpackStarted(bool started) { mainUIDataUnpackStarted_.store(started); }

  // The data index, made on first use from the preload UI data (DataLocator.h).
  InstallerDataIndex& Index();
  // Adds the folders of the main UI data to the index, which is made first when it does not exist yet.
  void RefreshIndex();
  // Destroys the index; the next Index makes a new one. REQUIRES: nobody uses it.
  void ReleaseIndex();

  // Unpacks the folders "InstallCD\<product>\<LocCode>\<name>\" and "InstallCD\<product>\Global\<name>\"
  // (also with the product "ALL" unless `kind` is the preload UI data) of the data archive of `kind` into
  // the temporary data folder; the product code and LocCode are the product definitions'. Without a
  // LocCode the folder is "InstallCD\<name>\". An unpack of the main UI data ends between two files on a
  // stop request of `processes`. Returns the status of the last product's folders.
  InstallerStatus UnpackDataItem(Process::ProcessPlatform& processes, std::string_view name, DataArchiveKind kind,
                                 std::uint32_t flags = 0);

  // The path of a data file: with `extractFirst` it is first unpacked when missing (EnsureUIDataFileOnDisk;
  // its status goes to `status`, and an error gives the empty text). Then the first existing file of the
  // installer's folder in the language folder, the installer's folder, and (while `status` is no error)
  // the temporary data folder in the language folder and the temporary data folder itself; '\'
  // separators. The bare name when none exists and `status` is no error, else empty.
  std::string FindDataFile(const SafeRelativeName& name, InstallerStatus& status, bool extractFirst);
  // The same for a name the installer itself gives, which may also be a path inside the temporary data
  // folder (EnsureUIDataFileOnDisk refuses one that would lie outside it).
  std::string FindDataFile(std::string_view name, InstallerStatus& status, bool extractFirst);

  // A data file as its author knows it, for messages: an unpacked copy is named by where it lies in the
  // installer data ("InstallCD\<product>\Global\Unpack\MainPage.xml"), a file beside the installer by
  // its path.
  std::string ShownDataFilePath(std::string_view path);

 private:
  class KeptDataArchives;
  class ExtractedNames;

  // The index, made from the preload UI data when it does not exist yet. REQUIRES: indexLock_ is held.
  InstallerDataIndex& MadeIndex();
  // The product value naming the archive of `kind`; empty when none does.
  std::string LocationValueOf(DataArchiveKind kind, bool* found) const;
  // `below` is the name below the temporary data folder `folder`, `name` the name as it was asked for.
  InstallerStatus EnsureBelowFolderOnDisk(const std::string& folder, const SafeRelativeName& below,
                                          std::string_view name);
  template <typename Name>
  std::string FindFile(const Name& name, std::string_view file, InstallerStatus& status, bool extractFirst);

  const InstallerProductData& productData_;
  const SymbolTable& productDefs_;
  const SymbolTable& symbols_;
  const InstallerState::RunCounters& counters_;
  std::mutex indexLock_;
  std::unique_ptr<InstallerDataIndex> index_;
  const std::unique_ptr<KeptDataArchives> kept_;
  const std::unique_ptr<ExtractedNames> extracted_;
  std::atomic<bool> mainUIDataUnpackStarted_{false};
};

}  // namespace Kestrune::Installer
