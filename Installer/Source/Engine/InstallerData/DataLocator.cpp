/*
 * Finds the installer's data files and unpacks them on demand. An index maps file names to the
 * archive folders that hold them: it is built from the preload UI archive on first use, extended
 * by RefreshIndex with the main UI archive and dropped by ReleaseIndex. FindFile looks beside the
 * installer and then in the temporary folder, unpacking first when asked. indexLock_ guards the
 * creation and release of the index, while lock_ guards its contents; where both are held,
 * indexLock_ is taken first.
 */
#include "Installer/Source/Engine/InstallerData/DataLocator.h"

#include <memory>

#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint32_t FolderFiles = TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES;

// The names of the files below `folder`; empty when it holds none or cannot be enumerated.
std::vector<std::string> FilesBelow(HTARCHIVE archive, const std::string& folder) {
  std::vector<std::string> names;
  VDAEnumerator enumerator;
  if (enumerator.Open(archive, folder, FolderFiles).GetLevel() >= StatusError) return names;
  for (;;) {
    std::string name;
    bool deleted = false;
    // A failed enumeration drops the names read so far, so the caller treats the folder as one
    // without files.
    if (enumerator.Enumerate(name, deleted).GetLevel() >= StatusError) return {};
    if (name.empty()) return names;
    names.push_back(name);
  }
}

// The end of the last match of `part` in `text`, ignoring case; 0 when it does not occur.
std::size_t EndOfMatch(const std::string& text, const std::string& part) {
  // An empty part, as when no temporary folder is known, counts as no match, so nothing is cut
  // off.
  if (part.empty()) return 0;
  const char* found = Kestrune::String::FindNoCaseN(text.c_str(), part.c_str(), text.size());
  return found != nullptr ? static_cast<std::size_t>(found - text.c_str()) + part.size() : 0;
}

// The trailing backslash lets a file name be appended directly to a recorded root.
std::string Folder(const std::string& root, std::string_view below) { return root + "\\" + std::string(below) + "\\"; }

}  // namespace

bool InstallerDataIndex::NoCaseLess::operator()(const std::string& left, const std::string& right) const {
  return Kestrune::String::CompareNoCase(left.c_str(), right.c_str()) < 0;
}

void InstallerDataIndex::AddRootsOf(InstallerData& data, DataArchiveKind kind) {
  VDAArchive archive;
  if (data.OpenDataArchive(archive, kind).GetLevel() >= StatusError) return;
  const std::string language = GetLanguageFolderName();
  // True when the folder holds files, which are then recorded under it.
  auto add = [this, &archive](const std::string& folder) {
    const std::vector<std::string> names = FilesBelow(archive.GetHandle(), folder);
    if (names.empty()) return false;
    // The archive is read before the lock is taken, so GetExtractedPath on another thread waits
    // only for the recording.
    std::lock_guard guard(lock_);
    roots_.push_back(folder);
    // The map stores the position of the folder just added, which stays right because roots_ only
    // grows; a pointer into the vector could dangle once it reallocates.
    for (const std::string& name : names) rootOfFile_[name] = roots_.size() - 1;
    return true;
  };
  for (const std::string& root : {std::string("InstallCD\\ALL"), ProductInstallCDRoot(data.ProductDefs())}) {
    const std::string global = root + "\\Global";
    // When the root itself is recorded, names keep their sub-folders:
    // InstallCD\ALL\Unpack\Pages\Welcome.xml is then known as Unpack\Pages\Welcome.xml.
    if (!add(Folder(global, "Unpack\\" + language)) && !add(Folder(global, "Unpack"))) add(root + "\\");
    const std::string localized = LocaleVariantOfRoot(data.ProductDefs(), root);
    if (!add(Folder(localized, "Unpack\\" + language))) {
      add(Folder(localized, "Unpack"));
      add(Folder(localized, "EULA"));
    }
  }
}

std::string InstallerDataIndex::GetExtractedPath(std::string_view name, bool resolve) const {
  const std::string backslashed = ToBackslashes(name);
  std::lock_guard guard(lock_);
  std::size_t skip = EndOfMatch(backslashed, GetInstallerTempFolder());
  for (const std::string& root : roots_) {
    if (const std::size_t end = EndOfMatch(backslashed, root); end != 0) skip = end;
  }
  const std::string below = ReplaceExtension(backslashed.substr(skip), "wav", "ogg");
  if (!resolve) return below;
  auto found = rootOfFile_.find(below);
  return found != rootOfFile_.end() ? roots_[found->second] + below : below;
}

std::vector<std::string> InstallerDataIndex::GetRoots() const {
  std::lock_guard guard(lock_);
  return roots_;
}

std::string InstallerData::ShownDataFilePath(std::string_view path) { return Index().GetExtractedPath(path, true); }

// The caller must hold indexLock_. An archive that does not open still leaves an index behind,
// without roots, and later calls do not try that archive again.
InstallerDataIndex& InstallerData::MadeIndex() {
  if (index_ == nullptr) {
    index_ = std::make_unique<InstallerDataIndex>();
    index_->AddRootsOf(*this, DataArchiveKind::PreloadUI);
  }
  return *index_;
}

InstallerDataIndex& InstallerData::Index() {
  std::lock_guard guard(indexLock_);
  return MadeIndex();
}

// The main UI roots come after the preload ones, so for a name in both archives the main UI record
// wins.
void InstallerData::RefreshIndex() {
  std::lock_guard guard(indexLock_);
  MadeIndex().AddRootsOf(*this, DataArchiveKind::MainUI);
}

// References handed out by Index() dangle after this. The next use builds an index from the
// preload UI archive alone, until RefreshIndex runs again.
void InstallerData::ReleaseIndex() {
  std::lock_guard guard(indexLock_);
  index_.reset();
}

InstallerStatus InstallerData::UnpackDataItem(Process::ProcessPlatform& processes, std::string_view name,
                                              DataArchiveKind kind, std::uint32_t flags) {
  const SymbolTable& definitions = productDefs_;
  const bool localized = definitions.Has("LocCode");
  std::vector<std::string> products = {definitions.Has("ProductCode") ? "\\" + definitions.Expand("{ProductCode}")
                                                                      : ""};
  if (kind != DataArchiveKind::PreloadUI) products.push_back("\\ALL");
  InstallerStatus status;
  std::string folder = "InstallCD\\" + std::string(name) + "\\";
  for (const std::string& product : products) {
    if (localized) {
      folder = "InstallCD" + product + "\\" + definitions.Expand("{LocCode}") + "\\" + std::string(name) + "\\";
      // Unpacking keeps files that already exist, so the order sets the precedence: locale before
      // Global, and the product before ALL.
      status.Merge(ExtractInstallerDataFile(folder, true, kind, flags, &processes));
      if (status.GetLevel() >= StatusError) continue;
      folder = "InstallCD" + product + "\\Global\\" + std::string(name) + "\\";
    }
    if (status.GetLevel() < StatusError)
      status.MergeWorse(ExtractInstallerDataFile(folder, true, kind, flags, &processes));
  }
  return status;
}

// FindDataFile of a name of either kind (`file` is its text), each unpacked by its own
// EnsureUIDataFileOnDisk.
template <typename Name>
std::string InstallerData::FindFile(const Name& name, std::string_view file, InstallerStatus& status,
                                    bool extractFirst) {
  // A failed unpack ends the search here, even if a copy lies beside the installer.
  if (extractFirst) {
    status.Merge(EnsureUIDataFileOnDisk(name));
    if (status.GetLevel() >= StatusError) return "";
  }
  const std::string language = GetLanguageFolderName();
  std::vector<std::string> candidates;
  // A folder that is not known is not searched: its candidates would be relative paths, found anywhere.
  auto search = [&](const std::string& folder) {
    if (folder.empty()) return;
    candidates.push_back(folder + language + "/" + std::string(file));
    candidates.push_back(folder + std::string(file));
  };
  search(GetBootstrapFolder());
  // The status comes from the caller: if it already holds an error, the temporary folder is left
  // out and a miss returns an empty string instead of the name.
  if (status.GetLevel() < StatusError) search(GetInstallerTempFolder());
  for (const std::string& candidate : candidates) {
    if (Kestrune::File::IsFile(candidate.c_str())) return ToBackslashes(candidate);
  }
  return status.GetLevel() < StatusError ? std::string(file) : "";
}

std::string InstallerData::FindDataFile(const SafeRelativeName& name, InstallerStatus& status, bool extractFirst) {
  return FindFile(name, name.Get(), status, extractFirst);
}

std::string InstallerData::FindDataFile(std::string_view name, InstallerStatus& status, bool extractFirst) {
  return FindFile(name, name, status, extractFirst);
}

InstallerData& GetInstallerData() {
  // Never destroyed: the archives it keeps would close after the archive store at exit; a run lets them
  // go at its shutdown (KeepDataArchivesOpen).
  static NoDestructor<InstallerData> data(GetInstallerProductData(), GetInstallerProductDefs(), GetSymbols(),
                                          GetInstallerState().Counters());
  return *data;
}

}  // namespace Kestrune::Installer
