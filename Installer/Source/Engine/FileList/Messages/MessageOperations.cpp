/*
 * Parses the attributes of the file list's small operations and turns them into statuses, a status
 * line, a launch request or a byte count. Each class hands its attributes to a table built on
 * first use, whose entries store values in the operation; the phase methods then work from those
 * stored fields. Validate comes before the later phases because it fills in or refuses what they
 * rely on, such as the default failure of MustExist. ShowFileListMessages presents the collected
 * statuses and reduces the answer to install or not.
 */
#include "Installer/Source/Engine/FileList/Messages/MessageOperations.h"

#include <cstdlib>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/System/File/File.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// One table serves Flunk, Warn and Log: the entry calls the virtual SetMessage, so the object's
// class picks the level.
const AttributeParser<Message>& MessageAttributes() {
  static const NoDestructor<AttributeParser<Message>> table({
      {"message", [](Message& operation, const char* value) { return operation.SetMessage(value); }},
  });
  return *table;
}

const AttributeParser<ProgressMessage>& ProgressAttributes() {
  static const NoDestructor<AttributeParser<ProgressMessage>> table({
      {"message", &StoreExpandedText<&ProgressMessage::message>},
  });
  return *table;
}

// warning and error write the same field, so when an element has both, the later attribute wins.
const AttributeParser<MustExist>& MustExistAttributes() {
  static const NoDestructor<AttributeParser<MustExist>> table({
      {"path", &StoreExpandedText<&MustExist::path>},
      {"type", [](MustExist& operation, const char* value) { return operation.SetItemType(value); }},
      {"warning",
       [](MustExist& operation, const char* value) {
         // The built status is kept for ConflictCheck. Returning it here would report the missing
         // item while the attributes are still being parsed.
         operation.failure = WarningStatus(operation.Expanded(value));
         return InstallerStatus();
       }},
      {"error",
       [](MustExist& operation, const char* value) {
         operation.failure = ErrorStatus(operation.Expanded(value));
         return InstallerStatus();
       }},
  });
  return *table;
}

const AttributeParser<LaunchOnShutdown>& LaunchAttributes() {
  static const NoDestructor<AttributeParser<LaunchOnShutdown>> table({
      {"path", &StoreExpandedText<&LaunchOnShutdown::path>},
  });
  return *table;
}

const AttributeParser<PadInstallSize>& PadAttributes() {
  static const NoDestructor<AttributeParser<PadInstallSize>> table({
      {"megabytes",
       [](PadInstallSize& operation, const char* value) {
         // Text without leading digits becomes 0, which Validate accepts as no padding; "12abc"
         // becomes 12.
         operation.megabytes = std::atoi(operation.Expanded(value).c_str());
         return InstallerStatus();
       }},
  });
  return *table;
}

}  // namespace

// --- flunk, warn, log ---------------------------------------------------------------------------------------

InstallerStatus Message::ParseAttributes(const char* const* attributes) {
  return MessageAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus Flunk::SetMessage(std::string_view text) {
  // Expansion happens here, while attributes are parsed, so a symbol changed afterwards does not
  // alter the message Validate returns.
  stored_ = ErrorStatus(Expanded(text));
  return InstallerStatus();
}

InstallerStatus Warn::SetMessage(std::string_view text) {
  stored_ = WarningStatus(Expanded(text));
  return InstallerStatus();
}

InstallerStatus Log::SetMessage(std::string_view text) {
  stored_ = LogStatus(Expanded(text));
  return InstallerStatus();
}

// --- progress -----------------------------------------------------------------------------------------------

InstallerStatus ProgressMessage::ParseAttributes(const char* const* attributes) {
  return ProgressAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus ProgressMessage::Execute() {
  context_.PostProgressText(message);
  return InstallerStatus();
}

// --- must_exist ---------------------------------------------------------------------------------------------

InstallerStatus MustExist::ParseAttributes(const char* const* attributes) {
  return MustExistAttributes().ParseAttributes(*this, attributes);
}

// Words must match exactly: "File" is refused. On an unknown word type keeps its earlier value.
InstallerStatus MustExist::SetItemType(std::string_view word) {
  static const NoDestructor<StringLookupTable> types({{"file", TypeFile}, {"folder", TypeFolder}});
  std::int32_t found = TypeUnset;
  if (!types->Find(word, &found))
    return ErrorStatus(FormatLocalized("Unrecognized item type \"%s\". {ContactTechSupport} (MustExist::SetItemType)",
                                       std::string(word)));
  // Find succeeded, so found holds one of the two table values and the cast yields a declared
  // enumerator.
  type = static_cast<ItemType>(found);
  return InstallerStatus();
}

// Path and type are checked first because the default failure is worded from both.
InstallerStatus MustExist::Validate() {
  if (path.empty())
    return ErrorStatus(FormatLocalized("Path not specified. {ContactTechSupport} (MustExist::Validate)"));
  if (type == TypeUnset)
    return ErrorStatus(FormatLocalized("Type not specified. {ContactTechSupport} (MustExist::Validate)"));
  // A level below warning means neither warning nor error supplied a failure. An authored one is
  // kept, and so is the default when Validate runs again. Without this step ConflictCheck would
  // return an ok status for a missing item.
  if (failure.GetLevel() < StatusWarning) {
    failure = ErrorStatusWithDetail(
        FormatLocalized(type == TypeFile ? "{RequiredFile%sMissing}" : "{RequiredFolder%sMissing}", ToShownPath(path)),
        StatusDetail(StatusCodeFileNotOpened, ""));
  }
  return InstallerStatus();
}

// Relies on Validate having set failure and refused an unset type. The context decides between
// looking on disk and looking in archives.
InstallerStatus MustExist::ConflictCheck() {
  if (!context_.HasArchivesToSearch()) {
    // The parts are joined without a separator, so the target path must end in one: "C:\Game\" and
    // "Data/a.txt" give "C:\Game\Data/a.txt".
    const std::string full = context_.GetTargetPath() + path;
    const bool present = type == TypeFile     ? File::IsFile(full.c_str())
                         : type == TypeFolder ? File::IsDirectory(full.c_str())
                                              : true;
    // The level of failure decides the outcome: with a warning attribute a missing item yields
    // only a warning.
    return present ? InstallerStatus() : failure;
  }
  if (type == TypeFile) {
    static constexpr std::uint8_t AnyVersion[16] = {};
    VDAFile file;
    // Opening is just a probe. Its own status is dropped, so the user sees the failure text and
    // not the reason the open failed.
    const InstallerStatus opened = file.OpenWithMD5(path, AnyVersion);
    return opened.GetLevel() < StatusWarning ? InstallerStatus() : failure;
  }
  return ErrorStatus(FormatLocalized(
      "Only 'file' type is supported with an archive. {ContactTechSupport} (MustExist::ConflictCheck)"));
}

// --- launch_on_shutdown -------------------------------------------------------------------------------------

InstallerStatus LaunchOnShutdown::ParseAttributes(const char* const* attributes) {
  return LaunchAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus LaunchOnShutdown::Validate() {
  if (path.empty())
    return ErrorStatus(FormatLocalized("Path not specified. {ContactTechSupport} (LaunchOnShutdown::Validate)"));
  // The flag is read at validation and kept for Postflight. Each Validate overwrites it, so a
  // reused operation follows the current command line.
  suppressed = IsCommandLineFlagOn(CommandLineOption::SkipPostLaunch);
  // The path is checked even when the launch is suppressed, so a bad file list fails either way.
  return ValidateOperationPath(path, "LaunchOnShutdown::Validate");
}

InstallerStatus LaunchOnShutdown::Postflight() {
  // The target path is read now, not in Validate, because each phase run rebuilds the scope paths
  // in file order.
  if (!suppressed) context_.SetLaunchOnShutdown(context_.GetTargetPath() + path);
  return InstallerStatus();
}

// --- pad_install_size ---------------------------------------------------------------------------------------

InstallerStatus PadInstallSize::ParseAttributes(const char* const* attributes) {
  return PadAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus PadInstallSize::Validate() {
  // The unsigned cast covers both ends with one comparison: -1 becomes 4294967295, which is above
  // 4000.
  if (static_cast<std::uint32_t>(megabytes) > MostMegabytes)
    return ErrorStatus(FormatLocalized(
        "Amount of padding is unspecified or too large. {ContactTechSupport} (PadInstallSize::Validate)"));
  return InstallerStatus();
}

InstallerStatus PadInstallSize::CalculateDiskSpaceAndInstallDuration() {
  weight_ = 0.0f;
  // The value is widened before the shift by 20, which multiplies by 1048576: 4000 gives
  // 4194304000, above the signed 32-bit limit of 2147483647. It is assigned, not added, so a
  // repeated run gives the same count.
  requiredBytes_ = static_cast<std::uint64_t>(static_cast<std::uint32_t>(megabytes)) << 20;
  return InstallerStatus();
}

// --- Showing the file list's messages -----------------------------------------------------------------------

bool ShowFileListMessages(const InstallerStatusList& statuses, bool phaseFailed, OperationContext& context) {
  // With nothing to show no box appears, yet a failed phase still answers false.
  if (statuses.empty()) return !phaseFailed;
  const bool unattended = IsCommandLineOptionGiven(CommandLineOption::Errors);
  const std::string first = FormatLocalized(phaseFailed ? "{OK}" : "{Install}");
  const std::string second = FormatLocalized("{Cancel}");
  // Answer 1 is the first button and also the preset passed in both calls. The failure box has no
  // second button, hence the null.
  const int answer =
      phaseFailed
          ? ShowStatusMessages(statuses, FormatLocalized("{InstallerCouldntInitialize}"), first.c_str(), nullptr, 1)
          : ShowStatusMessages(statuses, FormatLocalized("{ConflictWarning}"), first.c_str(), second.c_str(), 1);
  // The label is derived from the answer, so the log names the button that was taken.
  if (unattended) context.AddLogLine("Unattended run: answered \"" + (answer == 1 ? first : second) + "\".");
  // OK also gives answer 1, so phaseFailed must be tested as well or acknowledging an error would
  // start the install.
  return !phaseFailed && answer == 1;
}

}  // namespace Kestrune::Installer
