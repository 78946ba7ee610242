/*
 * Turns the attributes of a repack block into settings, checks them, and makes the matching target
 * current in the installer state for the operations that follow. A table of small parsers fills
 * the fields, Validate tests them together, and the later phases build a new target through
 * InternalExecute. The opening and closing operations share no pointer to each other: they meet
 * only in the state's Archives(), where one sets the current target and the other releases it.
 * Validate has to run before the conflict check, because it decides whether a streamed container
 * is really streamed.
 */
#include "Installer/Source/Engine/Repack/TargetOperations/TargetOperations.h"

#include <cstdlib>
#include <limits>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"
#include "Installer/Source/Engine/Repack/Target/StreamingVDATarget.h"
#include "Installer/Source/Engine/Repack/Target/VDATarget.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/Packages/streaming/Manifest/ManifestInfo.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/System/File/CanonicalPath.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// Symbols come from the operation's context, so the text is expanded while the attribute is parsed
// and a later change of a symbol does not reach the stored field.
std::string Expanded(const OpenRepackTarget& operation, const char* value) {
  return operation.Objects().symbols.Expand(value);
}

// Always returns an ok status, which lets plain text fields share the table with setters that can
// fail.
InstallerStatus Stored(const OpenRepackTarget& operation, std::string& field, const char* value) {
  field = Expanded(operation, value);
  return InstallerStatus();
}

// Built on first use and shared by every opening operation. The lambdas capture nothing and get
// the operation as an argument, so no state passes from one element to the next.
const AttributeParser<OpenRepackTarget>& OpenRepackTargetAttributes() {
  static const NoDestructor<AttributeParser<OpenRepackTarget>> table({
      {"type", [](OpenRepackTarget& operation, const char* value) { return operation.SetRepackType(value); }},
      {"container",
       [](OpenRepackTarget& operation, const char* value) { return Stored(operation, operation.container, value); }},
      {"conflict", [](OpenRepackTarget& operation,
                      const char* value) { return operation.conflict.Parse(Expanded(operation, value)); }},
      {"uninstall", [](OpenRepackTarget& operation,
                       const char* value) { return operation.uninstall.SetUninstallType(Expanded(operation, value)); }},
      {"options",
       [](OpenRepackTarget& operation, const char* value) { return Stored(operation, operation.options, value); }},
      {"vdacopy",
       [](OpenRepackTarget& operation, const char* value) { return Stored(operation, operation.vdacopy, value); }},
      {"size",
       [](OpenRepackTarget& operation, const char* value) { return operation.SetSize(Expanded(operation, value)); }},
      {"vdaversion",
       [](OpenRepackTarget& operation, const char* value) {
         operation.archiveVersion = std::atoi(value);
         return InstallerStatus();
       }},
      {"streamingoptional",
       [](OpenRepackTarget& operation, const char* value) {
         // Only a non-zero number turns this on: "1" gives true, while "0" and a word such as
         // "true" both read as 0 and give false.
         operation.streamingOptional = std::atoi(value) != 0;
         return InstallerStatus();
       }},
  });
  return *table;
}

// Slash direction and letter case are ignored, so "C:/Game/Data.vda" and "c:\game\data.vda" count
// as one path. InternalExecute relies on this to tell a renamed in-pass file from the container
// itself.
bool SamePath(const std::string& a, const std::string& b) {
  return String::EqualsNoCase(ToBackslashes(a).c_str(), ToBackslashes(b).c_str());
}

}  // namespace

// --- OpenRepackTarget -------------------------------------------------------------------------------------

InstallerStatus OpenRepackTarget::Create(OperationContext& context, const char* const* attributes,
                                         std::unique_ptr<FileOperation>* operation) {
  auto made = std::make_unique<OpenRepackTarget>(context);
  InstallerStatus status = made->ParseAttributes(attributes);
  *operation = std::move(made);
  return status;
}

InstallerStatus OpenRepackTarget::ParseAttributes(const char* const* attributes) {
  return OpenRepackTargetAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus OpenRepackTarget::SetRepackType(std::string_view text) {
  static constexpr struct {
    const char* word;
    RepackType type;
  } words[] = {{"vda", TypeVDA}, {"file", TypeFile}, {"fork", TypeFork}, {"streamvda", TypeStreamVDA}};
  // Without a match the type stays as it was, which for a new operation is TypeNone, and Validate
  // refuses that.
  for (const auto& word : words) {
    if (text == word.word) {
      type = word.type;
      return InstallerStatus();
    }
  }
  return ErrorStatus(FormatLocalized(
      "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", std::string(text)));
}

InstallerStatus OpenRepackTarget::SetSize(std::string_view text) {
  std::uint64_t size = 0;
  std::size_t at = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
    // Tests before multiplying, since the product could wrap unnoticed. For 18446744073709551616
    // the first 19 digits give 1844674407370955161; with last digit 6 the limit is
    // 1844674407370955160, so it is refused, while a last digit of 5 still fits. The early return
    // leaves the size fields untouched.
    if (size > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return ErrorStatus(FormatLocalized("Size \"%s\" is too large. {ContactTechSupport} (OpenRepackTarget::SetSize)",
                                         std::string(text)));
    }
    size = size * 10 + digit;
  }
  // Set even when no digit was read: "abc" counts as a given size of 0, which is different from
  // having no size attribute. "12x" gives 12.
  sizeGiven = true;
  declaredSize = size;
  // Looks at the last character only, wherever the digits stopped.
  sizeIsEstimate = !text.empty() && text.back() == '?';
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::Validate() {
  if (type == TypeNone)
    return ErrorStatus("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)");
  // Returns before the manifest lookup, so streaming keeps its initial true and the size
  // calculation treats the container as a streamed one of unknown size.
  if (type == TypeStreamVDA && !sizeGiven) {
    return InstallerStatus(StatusWarning, FormatLocalized("No size was given for \"%s\". (OpenRepackTarget::Validate)",
                                                          ToShownPath(container)));
  }
  if (type == TypeVDA || type == TypeStreamVDA) {
    if (container.empty()) {
      return ErrorStatus(
          "No container was given for an archive target. {ContactTechSupport} (OpenRepackTarget::Validate)");
    }
    // The name is checked before it is joined to the target path for the manifest key, so a name
    // such as "..\data.vda" ends here and is never looked up.
    InstallerStatus status = ValidateOutputName(container);
    if (status.IsError()) return status;
  }
  if (type == TypeStreamVDA) {
    if (!Streaming::IsStreamingEnabled()) {
      return ErrorStatus(FormatLocalized(
          "Stream tag for \"%s\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)",
          ToShownPath(container)));
    }
    // The result outlives validation: ConflictCheck and IsStreamedContainer read it later. With an
    // optional container a missing entry leaves it false and validation goes on.
    streaming = Streaming::ManifestInfo::Instance().FindFileItem(ContainerManifestKey()).has_value();
    if (!streaming && !streamingOptional) {
      return ErrorStatus(FormatLocalized("{UnableToFindStreamingInfoFor%s} (OpenRepackTarget::Validate)", container));
    }
  }
  return uninstall.ValidateForFile();
}

bool OpenRepackTarget::ContainerPath(std::string& path) const {
  return JoinPath(path, context_.GetTargetPath(), container);
}

// A failed join gives an empty key.
std::string OpenRepackTarget::ContainerManifestKey() const {
  std::string path;
  return ContainerPath(path) ? File::GetCanonicalPath(path.c_str()) : std::string();
}

InstallerStatus OpenRepackTarget::InternalExecute() {
  InstallerState& state = Objects().state;
  // The old target goes first because the state holds one current target. Its status is kept and
  // returned with the new target's outcome, so a failed release is still reported after the new
  // target is in place.
  InstallerStatus status = state.Archives().CloseRepackTarget();
  RepackTarget* target = nullptr;
  switch (type) {
    case TypeVDA:
    case TypeStreamVDA: {
      std::string path;
      if (!ContainerPath(path)) {
        return ErrorStatus(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (OpenRepackTarget::InternalExecute)", ToShownPath(container)));
      }
      // The conflict manager gives the name the archive has in the current pass, which can differ
      // from its final path.
      const std::string inPass = context_.GetConflictManager().GetPathInPass(context_.GetPass(), path);
      if (type == TypeVDA) {
        target = VDATarget::Create(context_, path, archiveVersion, conflict, uninstall, options);
      } else {
        target = StreamingVDATarget::Create(context_, path, conflict, uninstall, Objects().conditions);
      }
      // Equal paths mean the archive is used under its own name and may have existed before the
      // run, so it is not recorded as a file to undo.
      if (target != nullptr && !SamePath(inPass, path)) state.Archives().SetCurrentTargetFilePath(inPass);
      break;
    }
    case TypeFile: target = FileTarget::Create(context_, conflict, uninstall); break;
    case TypeFork: target = ForkTarget::Create(context_, conflict, uninstall, options); break;
    case TypeNone: break;
  }
  // Reached with null for TypeNone as well as for a failed Create.
  if (target == nullptr) {
    status.MergeWorse(
        ErrorStatus("Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
    return status;
  }
  state.Archives().SetRepackTarget(target);
  return status;
}

// The target is made first, but its status does not stop the counting; it is returned at the end.
InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  requiredBytes_ = 0;
  weight_ = 0.0f;
  InstallerStatus status = InternalExecute();
  if (!sizeGiven) {
    // A streamed container of unknown size still takes a share of the progress.
    if (IsStreamedContainer()) {
      requiredBytes_ = 1;
      weight_ = 1.0f;
    }
    return status;
  }
  std::string path;
  const bool joined = ContainerPath(path);
  const Conditions& conditions = Objects().conditions;
  // The disk is looked at only when the path joined and neither condition is set. A declared 1000
  // bytes for an existing container then needs 0 bytes, but 1000 under CleanInstall.
  if (conditions.Test("UpgradeInstall") || conditions.Test("CleanInstall") || !joined ||
      File::GetType(path.c_str()) == File::FileTypeMissing) {
    requiredBytes_ = declaredSize;
  }
  // Weight follows the declared size even when no space is required: 1000 bytes give 9000 in both
  // cases.
  weight_ = static_cast<float>(declaredSize) * WeightPerByte;
  return status;
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
  InstallerStatus status = InternalExecute();
  // InternalExecute reports an error whenever no target could be made, so past this line one has
  // been set. An optional container without a manifest entry keeps its target but registers
  // nothing.
  if (status.IsError() || (type == TypeStreamVDA && !streaming)) return status;
  status.MergeWorse(Objects().state.Archives().GetRepackTarget()->ConflictCheckTarget());
  return status;
}

// --- CloseRepackTarget ------------------------------------------------------------------------------------

InstallerStatus CloseRepackTarget::Create(OperationContext& context, std::unique_ptr<FileOperation>* operation) {
  *operation = std::make_unique<CloseRepackTarget>(context);
  return InstallerStatus();
}

// The release is needed here too, because the opening operation makes a target even while sizes
// are being counted.
InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  weight_ = 0.0f;
  requiredBytes_ = 0;
  return Release();
}

InstallerStatus CloseRepackTarget::Release() {
  return context_.GetRepackObjects().state.Archives().CloseRepackTarget();
}

}  // namespace Kestrune::Installer
