#include "Installer/Source/Engine/FileList/Archives/Archives.h"

#include <algorithm>
#include <cstdlib>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Engine/DataArchive/DataArchive.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Sources/SourceArchives.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/File/File.h"
#include "Source/System/Log/Log.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/PathText.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// The message table the operations' texts are expanded through.
const LocalizationTable& Messages(const OperationContext& context) { return context.Objects().installerLocalization; }

// What a file named as an archive is found to be when no archive header is in it anywhere.
constexpr char NoArchiveFound[] = "no archive header was found in it";

// What the server of a streamed archive did wrong, as a sentence after the message it ends (empty when
// nothing was streamed or nothing went wrong), in the message table's words.
std::string DownloadProblemText(const LocalizationTable& messages) {
  const std::string problem = Kestrune::Streaming::IsStreamingEnabled() ? Kestrune::Streaming::GetFetchProblem() : "";
  return problem.empty() ? ""
                         : " " + FormatLocalizedOr(messages, "DownloadFailed%s", "The download failed: %s.", problem);
}

// What the person installing is told of an archive that failed its signature checks: that it is
// damaged and to download it again, with what its server did wrong when one sent it. Why it failed
// (unsigned, changed, another maker's key), which names what the author must do, goes to the errors log.
std::string NotAuthenticMessage(const LocalizationTable& messages, HTARCHIVE archive, const std::string& shown,
                                const std::vector<std::uint8_t>& keyModulus,
                                const std::vector<std::uint8_t>& keyExponent) {
  const std::string why = WhyNotAuthentic(archive, shown, keyModulus, keyExponent);
  Log::Printf(0, GetInstallerErrorsLogPath(), "%s\n", why.c_str());
  return FormatLocalized(messages, "{File%sIsCorrupt} {TryDownloadingAgain}", shown) + DownloadProblemText(messages);
}
std::int32_t ExpandedNumber(const OpenArchive& operation, const char* value) {
  return std::atoi(operation.Expanded(value).c_str());
}

InstallerStatus StoreChannel(OpenArchive& operation, const char* value) {
  operation.channel = ExpandedNumber(operation, value);
  return InstallerStatus();
}

InstallerStatus ArchiveFailure(const std::string& message) {
  return ErrorStatusWithDetail(message, StatusDetail(StatusCodeFileNotOpened, ""));
}

const AttributeParser<OpenArchive>& OpenArchiveAttributes() {
  static const NoDestructor<AttributeParser<OpenArchive>> table({
      {"origin", [](OpenArchive& operation, const char* value) { return operation.SetOrigin(value); }},
      {"path", StoreExpandedText<&OpenArchive::path>},
      {"channel", StoreChannel},
      {"signature",
       [](OpenArchive& operation, const char* value) { return operation.SetSignature(operation.Expanded(value)); }},
      {"view", StoreExpandedText<&OpenArchive::view>},
      {"optional",
       [](OpenArchive& operation, const char* value) {
         operation.optional = ExpandedNumber(operation, value) != 0;
         return InstallerStatus();
       }},
      {"input", StoreChannel},
  });
  return *table;
}

}  // namespace

// --- OpenBasePath -----------------------------------------------------------------------------------------

InstallerStatus OpenBasePath::ParseAttributes(const char* const* attributes) {
  static const NoDestructor<AttributeParser<OpenBasePath>> table({{"path", StoreExpandedText<&OpenBasePath::path>}});
  return table->ParseAttributes(*this, attributes);
}

InstallerStatus OpenBasePath::Execute() {
  context_.SetBasePath(path);
  return InstallerStatus();
}

// --- OpenArchive ------------------------------------------------------------------------------------------

InstallerStatus OpenArchive::ParseAttributes(const char* const* attributes) {
  return OpenArchiveAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus OpenArchive::SetOrigin(std::string_view word) {
  static const NoDestructor<StringLookupTable> origins({{"disc", OriginSource},
                                                        {"source", OriginSource},
                                                        {"target", OriginTarget},
                                                        {"installer", OriginInstaller},
                                                        {"bundle", OriginBundle},
                                                        {"root", OriginRoot}});
  std::int32_t found = OriginSource;
  if (!origins->Find(word, &found)) {
    return ErrorStatus(FormatLocalized(Messages(context_),
                                       "Unrecognized origin \"%s\". {ContactTechSupport} (OpenArchive::SetOrigin)",
                                       std::string(word)));
  }
  origin = static_cast<Origin>(found);
  return InstallerStatus();
}

InstallerStatus OpenArchive::SetSignature(std::string_view text) {
  signatureGiven = true;
  const std::string exponent = GetDelimitedField(text, '/', 1);
  if (exponent.empty()) return InstallerStatus();
  if (!DecodeHexPairs(GetDelimitedField(text, '/', 0), keyModulus) || !DecodeHexPairs(exponent, keyExponent)) {
    keyModulus.clear();
    keyExponent.clear();
    return ErrorStatus(FormatLocalized(Messages(context_),
                                       "Invalid signature key \"%s\". {ContactTechSupport} (OpenArchive::SetSignature)",
                                       std::string(text)));
  }
  extraText = GetDelimitedField(text, '/', 2);
  return InstallerStatus();
}

InstallerStatus OpenArchive::Validate() {
  if (path.empty())
    return ErrorStatus(
        FormatLocalized(Messages(context_), "Path left unspecified. {ContactTechSupport} (OpenArchive::Validate)"));
  if (static_cast<std::uint32_t>(channel) >= ArchiveChannelCount) {
    return ErrorStatus(FormatLocalized(Messages(context_),
                                       "Invalid channel %d. {ContactTechSupport} (OpenArchive::Validate)", channel));
  }
  return InstallerStatus();
}

std::string OpenArchive::OriginFolder() const {
  switch (origin) {
    case OriginSource: return context_.GetSourcePath();
    case OriginTarget: return context_.GetTargetPath();
    case OriginInstaller:
    case OriginBundle: return GetBootstrapPath();
    case OriginRoot: break;
  }
  return "";
}

namespace {

// The status line while a signature is checked: the check as its own step, naming the archive.
void PostCheckingStatusLine(const std::string& path) {
  PostProgressStatusText(File::GetFileName(path.c_str()), "{CheckingSignatureOf%s}", true);
}

// The share of the operation's slice that the check has come to: the bytes it hashed of the file's
// (a check that is not passed is followed by the other one: the bytes read may come to twice the file).
float CheckedShare(std::uint64_t hashed, std::uint64_t size) {
  return size == 0 ? 0.0f : static_cast<float>(std::min(1.0, static_cast<double>(hashed) / static_cast<double>(size)));
}

// While a signature check runs on this thread: the status line names the archive it reads, its progress
// through the archive file moves the top range of the progress, and a cancel stops it.
class SignatureCheckProgress {
 public:
  SignatureCheckProgress(OperationContext& context, const std::string& path, std::uint64_t size)
      : context_(context), size_(size) {
    PostCheckingStatusLine(path);
    TFileSetCheckObserver(&SignatureCheckProgress::Observe, this);
  }
  ~SignatureCheckProgress() { TFileSetCheckObserver(nullptr, nullptr); }
  SignatureCheckProgress(const SignatureCheckProgress&) = delete;
  SignatureCheckProgress& operator=(const SignatureCheckProgress&) = delete;

 private:
  static bool Observe(void* argument, std::uint32_t bytesRead) {
    auto& self = *static_cast<SignatureCheckProgress*>(argument);
    InstallRun& run = self.context_.GetRun();
    // No waiter for jobs runs meanwhile to turn a stop request into a cancel: the check does.
    if (Process::IsStopRequested(self.context_.Objects().processes)) run.RequestCancel();
    // The check reads no further while the person is asked whether to stop.
    if (!run.WaitWhileHeld()) return false;
    self.read_ += bytesRead;
    if (self.size_ != 0) self.context_.GetProgress().SetProgress(CheckedShare(self.read_, self.size_));
    return true;
  }

  OperationContext& context_;
  const std::uint64_t size_;
  std::uint64_t read_ = 0;
};

std::uint64_t SizeOfArchiveFile(const std::string& path) {
  File::FileInfo info{};
  return File::GetPathInfo(path.c_str(), &info) ? info.size : 0;
}

}  // namespace

// What Execute has of its archive once it tried to open it.
struct OpenArchive::Opening {
  HTARCHIVE archive = nullptr;
  std::int32_t outcome = TFILE_ERROR_FILE_NOT_FOUND;     // 0: open
  std::int32_t priority = 0;                             // the priority it was opened or is to be listed at
  std::string damage;                                    // what a failed open found damaged
  bool unlisted = false;                                 // opened by a check ahead: listed once it is pushed
  std::optional<ArchiveChecks::CheckedArchive> checked;  // the verdict of that check
};

std::string OpenArchive::ResolvedPath() const {
  return context_.GetConflictManager().GetPathBeforePass(context_.GetPass(), OriginFolder() + path);
}

InstallerStatus OpenArchive::CalculateDiskSpaceAndInstallDuration() {
  SetWeight(signatureGiven ? AuthenticationDurationFactor * static_cast<float>(SizeOfArchiveFile(ResolvedPath()))
                           : 0.0f);
  return InstallerStatus();
}

InstallerStatus OpenArchive::ConflictCheck() {
  ArchiveChecks* checks = context_.GetRun().GetArchiveChecks();
  if (!signatureGiven || checks == nullptr || origin == OriginTarget) return InstallerStatus();
  const std::string resolved = ResolvedPath();
  if (File::IsAbsolutePath(resolved.c_str())) checkTicket_ = checks->Begin(resolved, Key());
  return InstallerStatus();
}

void OpenArchive::PushEmptyEntry() const {
  InstallerState& state = context_.Objects().state;
  state.Archives().NextArchivePriority();
  state.Archives().PushArchive(channel, nullptr);
}

OpenArchive::Opening OpenArchive::TakeCheckedArchive(const std::string& resolved) {
  Opening opening;
  ArchiveChecks* checks = context_.GetRun().GetArchiveChecks();
  const ArchiveChecks::Ticket ticket = std::exchange(checkTicket_, ArchiveChecks::NoTicket);
  if (!signatureGiven || checks == nullptr || ticket == ArchiveChecks::NoTicket) return opening;
  bool posted = false;
  opening.checked = checks->Take(ticket, resolved, [&](const ArchiveChecks::CheckProgress& progress) {
    if (!posted) PostCheckingStatusLine(resolved);
    posted = true;
    context_.GetProgress().SetProgress(CheckedShare(progress.hashed, progress.size));
  });
  if (!opening.checked) return opening;
  // The messages of a failure, worded on this thread, say what the server did wrong as the check fetched.
  if (Kestrune::Streaming::IsStreamingEnabled()) Kestrune::Streaming::NoteFetchProblem(opening.checked->fetchProblem);
  // A file that was not there may be by now: the element looks for it itself.
  if (!opening.checked->fileOpened) return Opening{};
  opening.archive = opening.checked->archive;
  opening.outcome = opening.checked->outcome;
  opening.damage = opening.checked->damage;
  opening.unlisted = true;
  // Where the file opened, a priority is taken whether or not an archive is found in it, as here.
  opening.priority = context_.Objects().state.Archives().NextArchivePriority();
  return opening;
}

OpenArchive::Opening OpenArchive::OpenHere(const std::string& resolved) const {
  Opening opening;
  HTFILE* unit = nullptr;
  if (TFileOpenDiskFile(resolved.c_str(), TFILE_DISK_SHARE_WRITE, nullptr, nullptr, &unit)) {
    opening.priority = context_.Objects().state.Archives().NextArchivePriority();
    const bool opened = TFileOpenArchiveOnIOUnit(*unit, resolved.c_str(), opening.priority, 0, &opening.archive);
    opening.outcome = opened ? 0 : TFileGetLastError();
    if (!opened && opening.outcome == 0) opening.outcome = TFILE_ERROR_NOT_ARCHIVE;
    if (!opened) opening.damage = TFileGetLastOpenDamage();
    Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the archive holds its own reference to its file");
  }
  return opening;
}

InstallerStatus OpenArchive::OpenFailure(std::int32_t outcome, const std::string& damage, const std::string& folder,
                                         const std::string& shown) const {
  if (outcome == TFILE_ERROR_FILE_NOT_FOUND) {
    return ArchiveFailure(
        FormatLocalized(Messages(context_), "{File%sNotFound} {ContactTechSupport} (OpenArchive::Execute)", shown));
  }
  if (outcome == TFILE_ERROR_DELTA_CHAIN) {
    return ArchiveFailure(FormatLocalized(Messages(context_),
                                          "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (OpenArchive::Execute)",
                                          outcome, shown, GetVolumeOfPath(folder)));
  }
  // The file list names an archive here: a file in which none is found at all is damaged past finding.
  const std::string damaged =
      DamagedArchiveText(shown, outcome == TFILE_ERROR_NOT_ARCHIVE && damage.empty() ? NoArchiveFound : damage);
  if (!damaged.empty()) return ArchiveFailure(damaged + " (OpenArchive::Execute)");
  // A streamed archive that could not be had says what its server did wrong.
  return ArchiveFailure(FormatLocalized(Messages(context_), "{Error%dOpening%s}", outcome & 0xFFFF, shown) +
                        DownloadProblemText(Messages(context_)) + " " +
                        FormatLocalized(Messages(context_), "{ContactTechSupport}") + " (OpenArchive::Execute)");
}

InstallerStatus OpenArchive::Execute() {
  InstallerStatus invalid = Validate();
  if (invalid.IsError()) return invalid;
  InstallerState& state = context_.Objects().state;
  const std::string folder = OriginFolder();
  const std::string resolved = ResolvedPath();
  const std::string shown = ToShownPath(resolved);

  Opening opening = TakeCheckedArchive(resolved);
  if (!opening.checked) opening = OpenHere(resolved);
  HTARCHIVE archive = opening.archive;
  if (opening.outcome != 0) {
    PushEmptyEntry();
    return optional ? InstallerStatus() : OpenFailure(opening.outcome, opening.damage, folder, shown);
  }

  InstallerStatus status;
  if (signatureGiven) {
    const bool authentic = opening.checked ? opening.checked->authentic : [&] {
      const SignatureCheckProgress progress(context_, resolved, SizeOfArchiveFile(resolved));
      return IsArchiveAuthentic(archive, Key());
    }();
    if (authentic) {
      signatureGiven = false;
    } else if (context_.GetRun().IsCancelRequested()) {
      // The check stopped reading: the archive is not known to be damaged, and nothing goes to the log.
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the cancel is what is reported");
      PushEmptyEntry();
      return CancelledStatus(FormatLocalized(Messages(context_), "{InstallCanceled}"));
    } else if (IsCommandLineFlagOn(CommandLineOption::WeakSignatureCheck)) {
      status = WarningStatus(NotAuthenticMessage(Messages(context_), archive, shown, keyModulus, keyExponent));
    } else {
      // Never searched unproved, not even when a nonfatal block lets the install go on.
      const std::string message = NotAuthenticMessage(Messages(context_), archive, shown, keyModulus, keyExponent);
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "refused before anything was read from it");
      PushEmptyEntry();
      return ArchiveFailure(message);
    }
  }
  // An archive checked ahead enters the search order now, at the priority it would have been opened at.
  if (opening.unlisted && !TFileListArchive(archive, opening.priority)) {
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the failed listing is what is reported");
    PushEmptyEntry();
    return ArchiveFailure(FormatLocalized(Messages(context_),
                                          "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute)",
                                          TFileGetLastError() & 0xFFFF, shown));
  }

  if (!view.empty()) {
    HTARCHIVE viewHandle = nullptr;
    if (!TFileOpenArchiveView(archive, view.c_str(), state.Archives().NextArchivePriority(), &viewHandle)) {
      status.MergeWorse(ArchiveFailure(FormatLocalized(
          Messages(context_), "{Error%dOpening%s} {ContactTechSupport} (OpenArchive::Execute/TFileOpenArchiveView)",
          TFileGetLastError() & 0xFFFF, shown)));
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the failed view open is what is reported");
      PushEmptyEntry();
      return status;
    }
    Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "the view keeps its parent open");
    archive = viewHandle;
  }
  state.Archives().PushArchive(channel, archive);
  return status;
}

// --- RequestCD --------------------------------------------------------------------------------------------

InstallerStatus RequestCD::ParseAttributes(const char* const* attributes) {
  static const NoDestructor<AttributeParser<RequestCD>> table({
      {"with_file", StoreExpandedText<&RequestCD::checkFile>},
      {"with_title", StoreExpandedText<&RequestCD::title>},
      {"name", StoreExpandedText<&RequestCD::name>},
  });
  return table->ParseAttributes(*this, attributes);
}

InstallerStatus RequestCD::Validate() {
  if (name.empty())
    return ErrorStatus(
        FormatLocalized(Messages(context_), "CD name left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
  if (title.empty() && checkFile.empty()) {
    return ErrorStatus(FormatLocalized(
        Messages(context_), "CD title and check file left unspecified. {ContactTechSupport} (RequestCD::Validate)"));
  }
  return InstallerStatus();
}

InstallerStatus RequestCD::Execute() {
  std::string root = FindFileOnDisc(title, checkFile);
  if (root.empty()) {
    const std::string beside = std::string(GetBootstrapPath()) + checkFile;
    if (File::IsFile(beside.c_str())) {
      // The disc's files lie beside the installer; the current disc stays.
      context_.SetSourcePath(GetBootstrapPath());
      return InstallerStatus();
    }
    // Unattended runs are not asked: the request goes to the message log and comes back empty.
    root = PromptForDisc(title, checkFile, name);
  }
  if (root.empty()) {
    context_.GetRun().RequestCancel();
    return CancelledStatus(FormatLocalized(Messages(context_), "{InstallCanceled}"));
  }
  context_.SetSourcePath(root);
  context_.Objects().state.Archives().SetCurrentDisc(DiscRequest{title, checkFile, name});
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
