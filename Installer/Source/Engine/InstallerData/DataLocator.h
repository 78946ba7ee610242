// Finding the installer's data files: on disk beside the installer (in the user's language folder
// first), else in the temporary data folder, unpacked there from the data archives on demand. The data
// index knows which InstallCD folder of the UI data archives holds each file, so a bare data file name
// ("Pages/Welcome.xml") can be unpacked from where it lives; InstallerData::UnpackDataItem unpacks the
// InstallCD folders of a data item (the UI data, "Unpack") in one go.
//
// Thread safety: the index is created under its installer data's lock and resolves names under its own
// lock; InstallerData::FindDataFile and UnpackDataItem may run on any thread.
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

class InstallerDataIndex {
 public:
  // Adds the InstallCD folders of the data archive of `kind` that hold files: for "InstallCD\ALL" and
  // then the product's root, the first of its Global\Unpack\<language>\, Global\Unpack\ and the root
  // itself, and its locale variant's Unpack\<language>\ or else its Unpack\ and EULA\. Each file below an
  // added folder is recorded under its name there; a later folder's record replaces an earlier one.
  // Nothing is added when the archive does not open. The archive and the product come from `data`.
  void AddRootsOf(InstallerData& data, DataArchiveKind kind);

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

// The process's installer data, over the process's product values, product definitions, symbols and run
// counters.
InstallerData& GetInstallerData();

}  // namespace Kestrune::Installer
