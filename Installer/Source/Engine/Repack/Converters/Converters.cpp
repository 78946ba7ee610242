#include "Installer/Source/Engine/Repack/Converters/internal/Converters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/InstallRun.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"
#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/Packages/util/Patch/Patch.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// The flags every output starts from before its target adjusts them.
constexpr std::uint32_t BaseOutputFlags = 1;
// A size given in the file list is far from the real one when it is off by more than this and by more
// than half or double: the disk-space check and the progress lean on it, small files hardly matter.
constexpr double FarSizeSlack = 64.0 * 1024;
// Preload reads in pieces of this size, so a large entry never needs its size in memory.
constexpr std::uint32_t PreloadPieceSize = 1u << 20;

constexpr WorkOrderConverterKind WorkOrderConverterKinds[] = {
    {"raw", &BuildRawWorkOrder, 1.0f, 1.0f, false, InstalledSize::InputZero},
    {"vdacopy", &BuildVDACopyWorkOrder, 1.0f, 0.2f, false, InstalledSize::InputZero},
    {"ogg", &BuildOggWorkOrder, 1.9f, 18.0f, false, InstalledSize::NotKnown},
    {"patch", &BuildPatchWorkOrder, 1.0f, 1.5f, true, InstalledSize::LastInputResult},
    {"copypatch", &BuildCopyPatchWorkOrder, 1.0f, 1.0f, false, InstalledSize::LastInputResult},
};

// The size of the file an opened input makes: a patch's target size, or the input's own size for bytes
// that are no patch (a whole replacement file).
InstallerStatus ResultSizeOf(VDAFile& file, std::uint32_t inputSize, std::uint32_t* resultSize) {
  std::vector<std::uint8_t> leading(std::min(inputSize, Patch::PatchTargetSizeLeadingBytes));
  const InstallerStatus status = file.Read(static_cast<std::uint32_t>(leading.size()), leading.data());
  if (status.IsError()) return status;
  if (!Patch::ReadPatchTargetSize(leading.data(), static_cast<std::uint32_t>(leading.size()), resultSize))
    *resultSize = inputSize;
  return InstallerStatus();
}

// The last input the operation names (0 to 7), or -1.
int LastNamedInput(const RepackSource& source) {
  for (int input = RepackInputCount - 1; input >= 0; --input)
    if (!source.names[input].empty()) return input;
  return -1;
}

}  // namespace

InstallerStatus Converter::WriteBuffer(RepackTarget& target, const void* data, std::uint32_t size,
                                       std::string_view outputName, std::string_view sourceName,
                                       std::string_view attributes) {
  return WriteWholeOutput(target, data, size, outputName, sourceName, attributes);
}

InstallerStatus Converter::CheckDeclaredSize(const RepackObjects& objects, const ResolvedInput& input,
                                             const RepackSource& source, InstalledSize installedSize,
                                             const RepackJobContext& context, std::optional<std::uint32_t> inputSize) {
  if (installedSize == InstalledSize::NotKnown || context.declaredSize == RepackJobContext::NoDeclaredSize)
    return InstallerStatus();
  const int last = installedSize == InstalledSize::LastInputResult ? LastNamedInput(source) : 0;
  if (last < 0) return InstallerStatus();
  std::uint32_t size = 0;
  if (last == 0 && installedSize == InstalledSize::InputZero && inputSize.has_value()) {
    size = *inputSize;
  } else {
    const ResolvedInput sizing =
        last == 0 ? input : ResolveInput(objects, source.names[last], source.md5s[last].data(), source.channels[last]);
    VDAFile file;
    // What is wrong with an input is the builder's to report.
    if (file.OpenFromArchiveWithMD5(sizing.fullName, source.md5s[last].data(), sizing.archive).IsError() ||
        file.GetSize(&size).IsError() ||
        (installedSize == InstalledSize::LastInputResult && ResultSizeOf(file, size, &size).IsError())) {
      return InstallerStatus();
    }
  }
  const double expected = size;
  const double given = context.declaredSize;
  const bool far = std::abs(expected - given) > FarSizeSlack && (expected > 2 * given || 2 * expected < given);
  if (!far) return InstallerStatus();
  return WarningStatus(FormatString(
      "The size given for %s, %u bytes, is far from the size it installs, about %.0f bytes. (Converter::RunWorkOrder)",
      ToShownPath(input.fullName), context.declaredSize, expected));
}

InstallerStatus Converter::RunWorkOrder(InstallRun& run, const RepackObjects& objects, WorkOrderBuilder builder,
                                        const RepackSource& source, const RepackDestination& destination,
                                        const RepackJobContext& context, InstalledSize installedSize) {
  const ResolvedInput input = ResolveInput(objects, source.names[0], source.md5s[0].data(), source.channels[0]);
  // No archive of the channel holds it: unless some other open archive or a loose file answers, the
  // author needs the name looked for and the archives looked in, not "any archive".
  if (input.archive == nullptr && !input.searched.empty() &&
      VDAFile().FindInArchive(input.fullName, source.md5s[0].data(), nullptr).IsError()) {
    return ArchiveFileOpenError(TFILE_ERROR_FILE_NOT_FOUND, input.fullName, input.searched, "Converter::RunWorkOrder");
  }
  RepackSource resolved = source;
  resolved.names[0] = input.fullName;
  const std::uint32_t flags = destination.target->AdjustFileFlags(destination.outputName, BaseOutputFlags);
  RepackJobContext counted = context;
  counted.item = std::make_shared<const ItemInFlight>(objects.state);
  std::optional<std::uint32_t> inputSize;
  counted.inputSize = &inputSize;
  InstallerJobController& controller = objects.state;
  InstallerStatus status = builder(input.archive, flags, objects, resolved, destination, counted);
  if (!status.IsError())
    status.MergeWorse(CheckDeclaredSize(objects, input, source, installedSize, context, inputSize));
  if (!status.IsError() && controller.IsAboveHighWater()) status.MergeWorse(run.WaitForJobs(true));
  return status;
}

InstallerStatus Converter::Preload(const RepackObjects& objects, std::string_view name, const std::uint8_t* md5,
                                   std::int32_t channel) {
  if (name.empty()) return InstallerStatus();
  const ResolvedInput input = ResolveInput(objects, name, md5, channel);
  if (input.archive == nullptr) return InstallerStatus();  // no search list, or no archive holds it
  VDAFile file;
  if (file.OpenFromArchiveWithMD5(input.fullName, md5, input.archive).IsError()) return InstallerStatus();
  std::uint32_t left = 0;
  InstallerStatus status = file.GetSize(&left);
  std::vector<std::uint8_t> piece(std::min(left, PreloadPieceSize));
  while (!status.IsError() && left > 0) {
    const std::uint32_t count = std::min(left, PreloadPieceSize);
    status = file.Read(count, piece.data());
    left -= count;
  }
  if (!status.IsError()) return InstallerStatus();
  return LogStatus(FormatLocalized("{ErrorReading%s} (Converter::Preload)",
                                   FormatString("%s : %s", ArchiveDisplayName(input.archive), input.fullName)));
}

InstallerStatus EmptyFileConverter::Repack(InstallRun&, const RepackObjects&, const RepackSource&,
                                           const RepackDestination& destination, const RepackJobContext&) const {
  return WriteBuffer(*destination.target, nullptr, 0, destination.outputName, "", destination.attributes);
}

InstallerStatus DeleteMarkerConverter::Repack(InstallRun&, const RepackObjects&, const RepackSource&,
                                              const RepackDestination& destination, const RepackJobContext&) const {
  HTARCHIVE archive = nullptr;
  InstallerStatus status = destination.target->GetVDAArchive(&archive);
  if (status.IsError()) return status;
  // The archive is the target's: no other writer may use it meanwhile.
  const std::unique_lock<std::mutex> lock = destination.target->LockForOutput();
  if (!TFileCreateDeleteMarker(archive, destination.outputName.c_str())) {
    status.MergeWorse(
        ErrorStatusWithDetail(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DeleteMarkerConverter::Repack)",
                                              ToShownPath(ArchiveDisplayName(archive))),
                              StatusDetail(StatusCodeFileNotOpened, nullptr)));
  }
  return status;
}

namespace {

using WorkOrderConverters = std::array<WorkOrderConverter, std::size(WorkOrderConverterKinds)>;

template <std::size_t... Kind>
WorkOrderConverters MakeWorkOrderConverters(std::index_sequence<Kind...>) {
  return {WorkOrderConverter(WorkOrderConverterKinds[Kind])...};
}

}  // namespace

const Converter* MakeConverter(std::string_view typeWord) {
  static const NoDestructor<WorkOrderConverters> workOrders(
      MakeWorkOrderConverters(std::make_index_sequence<std::size(WorkOrderConverterKinds)>()));
  static const NoDestructor<EmptyFileConverter> emptyFile;
  static const NoDestructor<DeleteMarkerConverter> deleteMarker;
  for (const WorkOrderConverter& converter : *workOrders) {
    if (typeWord == converter.GetTypeWord()) return &converter;
  }
  if (typeWord == emptyFile->GetTypeWord()) return &*emptyFile;
  if (typeWord == deleteMarker->GetTypeWord()) return &*deleteMarker;
  return nullptr;
}

}  // namespace Kestrune::Installer
