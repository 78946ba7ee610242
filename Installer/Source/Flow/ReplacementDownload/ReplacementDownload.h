// The download of a replacement installer: a background check asks the maker's replacement service
// whether a newer installer exists for this product, build, platform and locale; when one does, it
// downloads a signed archive, unpacks the new installer by the archive's prepatch.lst and stores it
// where the local check at start-up (TryLocalReplacement) finds it, then asks the UI thread to hand over.
//
// The service and the download are untrusted: a replacement address is taken only from a 200 reply;
// the archive must pass the installer data's signature check before anything is unpacked (a
// `weaksignaturecheck` run included), names are unpacked only inside the archive's folder, and
// execute lines are never run. The signed archive is stored beside the installer, so a later run can
// check the stored replacement again before launching it (VerifyStoredReplacement).
//
// Everything the check does goes to "InstallerReplacement.log" in the replacement folder.
//
// Thread safety: StartReplacementCheck and CancelReplacementCheck are called by start-up and shutdown
// on the UI thread; the check and its two query threads are joined before their state goes. The other
// functions may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class Conditions;
class InstallerProductData;
class ProgressDisplaySlot;
class SymbolTable;

inline constexpr char ReplacementArchiveName[] = "replacement-installer.vda";
inline constexpr char ReplacementInstallerName[] = "Installer.exe";
inline constexpr std::uint32_t ReplacementQueryWaitMilliseconds = 6000;
inline constexpr std::uint32_t ReplacementDownloadWaitMilliseconds = 60000;

// What the check reads and sets: the conditions it tells its progress by, the product values (the
// service's addresses) and definitions (the product and locale codes), the process platform the
// download's temporary folder is made through, and the display its progress goes to. Each outlives the
// check.
struct ReplacementObjects {
  Conditions& conditions;
  const InstallerProductData& productData;
  const SymbolTable& productDefs;
  Process::ProcessPlatform& processes;
  const ProgressDisplaySlot& progress;
};

// What start-up lends the check. Every hook may be empty.
struct ReplacementHooks {
  // Run when the service offers no replacement; false ends the check as a failure to connect.
  std::function<bool()> initStreaming;
  // Asks the front end for a page (InstallerPage.xml, InstallerReplaced.xml, InstallerCheckingError.xml).
  std::function<void(std::string_view page)> requestPage;
  // Posts the hand-over to the UI thread (which runs TryLocalReplacement, then quits, else shows the
  // error page); false while there is no window to take it, and the check tries again.
  std::function<bool()> postReady;
};

// The product code replacements are stored under: {ProductCode}, else {ProductTypeCode} of the product
// definitions; empty without.
std::string GetReplacementProductCode(const SymbolTable& productDefs);
// <common application data>\Kestrune Entertainment\InstallerReplacements, then `first` and `second`
// when given; empty when the application data folder is not known.
std::string GetReplacementFolder(std::string_view first = {}, std::string_view second = {});

// What a service reply answers: the address after the first "URL:" of a 200 reply (cut at CR or LF,
// blanks around it dropped; empty without "URL:"), empty for a 404 (no replacement); no answer for any
// other outcome.
std::optional<std::string> ReplacementAddressFromReply(int statusCode, std::string_view body);

// True when a prepatch name stays inside the archive's folder: relative, no drive, no empty, "." or
// ".." part, no control characters.
bool IsNameInsideFolder(std::string_view name);

// Result codes of ProcessPrepatchArchive.
enum class PrepatchCode : std::int32_t {
  Success = 1,
  OpenFailed = 3,
  NotAuthentic = 4,
  ListNotLoaded = 5,
  ExtractFailed = 8,
  DeleteFailed = 9,
};
struct PrepatchResult {
  PrepatchCode code;
  std::string detail;  // the archive or file path of the failure
};

// Opens the downloaded archive, checks its signature, then performs the "extract" and "delete" lines of
// its prepatch.lst (each ended by CR LF; "execute" lines are never run) in the archive's folder. Stops
// at the first failure: a name outside the folder, a file that cannot be loaded or written.
PrepatchResult ProcessPrepatchArchive(const std::string& archivePath);

// True when the stored replacement at `installerPath` is still what its signed archive beside it holds:
// the archive passes the signature check and every file its prepatch.lst extracts, the installer
// included, has the archive's bytes.
bool VerifyStoredReplacement(const std::string& installerPath);

enum class ReplacementOutcome : std::int32_t {
  Done = 0,                // no replacement, or one stored and handed over
  NoAnswer = 1,            // the service did not answer, streaming did not start, or the download failed
  FailedAfterDownload = 2  // unpacking or storing failed
};
// The whole check on the calling thread (StartReplacementCheck runs it on a thread of its own).
ReplacementOutcome DownloadReplacementInstaller(const ReplacementObjects& objects, const ReplacementHooks& hooks);

// Start-up, after CheckLocalReplacementAtStartup found nothing: starts the check on a thread of its
// own, when the product data names a replacement service. Runs once per process.
void StartReplacementCheck(const ReplacementObjects& objects, ReplacementHooks hooks);
// Shutdown (and a window that closes): cancels the check's requests and waits and joins its thread.
void CancelReplacementCheck();
bool IsReplacementCancelled();

}  // namespace Kestrune::Installer
