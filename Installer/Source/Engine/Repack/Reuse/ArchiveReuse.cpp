#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

using Digest = std::array<std::uint8_t, 16>;

// Names in block-table order, every folder.
constexpr std::uint32_t ScanEnumeration = TFILE_ENUM_RECURSIVE | TFILE_ENUM_FILES | TFILE_ENUM_BLOCK_ORDER;
// Archives opened before the first archive-opening operation of the file list (the product's own data)
// lie below the base priority; what they hold is migrated rather than copied.
constexpr std::int32_t MigrationPriorityLimit = BaseArchivePriority;

struct BitSets {
  std::mutex lock;
  std::map<std::string, std::vector<bool>> sets;
};

BitSets& GetBitSets() {
  static BitSets bitSets;
  return bitSets;
}

bool IsZero(const Digest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::string CanonicalArchivePath(HTARCHIVE archive) {
  char name[File::CanonicalPathSize * 4] = {};
  if (!TFileGetArchiveName(archive, name, sizeof(name))) return "";
  return File::GetCanonicalPath(name);
}

// True when `archive` holds `name` with exactly that content.
bool HoldsContent(HTARCHIVE archive, const std::string& name, const Digest& md5) {
  HTARCHIVE foundIn = nullptr;
  return TFileFindFileEx(archive, name.c_str(), md5.data(), 0, &foundIn) == TFILE_LOOKUP_IN_ARCHIVE;
}

// What one scan knows about its container.
struct ScanContext {
  InstallRun& run;
  const RepackObjects& objects;
  HTARCHIVE container;
  std::string containerPath;  // canonical
  const ReuseSettings& settings;
  ReuseList& list;

  bool IsContainer(HTARCHIVE archive) const {
    return archive == container || CanonicalArchivePath(archive) == containerPath;
  }
};

void Schedule(ReuseList& list, HTFILE* entry, std::string_view name, const Digest& md5, ReuseBuilder builder,
              HTARCHIVE source, ReuseEstimateKind kind, std::vector<ReuseInput> inputs) {
  ReuseRecord record;
  record.md5 = md5;
  record.entryName = std::string(name);
  record.archiveOffset = entry->GetArchiveOffset();
  record.fileSize = TFileGetFileSize(entry);
  record.storedSize = TFileGetFileCompressedSize(entry);
  record.builder = builder;
  record.sourceArchive = source;
  record.estimateKind = kind;
  record.inputs = std::move(inputs);
  list.totalStoredSize += record.storedSize;
  list.records.push_back(std::move(record));
}

// A patch archive's patch list may produce the content: from a patch alone (no base), or from a base
// that another archive holds and a patch. The search list of channel 0 is walked newest first.
bool SchedulePatch(const ScanContext& scan, HTFILE* entry, std::string_view name, const Digest& md5) {
  InstallerState& state = scan.objects.state;
  PatchListEntry patch;
  if (!FindPatchListEntry(state.Archives().GetPatchIndex(), md5, patch)) return false;
  const std::string& basePath = state.Paths().GetBasePath();
  const std::string baseName = basePath + patch.firstText;
  const std::string patchName = basePath + patch.secondText;
  const std::vector<ArchiveEntry> searchList = state.Archives().GetArchiveSearchList(0);
  for (auto element = searchList.rbegin(); element != searchList.rend(); ++element) {
    if (element->archive == nullptr || scan.IsContainer(element->archive)) continue;
    if (IsZero(patch.secondDigest)) {
      if (element->priority == PatchArchivePriority && HoldsContent(element->archive, patchName, patch.thirdDigest)) {
        Schedule(scan.list, entry, name, md5, ReuseBuilder::CopyPatch, element->archive, ReuseEstimateKind::CopyPatch,
                 {{patchName, patch.thirdDigest, 0}});
        return true;
      }
    } else if (element->priority != PatchArchivePriority &&
               HoldsContent(element->archive, baseName, patch.secondDigest)) {
      Schedule(scan.list, entry, name, md5, ReuseBuilder::Patch, element->archive, ReuseEstimateKind::Patch,
               {{baseName, patch.secondDigest, 1}, {patchName, patch.thirdDigest, 0}});
      return true;
    }
  }
  return false;
}

// Another open archive (registry order) holds the same content under the same name.
bool ScheduleCopy(const ScanContext& scan, HTFILE* entry, std::string_view name, const Digest& md5) {
  const std::string fullName = scan.objects.state.Paths().GetBasePath() + std::string(name);
  for (HTARCHIVE archive = TFileGetNextArchive(nullptr); archive != nullptr; archive = TFileGetNextArchive(archive)) {
    if (scan.IsContainer(archive) || !HoldsContent(archive, fullName, md5)) continue;
    ReuseBuilder builder = scan.settings.vdacopy ? ReuseBuilder::VDACopy : ReuseBuilder::Raw;
    std::int32_t priority = 0;
    if (TFileGetArchivePriority(archive, &priority) && priority < MigrationPriorityLimit) {
      builder = ReuseBuilder::VDACopyMigration;
    }
    Schedule(scan.list, entry, name, md5, builder, archive, ReuseEstimateKind::Patch, {{fullName, md5, 0}});
    return true;
  }
  return false;
}

// The result of `use` on the container's own file (the core file under its archive file); false when
// the container has no archive file.
template <typename Use>
bool UseContainerFile(HTARCHIVE container, Use use) {
  HTFILE* file = nullptr;
  if (!TFileGetArchiveIOUnit(container, &file)) return false;
  const bool result = use(file->GetBackingFile());
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(file), "the file was only read");
  return result;
}

// The entry's stored bytes (with their MD5 chunk digests) are in the container's file already.
bool IsStoredDataPresent(HTARCHIVE container, HTFILE* entry) {
  const StoredEntryRange range = StoredRangeOf(container, entry);
  return range.size == 0 || UseContainerFile(container, [&](File::FileHandle file) {
           return Streaming::IsRangeAvailable(file, range.offset, range.size);
         });
}

bool IsLowResTexture(std::string_view name) {
  constexpr std::string_view Marker = "tex1.adt";
  return std::search(name.begin(), name.end(), Marker.begin(), Marker.end(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) != name.end();
}

// The product may ship without its low-resolution terrain textures: their stored bytes in a streamed
// container count as present without being downloaded. Only a streamed container's file is marked, and
// only where the whole range lies inside it.
bool MarkLowResTextureLocal(const InstallerProductData& productData, HTARCHIVE container, HTFILE* entry,
                            std::string_view name) {
  if (!productData.Has("MarkLowResTexturesAsLocal") ||
      std::atoi(productData.Expand("{MarkLowResTexturesAsLocal}").c_str()) == 0 || !IsLowResTexture(name)) {
    return false;
  }
  const StoredEntryRange range = StoredRangeOf(container, entry);
  return UseContainerFile(
      container, [&](File::FileHandle file) { return Streaming::MarkRangeAvailable(file, range.offset, range.size); });
}

}  // namespace

namespace ArchiveBitSetMap {

bool Test(const std::string& archivePath, std::uint32_t index) {
  BitSets& bitSets = GetBitSets();
  std::lock_guard<std::mutex> lock(bitSets.lock);
  const auto found = bitSets.sets.find(archivePath);
  return found != bitSets.sets.end() && index < found->second.size() && found->second[index];
}

void Set(const std::string& archivePath, std::uint32_t index) {
  BitSets& bitSets = GetBitSets();
  std::lock_guard<std::mutex> lock(bitSets.lock);
  std::vector<bool>& bits = bitSets.sets[archivePath];
  if (index >= bits.size()) bits.resize(index + 1, false);
  bits[index] = true;
}

void Clear() {
  BitSets& bitSets = GetBitSets();
  std::lock_guard<std::mutex> lock(bitSets.lock);
  bitSets.sets.clear();
}

}  // namespace ArchiveBitSetMap

bool ReuseScanEntry(InstallRun& run, const RepackObjects& objects, HTARCHIVE container, HTFILE* entry,
                    std::string_view name, const ReuseSettings& settings, ReuseList& list) {
  if (IsStoredDataPresent(container, entry)) return true;
  if (run.IsCancelRequested()) return false;
  Digest md5{};
  // Without a digest nothing can be told to hold the same content.
  if (TFileGetFileMD5(entry, md5.data())) {
    const ScanContext scan{run, objects, container, CanonicalArchivePath(container), settings, list};
    if (SchedulePatch(scan, entry, name, md5) || ScheduleCopy(scan, entry, name, md5)) return true;
  }
  return MarkLowResTextureLocal(objects.productData, container, entry, name);
}

InstallerStatus ReuseScan(InstallRun& run, const RepackObjects& objects, HTARCHIVE container,
                          const ReuseSettings& settings, ReuseList& list) {
  const std::string containerPath = CanonicalArchivePath(container);
  VDAEnumerator enumerator;
  InstallerStatus status = enumerator.Open(container, "", ScanEnumeration);
  if (status.IsError()) return status;
  for (std::uint32_t index = 0; !status.IsError(); ++index) {
    if (run.IsCancelRequested()) break;
    std::string name;
    bool deleted = false;
    status.MergeWorse(enumerator.Enumerate(name, deleted));
    if (status.IsError() || name.empty()) break;
    if (deleted || ArchiveBitSetMap::Test(containerPath, index)) continue;
    HTFILE* entry = nullptr;
    InstallerStatus opened = VDAFile::OpenFromArchive(name, nullptr, container, TFILE_FILE_RAW, &entry);
    if (opened.GetLevel() > StatusInformation) {
      status.MergeWorse(opened);
    } else if (ReuseScanEntry(run, objects, container, entry, name, settings, list)) {
      ArchiveBitSetMap::Set(containerPath, index);
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(entry), "the file was only read");
  }
  IgnoreStatus(enumerator.Close(), "an enumerator holds nothing to lose");
  return status;
}

float EstimateReuseDuration(std::uint64_t storedSize, const RepackTarget& target, ReuseEstimateKind kind,
                            const ReuseSettings& settings, std::uint64_t totalStoredSize) {
  if (totalStoredSize == 0) return 0.0f;
  const double kindFactor = kind == ReuseEstimateKind::Patch ? 1.5 : 1.0;
  // W x (d x b x s) / (S x 1.5 x 6) x (S / T): the declared size S cancels, so a container declared
  // without a size shares its weight all the same.
  const double share = target.GetDurationFactor() * kindFactor * static_cast<double>(storedSize) /
                       (1.5 * 6.0 * static_cast<double>(totalStoredSize));
  return static_cast<float>(settings.durationWeight * share);
}

}  // namespace Kestrune::Installer
