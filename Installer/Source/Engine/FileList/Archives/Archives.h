// The file list's base, archive and disc elements: they set up where the source files of an install come
// from. Each takes effect in the execute phase, in file order, and its end tag undoes it (the close
// operations of the scope elements): `base` sets the base path that repack inputs on disk are resolved
// against, `archive` opens an archive and pushes it on one of the eight channels of InstallerState, where
// repack operations look for their inputs, and `disc` makes sure the disc holding a check file is there,
// which becomes the source path.
//
// Attribute values are expanded through the Symbols table before they are stored, except the archive
// origin, which is looked up as written; numbers are read as atoi reads them, flags are numbers not 0.
//
// An archive that is pushed has been opened and, when a signature is asked for, has proved that it comes
// from its maker; every archive element that takes effect pushes one entry, an empty one when its archive
// is not usable, so the end tag always pops the entry of its own element.
//
// Used by the phase runner's thread only (InstallerState's rule).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Installer/Source/Engine/FileList/ArchiveChecks/ArchiveChecks.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

// The element `base`.
class OpenBasePath : public FileOperation, public ExpandsAttributes {
 public:
  explicit OpenBasePath(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // The element's attribute: path.
  InstallerStatus ParseAttributes(const char* const* attributes);

  InstallerStatus Validate() override { return InstallerStatus(); }
  // Sets the base path of the install; an empty path is taken as it is.
  InstallerStatus Execute() override;

  std::string path;

 private:
  OperationContext& context_;
};

// The element `archive`.
// A signature check reads and hashes the archive file; writing the same bytes out as files takes
// about this much longer.
constexpr float AuthenticationDurationFactor = 0.75f;

class OpenArchive : public FileOperation, public ExpandsAttributes {
 public:
  // The folder `path` is relative to.
  enum Origin : std::int32_t {
    OriginSource = 0,     // the current source path ("disc" and "source")
    OriginTarget = 1,     // the current target path
    OriginInstaller = 2,  // BootstrapPath ("installer" and "bundle")
    OriginBundle = 3,
    OriginRoot = 4,  // none: `path` is used as it is
  };

  explicit OpenArchive(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // The element's attributes (origin, path, channel, signature, view, optional, input) in document order;
  // `input` is another name for `channel`, the later of the two wins. The worst status returns.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "disc", "source", "target", "installer", "bundle" or "root"; any other word gives "Unrecognized origin
  // \"%s\". ... (OpenArchive::SetOrigin)" (level 3, code 109) and keeps the origin.
  InstallerStatus SetOrigin(std::string_view word);
  // "modulus/exponent/text": the weak-signature key as pairs of hexadecimal digits of its little-endian
  // bytes, and the text the weak check hashes after the archive. The key and text are taken only when the
  // exponent is given (an empty key means the built-in one); a signature is asked for in any case. A key
  // with a digit that is not hexadecimal is an error (level 3, code 109) and leaves no key.
  InstallerStatus SetSignature(std::string_view text);

  // A path is needed ("Path left unspecified. ..."), and a channel from 0 to 7 ("Invalid channel %d. ...").
  InstallerStatus Validate() override;
  // An archive whose signature is checked weighs what reading it does: the check reads the whole file
  // (its size times AuthenticationDurationFactor); other archives weigh nothing.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  // Begins the signature check of the archive ahead of its use (the run's ArchiveChecks), now that
  // where it lies at the start of its pass is known, so that it runs beside the rest of the install's
  // preparation and beside the checks of the other archives. Not for an archive of the target folder
  // (the install itself may write it) nor a path that is not absolute (a disc not found yet): those
  // Execute checks. A streamed archive is fetched by its check as it hashes it, so that the download
  // runs beside the preparation too; what a server sent wrong comes with the checked archive. Always ok.
  InstallerStatus ConflictCheck() override;
  // Opens the archive (origin folder + path, where the conflict manager says it lives at the start of the
  // pass), checks its signature when one is asked for, opens the view when one is given, and pushes the
  // result on the channel at a new priority. Every failure pushes an empty entry instead and closes what
  // was opened:
  //   - the archive does not open: "{File%sNotFound}", "{MediaError%dReading%sonDisk%s}" or
  //     "{Error%dOpening%s}" (code 108); nothing at all when optional;
  //   - neither signature checks out: "{File%sIsCorrupt} {TryDownloadingAgain}" (code 108), and what
  //     its server did wrong when one sent it; why it failed (WhyNotAuthentic, which names what the
  //     author must do) goes to the errors log. With the `weaksignaturecheck` option it is a warning and
  //     the archive is pushed unproved;
  //   - the view does not open: "{Error%dOpening%s}" (code 108).
  // A proved archive is not checked again by later runs of the operation. While the signature is
  // checked (or its check begun by ConflictCheck is waited for) the status line says so
  // ("{CheckingSignatureOf%s}" with the archive's file name), the bytes hashed move the operation's
  // share of the progress, and a cancel (or a stop request of the system, which it turns into a cancel)
  // stops the check. An archive checked ahead is the one that check opened and read: it enters the
  // search order only once it is pushed.
  InstallerStatus Execute() override;

  std::string path;
  std::string view;  // a folder inside the archive; empty: the whole archive
  Origin origin = OriginSource;
  std::int32_t channel = 0;
  bool signatureGiven = false;
  bool optional = false;
  std::vector<std::uint8_t> keyModulus;
  std::vector<std::uint8_t> keyExponent;
  std::string extraText;

 private:
  std::string OriginFolder() const;
  // Where the archive lives at the start of the pass.
  std::string ResolvedPath() const;
  WeakSignatureKey Key() const { return {keyModulus, keyExponent, extraText}; }
  // The archive as Execute opens it: from the check begun ahead, else opened here.
  struct Opening;
  Opening TakeCheckedArchive(const std::string& resolved);
  Opening OpenHere(const std::string& resolved) const;
  // The failure of an archive that did not open (outcome not 0), after its empty entry was pushed.
  InstallerStatus OpenFailure(std::int32_t outcome, const std::string& damage, const std::string& folder,
                              const std::string& shown) const;
  // Pushes an empty entry at a new priority, so that it is the one the end tag pops.
  void PushEmptyEntry() const;

  OperationContext& context_;
  ArchiveChecks::Ticket checkTicket_ = ArchiveChecks::NoTicket;
};

// The element `disc`.
class RequestCD : public FileOperation, public ExpandsAttributes {
 public:
  explicit RequestCD(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // The element's attributes: with_file, with_title, name.
  InstallerStatus ParseAttributes(const char* const* attributes);

  // A name is needed ("CD name left unspecified. ..."), and a title or a check file ("CD title and check
  // file left unspecified. ...").
  InstallerStatus Validate() override;
  // The root of the drive whose volume has the title and holds the check file becomes the source path and
  // the disc the current disc. Else, when the check file lies beside the installer (BootstrapPath), that
  // folder becomes the source path and the current disc stays. Else the user is asked for the disc
  // (PromptForDisc); an unattended run (the `errors` option) is never asked: the request goes to the
  // message log. A request nobody satisfies cancels the install: cancel is requested of the run and the
  // status is cancelled ("{InstallCanceled}").
  InstallerStatus Execute() override;

  std::string checkFile;  // relative to the root of the disc
  std::string title;      // the volume label
  std::string name;       // shown to the user

 private:
  OperationContext& context_;
};

}  // namespace Kestrune::Installer
