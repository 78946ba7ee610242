/*
 * Opens, checks and enumerates archives, turning the archive store's success or failure answers
 * into InstallerStatus values. An open is refused while its object already holds a handle, so a
 * held handle is not overwritten and lost. OpenEx alone goes on to check signatures:
 * IsAuthenticOrFetchedAgain gives the verdict, WhyNotAuthentic words a refusal, and the object
 * takes the handle only after that. An enumerator keeps its archive's handle just to name it in
 * messages and does not close it.
 */
#include "Installer/Source/Engine/Sources/SourceArchives.h"

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/Packages/storage/StreamingStorage.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// The method stands behind the localized text, out of reach of a translation's own arguments.
std::string WithMethod(const std::string& text, const char* method) { return text + " (" + method + ")"; }

// `method` is the caller's choice and not always its own name: OpenEx and OpenOnFileOf pass
// "VDAArchive::Open", so the three report a held archive in the same words.
InstallerStatus AlreadyOpen(std::string_view wanted, const std::string& held, const char* method) {
  return ErrorStatus(WithMethod(
      FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport}", ToShownPath(wanted), ToShownPath(held)),
      method));
}

// Shared by OpenFailure and OpenView. The view calls it directly, so a failed view is not asked
// about damage.
std::string OpenFailureText(std::int32_t error, const std::string& path) {
  return WithMethod(FormatLocalized("{Error%dOpening%s} {ContactTechSupport}", error, path), "VDAArchive::Open");
}

// Takes the error number from the caller, who may have made other store calls since the failure. A
// damage text replaces the numbered message altogether. The code is the same in both cases, so
// only the detail text tells a damaged archive from one that could not be opened for another
// reason.
InstallerStatus OpenFailure(std::int32_t error, const std::string& path) {
  const std::string damaged = DamagedArchiveText(path, TFileGetLastOpenDamage());
  if (!damaged.empty()) {
    return ErrorStatusWithDetail(WithMethod(damaged, "VDAArchive::Open"),
                                 StatusDetail(StatusCodeFileNotOpened, DamagedArchiveDetail));
  }
  return ErrorStatusWithDetail(OpenFailureText(error, path), StatusDetail(StatusCodeFileNotOpened, ""));
}

// The callers' rule: the strong signature, and whenever it does not pass, the weak one.
bool IsAuthentic(HTARCHIVE archive) {
  // The weak check runs only when the strong one fails, so one passing signature is enough.
  return TFileAuthenticateArchiveCrypto(archive, nullptr) ||
         TFileAuthenticateArchiveEx(archive, nullptr, nullptr, 0, nullptr, 0, nullptr);
}

}  // namespace

// A destructor has no status to return. Call Close directly where a failed close must be noticed.
VDAArchive::~VDAArchive() { IgnoreStatus(Close(), "the archive was only read"); }

std::string VDAArchive::GetName() const { return ArchiveDisplayName(handle_); }

// Checks no signature: an unsigned or changed archive opens here with an OK status. Use OpenEx for
// archives that must prove their origin.
InstallerStatus VDAArchive::Open(std::string_view path, std::int32_t priority, std::uint32_t flags) {
  if (IsOpen()) return AlreadyOpen(path, GetName(), "VDAArchive::Open");
  const std::string name = ToBackslashes(path);
  if (TFileOpenArchive(name.c_str(), priority, flags | TFILE_OPEN_SHARE_WRITE, &handle_)) return InstallerStatus();
  // The store was given the address of handle_ itself, and IsOpen goes by null alone, so a failed
  // open must not leave anything in it.
  handle_ = nullptr;
  return OpenFailure(TFileGetLastError(), name);
}

InstallerStatus VDAArchive::OpenEx(std::string_view path, std::int32_t priority, std::uint32_t flags) {
  if (IsOpen()) return AlreadyOpen(path, GetName(), "VDAArchive::Open");
  const std::string name = ToBackslashes(path);
  HTFILE* unit = nullptr;
  // The archive stays in a local until the verdict, so a failed or refused open leaves the object
  // closed.
  HTARCHIVE archive = nullptr;
  // The archive is opened on the file already held open, not by path a second time. The second
  // call is skipped when the first fails.
  const bool opened = TFileOpenDiskFile(name.c_str(), 0, nullptr, nullptr, &unit) &&
                      TFileOpenArchiveOnIOUnit(*unit, name.c_str(), priority, flags, &archive);
  // Read before the file is closed, because that close is a store call too and could replace the
  // error.
  const std::int32_t openError = TFileGetLastError();
  Kestrune::Debug::IgnoreFailure(
      TFileCloseFile(unit), "the archive holds its own reference to its file");  // the archive holds its own reference
  if (!opened) return OpenFailure(openError, name);
  if (IsAuthenticOrFetchedAgain(archive, IsAuthentic)) {
    handle_ = archive;
    return InstallerStatus();
  }
  // Worded while the archive is still open, since WhyNotAuthentic questions its signature; the
  // close further down has to come after it.
  const std::string why = WithMethod(WhyNotAuthentic(archive, name), "VDAArchive::OpenEx");
  // The option admits every kind of failed check alike: no signature, changed contents or an
  // unknown key. Callers see the difference from a passed check only in the warning level.
  if (IsCommandLineFlagOn(CommandLineOption::WeakSignatureCheck)) {
    handle_ = archive;
    return WarningStatus(why);
  }
  Kestrune::Debug::IgnoreFailure(TFileCloseArchive(archive), "refused before anything was read from it");
  return ErrorStatusWithDetail(why, StatusDetail(StatusCodeFileNotOpened, NotAuthenticDetail));
}

InstallerStatus VDAArchive::OpenView(HTARCHIVE parent, std::int32_t priority) {
  // A view has no path of its own, so messages name it after its parent.
  const std::string name = ArchiveDisplayName(parent);
  if (IsOpen()) return AlreadyOpen(name, GetName(), "VDAArchive::OpenView");
  if (TFileOpenArchiveView(parent, "", priority, &handle_)) return InstallerStatus();
  handle_ = nullptr;
  return ErrorStatusWithDetail(OpenFailureText(TFileGetLastError(), name), StatusDetail(StatusCodeFileNotOpened, ""));
}

// Takes the file from `checked` instead of looking up `path`, so the bytes are those of the
// checked archive even if the path names another file by now. `path` only serves as the new
// archive's name and in messages.
InstallerStatus VDAArchive::OpenOnFileOf(HTARCHIVE checked, std::string_view path, std::int32_t priority,
                                         std::uint32_t flags) {
  if (IsOpen()) return AlreadyOpen(path, GetName(), "VDAArchive::Open");
  const std::string name = ToBackslashes(path);
  HTFILE* unit = nullptr;
  const bool opened =
      TFileGetArchiveIOUnit(checked, &unit) && TFileOpenArchiveOnIOUnit(*unit, name.c_str(), priority, flags, &handle_);
  const std::int32_t openError = TFileGetLastError();
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the archive holds its own reference to its file");
  if (opened) return InstallerStatus();
  handle_ = nullptr;
  return OpenFailure(openError, name);
}

// Runs the check at most twice. For a local archive the mark returns false, so one failed check
// settles it. For a streamed one, a failed check followed by a passing one after the mark gives
// true. `isAuthentic` must therefore bear being called again on the same handle.
bool IsAuthenticOrFetchedAgain(HTARCHIVE archive, const std::function<bool(HTARCHIVE)>& isAuthentic) {
  if (isAuthentic(archive)) return true;
  // Streamed bytes that fail are fetched again at once, so a server that erred once does not fail the
  // install; bytes that fail again are not kept either.
  if (TFileMarkArchiveRemote(archive) && isAuthentic(archive)) {
    Streaming::NoteFetchProblem("");  // the bytes fetched again are the archive's
    return true;
  }
  Kestrune::Debug::IgnoreFailure(TFileMarkArchiveRemote(archive),
                                 "bytes the streaming storage does not hold have nothing to mark");
  return false;
}

std::string DamagedArchiveText(const std::string& shown, std::string_view damage) {
  // The empty result sends OpenFailure back to its numbered message, also when damage was found
  // but a server is to blame.
  if (damage.empty() || (Streaming::IsStreamingEnabled() && !Streaming::GetFetchProblem().empty())) return {};
  // Plain text, as WhyNotAuthentic's: the installer data archive is opened before any message table.
  return FormatString("The archive %s is damaged: %s. Please download the installer again.", shown,
                      std::string(damage));
}

std::string WhyNotAuthentic(HTARCHIVE archive, const std::string& shown, const std::vector<std::uint8_t>& weakModulus,
                            const std::vector<std::uint8_t>& weakExponent) {
  // Streamed bytes that failed the check (TFileMarkArchiveRemote noted the server that sent them), taken
  // before the checks below fetch them again.
  const std::string problem = Streaming::IsStreamingEnabled() ? Streaming::GetFetchProblem() : "";
  // Plain texts: the installer data archive is checked before any message table is loaded.
  std::string why;
  // Asked first, because an unsigned archive matches no key either and would otherwise be reported
  // as signed with an unaccepted one.
  if (!TFileArchiveCarriesSignature(archive)) {
    why = FormatString("The archive %s is not signed: it must be signed (vdatool sign) before it is shipped.", shown);
  } else if (TFileArchiveSignedWithKeys(archive, weakModulus.data(), static_cast<std::uint32_t>(weakModulus.size()),
                                        weakExponent.data(), static_cast<std::uint32_t>(weakExponent.size()))) {
    why = FormatString(
        "The file %s is damaged: it was changed after it was signed. Please download the installer again.", shown);
  } else {
    why = FormatString(
        "The archive %s is signed with a key this installer does not accept: it must be signed with the keys this "
        "installer was built with (vdatool sign).",
        shown);
  }
  // With a problem noted, the text gets a second sentence, such as "... Please download the
  // installer again. The download failed: <problem>."
  if (problem.empty()) return why;
  // What the checks fetched again is not kept either.
  Kestrune::Debug::IgnoreFailure(TFileMarkArchiveRemote(archive),
                                 "bytes the streaming storage does not hold have nothing to mark");
  return why + " The download failed: " + problem + ".";
}

// Closing a closed object is OK and does nothing. The message is built before handle_ is cleared,
// because GetName reads it; clearing it after a failure too keeps the destructor from closing the
// same handle twice.
InstallerStatus VDAArchive::Close() {
  InstallerStatus status;
  if (IsOpen() && !TFileCloseArchive(handle_)) {
    status = ErrorStatusWithDetail(WithMethod(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                              TFileGetLastError(), ToShownPath(GetName())),
                                              "VDAArchive::Close/TFileCloseArchive"),
                                   StatusDetail(StatusCodeFileNotOpened, ""));
  }
  handle_ = nullptr;
  return status;
}

VDAEnumerator::~VDAEnumerator() { IgnoreStatus(Close(), "an enumerator holds nothing to lose"); }

InstallerStatus VDAEnumerator::Open(HTARCHIVE archive, std::string_view mask, std::uint32_t flags) {
  if (enumerator_ != nullptr) {
    return AlreadyOpen(ArchiveDisplayName(archive), ArchiveDisplayName(archive_), "VDAEnumerator::Open");
  }
  // A string_view need not end in a null character, which the store's C string argument requires.
  const std::string folder(mask);
  if (!TFileOpenArchiveEnumerator(archive, folder.c_str(), flags, &enumerator_)) {
    enumerator_ = nullptr;
    return ErrorStatus(
        WithMethod(FormatLocalized("{ErrorReading%s} {ContactTechSupport}", ToShownPath(ArchiveDisplayName(archive))),
                   "VDAEnumerator::Open"));
  }
  // Set only on success, so a later "already opened" message names the archive really being
  // enumerated.
  archive_ = archive;
  return InstallerStatus();
}

// Callers loop until an OK status comes with an empty name. The status has to be tested first,
// because an error leaves the name empty as well.
InstallerStatus VDAEnumerator::Enumerate(std::string& name, bool& deleted) {
  char buffer[TFILE_MAX_PATH];
  // A closed enumerator is at its end.
  const std::int32_t result = TFileEnumeratorNext(enumerator_, buffer, sizeof buffer);
  name.clear();
  deleted = result == TFILE_ENUM_DELETED;
  switch (result) {
    case TFILE_ENUM_END: return InstallerStatus();
    case TFILE_ENUM_FILE:
    case TFILE_ENUM_DELETED: name = buffer; return InstallerStatus();
    default:
      return ErrorStatus(WithMethod(
          FormatLocalized("{Error%dReading%s} {ContactTechSupport}", result, ToShownPath(ArchiveDisplayName(archive_))),
          "VDAEnumerator::Enumerate"));
  }
}

// Leaves the archive itself open. The object can start another enumeration afterwards.
InstallerStatus VDAEnumerator::Close() {
  if (enumerator_ != nullptr)
    Kestrune::Debug::IgnoreFailure(TFileCloseArchiveEnumerator(enumerator_), "an enumerator holds nothing to lose");
  enumerator_ = nullptr;
  archive_ = nullptr;
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
