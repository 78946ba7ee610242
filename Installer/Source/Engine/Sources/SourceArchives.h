// The installer's owners of archive-store handles: VDAArchive holds one open archive, VDAEnumerator one
// enumeration of an archive's names. Both close what they hold when they go and turn failures into
// InstallerStatus values with localized messages.
//
// Archives that supply installer data are opened with VDAArchive::OpenEx, which admits only an archive
// that proves it comes from its maker (its strong or its weak signature checks out); with the
// `weaksignaturecheck` option a failed check is a warning and the archive stays open.
//
// Thread safety: an object is used by one thread at a time; the archive store serializes its handles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

// The detail text of an archive refused because it is not authentic.
constexpr const char* NotAuthenticDetail = "not authentic";
// The detail text of an archive whose file is damaged (its header, its tables, its length).
constexpr const char* DamagedArchiveDetail = "damaged";

// What a failed archive open found damaged, naming the file as `shown`: "The archive %s is damaged:
// <damage>. ..." for the open's `damage` (TFileGetLastOpenDamage, read right after the failed open);
// empty when there is none, or when a server sent the bytes wrong (Streaming::GetFetchProblem: the
// server is then the cause, and its message says so).
std::string DamagedArchiveText(const std::string& shown, std::string_view damage);

// `isAuthentic` of the archive; a streamed archive that fails is marked missing and checked once more as
// fetched again, and marked missing again when it still fails (the server that sent it is then the
// thread's fetch problem, Streaming::GetFetchProblem; a check that passes the second time leaves none).
bool IsAuthenticOrFetchedAgain(HTARCHIVE archive, const std::function<bool(HTARCHIVE)>& isAuthentic);

// Why an open archive failed its signature checks, naming it as `shown`: "The archive %s is not
// signed: ..." when it carries no signature at all (TFileArchiveCarriesSignature); "The file %s is
// damaged: it was changed after it was signed. ..." when a signature was made with the keys checked
// (TFileArchiveSignedWithKeys: the built-in strong key, and the weak key given, none for the built-in
// one); else "The archive %s is signed with a key this installer does not accept. ...". Streamed bytes
// that failed add " The download failed: <the server that sent them and for which file>."
std::string WhyNotAuthentic(HTARCHIVE archive, const std::string& shown,
                            const std::vector<std::uint8_t>& weakModulus = {},
                            const std::vector<std::uint8_t>& weakExponent = {});

class VDAArchive {
 public:
  VDAArchive() = default;
  // Close, its status dropped.
  ~VDAArchive();
  VDAArchive(const VDAArchive&) = delete;
  VDAArchive& operator=(const VDAArchive&) = delete;

  // The open archive, or null.
  HTARCHIVE GetHandle() const { return handle_; }
  bool IsOpen() const { return handle_ != nullptr; }
  // The archive's path for messages ("<any>" while closed).
  std::string GetName() const;

  // Opens the archive at `path` (TFileOpenArchive with the flags and TFILE_OPEN_SHARE_WRITE). Fails with
  // "{File%sAlreadyOpenedAs%s}" (code 109) while an archive is held, "{Error%dOpening%s}" (code 108, the
  // store's last error) when it cannot be opened.
  InstallerStatus Open(std::string_view path, std::int32_t priority, std::uint32_t flags);
  // Opens the archive in the disk file at `path` through a unit of that file, then checks that it is
  // authentic: the strong signature, else the weak one, with the built-in keys. An archive that fails
  // the check is closed again with WhyNotAuthentic's text (code 108, detail NotAuthenticDetail), unless
  // the `weaksignaturecheck` option is given: then it stays open and the same text is a warning.
  // Other failures as Open.
  InstallerStatus OpenEx(std::string_view path, std::int32_t priority, std::uint32_t flags);
  // Opens a view of the whole of the open archive `parent` (TFileOpenArchiveView): it reads the parent's
  // files, which are neither looked for nor checked again, and closes on its own; the parent stays open
  // until both are closed. A view of an archive opened TFILE_OPEN_UNLISTED is reached only through its
  // handle. Fails as Open does.
  InstallerStatus OpenView(HTARCHIVE parent, std::int32_t priority);
  // Opens the archive in the open file that the open archive `checked` reads, named `path`, as Open
  // would find it there; it is not checked again: what it reads is what `checked` was admitted for
  // (REQUIRES: `checked` came from OpenEx). Fails as Open does.
  InstallerStatus OpenOnFileOf(HTARCHIVE checked, std::string_view path, std::int32_t priority, std::uint32_t flags);
  // Closes the archive; the handle is null afterwards in every case. "{Error%dClosing%s}" (code 108).
  InstallerStatus Close();

 private:
  HTARCHIVE handle_ = nullptr;
};

class VDAEnumerator {
 public:
  VDAEnumerator() = default;
  // Close.
  ~VDAEnumerator();
  VDAEnumerator(const VDAEnumerator&) = delete;
  VDAEnumerator& operator=(const VDAEnumerator&) = delete;

  // Starts enumerating the names of `archive` below the folder `mask` (TFileOpenArchiveEnumerator).
  // Fails with "{File%sAlreadyOpenedAs%s}" while an enumeration is held, "{ErrorReading%s}" when it
  // cannot start.
  InstallerStatus Open(HTARCHIVE archive, std::string_view mask, std::uint32_t flags);
  // The next name, relative to the mask, in `name`; empty at the end. `deleted` tells a delete marker.
  // Any other answer of the store than a file, a marker or the end is "{Error%dReading%s}".
  InstallerStatus Enumerate(std::string& name, bool& deleted);
  // Ends the enumeration; always OK.
  InstallerStatus Close();

 private:
  HTENUMERATOR enumerator_ = nullptr;
  HTARCHIVE archive_ = nullptr;
};

}  // namespace Kestrune::Installer
