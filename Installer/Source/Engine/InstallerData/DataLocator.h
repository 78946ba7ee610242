// Finding the installer's data files: on disk beside the installer (in the user's language folder
// first), else in the temporary data folder, unpacked there from the data archives on demand. The data
// index knows which InstallCD folder of the UI data archives holds each file, so a bare data file name
// ("Pages/Welcome.xml") can be unpacked from where it lives; UnpackDataItem unpacks the InstallCD folders
// of a data item (the UI data, "Unpack") in one go.
//
// Thread safety: the index is created under a process-wide lock and resolves names under its own lock;
// FindInstallerDataFile and UnpackDataItem may run on any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class SymbolTable;

class InstallerDataIndex {
 public:
  // Adds the InstallCD folders of the data archive of `kind` that hold files: for "InstallCD\ALL" and
  // then the product's root, the first of its Global\Unpack\<language>\, Global\Unpack\ and the root
  // itself, and its locale variant's Unpack\<language>\ or else its Unpack\ and EULA\. Each file below an
  // added folder is recorded under its name there; a later folder's record replaces an earlier one.
  // Nothing is added when the archive does not open.
  void AddRootsOf(DataArchiveKind kind);

  // The name as it lies below its root: without what precedes the end of the temporary data folder or
  // of the last root found in it (compared ignoring case), '/' turned into '\' and "wav" into "ogg".
  // With `resolve`, a name the index records gets its root in front.
  std::string GetExtractedPath(std::string_view name, bool resolve) const;

  std::vector<std::string> GetRoots() const;

 private:
  struct NoCaseLess {
    bool operator()(const std::string& left, const std::string& right) const;
  };

  mutable std::mutex lock_;
  std::vector<std::string> roots_;
  std::map<std::string, std::size_t, NoCaseLess> rootOfFile_;
};

// The index, made on first use from the preload UI data.
InstallerDataIndex& GetInstallerDataIndex();
// Adds the folders of the main UI data to the index, which is made first when it does not exist yet.
void RefreshInstallerDataIndex();
// Destroys the index; the next GetInstallerDataIndex makes a new one. REQUIRES: nobody uses it.
void ReleaseInstallerDataIndex();

// Unpacks the folders "InstallCD\<product>\<LocCode>\<name>\" and "InstallCD\<product>\Global\<name>\"
// (also with the product "ALL" unless `kind` is the preload UI data) of the data archive of `kind` into
// the temporary data folder; the product code and LocCode are the product definitions `productDefs`.
// Without a LocCode the folder is "InstallCD\<name>\". An unpack of the main UI data ends between two
// files on a stop request of `processes`. Returns the status of the last product's folders.
InstallerStatus UnpackDataItem(const SymbolTable& productDefs, Process::ProcessPlatform& processes,
                               std::string_view name, DataArchiveKind kind, std::uint32_t flags = 0);

// The path of a data file: with `extractFirst` it is first unpacked when missing (EnsureUIDataFileOnDisk;
// its status goes to `status`, and an error gives the empty text). Then the first existing file of the
// installer's folder in the language folder, the installer's folder, and (while `status` is no error)
// the temporary data folder in the language folder and the temporary data folder itself; '\'
// separators. The bare name when none exists and `status` is no error, else empty.
std::string FindInstallerDataFile(const SafeRelativeName& name, InstallerStatus& status, bool extractFirst);
// The same for a name the installer itself gives, which may also be a path inside the temporary data
// folder (EnsureUIDataFileOnDisk refuses one that would lie outside it).
std::string FindInstallerDataFile(std::string_view name, InstallerStatus& status, bool extractFirst);

// A data file as its author knows it, for messages: an unpacked copy is named by where it lies in the
// installer data ("InstallCD\<product>\Global\Unpack\MainPage.xml"), a file beside the installer by its path.
std::string ShownDataFilePath(std::string_view path);

}  // namespace Kestrune::Installer
