// The execute phase of a streamed archive container: the file is allocated, registered with the
// streaming manifest, and the entries that can be produced locally are scheduled.
#include <cstdlib>
#include <limits>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Engine/Repack/MD5Lists/InterleavedMD5List.h"
#include "Installer/Source/Engine/Repack/Reuse/ArchiveReuse.h"
#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"
#include "Installer/Source/Engine/Repack/TargetOperations/TargetOperations.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

InstallerStatus CouldNotOpen(const std::string& path) {
  return ErrorStatusWithDetail(FormatLocalized("{CouldntOpenFile%s} (OpenRepackTarget::Execute)", ToShownPath(path)),
                               StatusDetail(StatusCodeFileNotOpened, ""));
}

// A product value that is set and whose expansion reads as a number other than 0.
bool ProductFlag(const InstallerProductData& product, const char* name) {
  return product.Has(name) && std::atoi(product.Expand(std::string("{") + name + "}").c_str()) != 0;
}

// "<file name without its last extension>-md5.lst".
std::string MD5ListName(const std::string& container) {
  std::string name = File::GetFileName(container.c_str());
  if (const std::size_t dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name + "-md5.lst";
}

bool IsEmptyFile(const std::string& path) {
  File::FileInfo info{};
  return File::GetPathInfo(path.c_str(), &info) && info.type == File::FileTypeFile && info.size == 0;
}

// Runs `work` in the slice `share` wide at the progress position, then completes the slice and moves
// the position past it, whatever the work returned.
template <typename Work>
auto InProgressShare(ProgressRangeStack& progress, float share, Work work) {
  const float start = progress.GetPosition();
  ProgressRangeScope range(progress);
  range.Begin(start, share);
  auto result = work();
  progress.SetProgress(1.0f);
  progress.SetPosition(start + share);
  return result;
}

// Opens the archive's tables and closes it again; false when it does not open.
bool OpenTables(const std::string& path, std::uint32_t flags) {
  HTARCHIVE archive = nullptr;
  if (!TFileOpenArchive(path.c_str(), 0, flags, &archive)) return false;
  Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  return true;
}

}  // namespace

bool ZeroFillFile(const std::string& path, std::uint64_t size, std::uint32_t version) {
  const std::uint32_t blockSize = Storage::DefaultPartialBlockSize;
  const std::uint64_t bitmapSize = Storage::PartialBitmapSize(size, blockSize);
  if (bitmapSize > Storage::MaxPartialBitmapSize ||
      size > std::numeric_limits<std::uint64_t>::max() - bitmapSize - Storage::PartialFileTrailerSize) {
    return false;
  }
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenExisting, &file)) return false;
  const auto trailer = Storage::EncodePartialFileTrailer({version, size, blockSize});
  // Sizing the file makes the zeros without writing them; only the trailer is written.
  const bool filled = File::SetSize(file, size + bitmapSize + Storage::PartialFileTrailerSize) &&
                      File::WriteAtCompat(file, trailer.data(), static_cast<std::uint32_t>(size + bitmapSize),
                                          static_cast<std::uint32_t>((size + bitmapSize) >> 32),
                                          static_cast<std::uint32_t>(trailer.size())) &&
                      File::Flush(file);
  return File::Close(file) && filled;
}

InstallerStatus OpenRepackTarget::Execute() {
  InstallerStatus status = InternalExecute();
  if (status.IsError() || !IsStreamedContainer()) return status;
  auto* target = dynamic_cast<StreamingVDATarget*>(Objects().state.Archives().GetRepackTarget());
  if (target == nullptr) return status;
  status.MergeWorse(PrepareStreamedContainer(*target));
  return status;
}

InstallerStatus OpenRepackTarget::PrepareStreamedContainer(StreamingVDATarget& target) {
  std::string path;
  if (!ContainerPath(path)) return CouldNotOpen(container);
  const bool existed = File::GetTypeOfPath(path.c_str()) != File::FileTypeMissing;
  const RepackObjects& objects = Objects();
  const bool madeByThisRun = objects.conditions.Test("UpgradeInstall") || !existed;
  if (madeByThisRun) {
    path = context_.GetConflictManager().GetPathInPass(context_.GetPass(), path);
  }
  const auto item = Streaming::ManifestInfo::Instance().FindFileItem(ContainerManifestKey());
  // Directory entries (size 0) and negative sizes describe no archive to fill.
  if (!item.has_value() || item->size <= 0) {
    return ErrorStatus(FormatLocalized("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::Execute)", container));
  }
  PostProgressStatusText(item->name, "{Installing%s}", true);
  const bool webInstallProgress =
      !objects.state.Archives().HasReuseArchives() && objects.productData.Has("Web_Install");

  ProgressRangeStack& progress = context_.GetProgress();
  const float weight = GetWeight();
  const auto allocate = [&] {
    if (!ProductFlag(objects.productData, "ZeroFill")) return true;
    const auto version = static_cast<std::uint32_t>(std::strtoul(item->fileVersion.c_str(), nullptr, 10));
    return ZeroFillFile(path, static_cast<std::uint64_t>(item->size), version);
  };
  bool allocated = true;
  // What the allocation leaves of the weight for the reuse run.
  float left = weight;
  if (!IsEmptyFile(path)) {
    // Nothing to allocate: the share is passed over.
    InProgressShare(progress, weight * AllocationShare, [] { return true; });
    left -= weight * AllocationShare;
  } else if (webInstallProgress) {
    allocated = InProgressShare(progress, weight * AllocationShare, allocate);
  } else {
    allocated = allocate();
  }
  if (!allocated) return CouldNotOpen(path);
  if (context_.GetRun().IsCancelRequested()) return InstallerStatus(StatusCancelled, "");
  target.RegisterWithStreaming(path, *item);
  // The web install only needs the archive's tables at hand; the scan is for installs that reuse.
  if (webInstallProgress) {
    const auto open = [&](std::uint32_t flags) { return OpenTables(path, flags); };
    InProgressShare(progress, weight * TableOpenShare,
                    [&] { return open(TFILE_OPEN_LOAD_TABLES | TFILE_OPEN_USE_HET_BET); });
    if (!InProgressShare(progress, weight * TableOpenShare, [&] { return open(TFILE_OPEN_LOAD_TABLES); }))
      return CouldNotOpen(path);
    return InstallerStatus();
  }
  return ScheduleReuse(path, madeByThisRun, left);
}

InstallerStatus OpenRepackTarget::ScheduleReuse(const std::string& path, bool countFile, float weight) {
  HTARCHIVE archive = nullptr;
  if (!TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_LOAD_TABLES, &archive)) return CouldNotOpen(path);
  InstallerStatus status = ReadInterleavedMD5List(archive, MD5ListName(container));
  if (status.IsError()) {
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
    return status;
  }
  if (countFile) {
    File::FileInfo info{};
    if (!File::GetPathInfo(path.c_str(), &info)) {
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
      return ErrorStatusWithDetail(FormatLocalized("{Error%dGettingSizeOf%s} (OpenRepackTarget::Execute)",
                                                   Debug::GetLastErrorCode(), ToShownPath(path)),
                                   StatusDetail(StatusCodeFileNotOpened, ""));
    }
    Objects().state.Counters().AddBytes(info.size);
  }
  context_.AddLogLine(" ");
  context_.AddLogLine(FormatString("Installing streamvda %s", container.c_str()));
  ReuseSettings settings;
  settings.vdacopy = String::EqualsNoCase(vdacopy.c_str(), "true");
  settings.options = options;
  settings.sizeIsEstimate = sizeIsEstimate;
  settings.durationWeight = weight;
  ReuseList list;
  InstallRun& run = context_.GetRun();
  status.MergeWorse(ReuseScan(run, Objects(), archive, settings, list));
  Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the archive was only read");
  if (status.IsError() || run.IsCancelRequested()) return status;
  context_.AddLogLine(FormatString("Total compressed size of installed files = %llu",
                                   static_cast<unsigned long long>(list.totalStoredSize)));
  context_.AddLogLine(" ");
  // The reuse run's jobs report the weight as they finish; with nothing to reuse it is passed over.
  if (list.records.empty()) {
    InProgressShare(context_.GetProgress(), weight, [] { return true; });
    return status;
  }
  status.MergeWorse(RunReuseList(run, Objects(), list, settings));
  return status;
}

}  // namespace Kestrune::Installer
