// Small operations through which the file list talks to the user, checks prerequisites and adjusts the
// install without touching files:
//   <flunk message="..."/>  <warn message="..."/>  <log message="..."/>   decided when the list is validated
//   <progress message="..."/>                      the progress display's status line, in the execute phase
//   <must_exist path="..." type="file|folder" warning|error="..."/>   checked in the conflict check
//   <launch_on_shutdown path="..."/>               the program started when the installer exits
//   <pad_install_size megabytes="..."/>            more required disk space
// Placed inside if blocks they turn data conditions into messages. Attribute values are expanded through
// the Symbols table (type is looked up as written); numbers are read as atoi reads them.
//
// None of them asks anything: their statuses go to the phase's status list, and the flow shows them
// through ShowFileListMessages, which never waits for a person in an unattended run.
//
// Operations are used by one thread at a time (the phase runner's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

// flunk, warn and log: a fixed message that Validate reports. Without a message attribute they report
// nothing.
class Message : public FileOperation, public ExpandsAttributes {
 public:
  explicit Message(OperationContext& context) : ExpandsAttributes(context.Objects().symbols) {}
  // The one attribute, message; any other is an error.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // Expands the text and stores it as a status of the class's level.
  virtual InstallerStatus SetMessage(std::string_view text) = 0;

  InstallerStatus Validate() override { return stored_; }
  InstallerStatus Execute() override { return InstallerStatus(); }
  // The message is the author's text for the player, shown as written.
  std::uint32_t GetLineOfStatuses() const override { return 0; }

 protected:
  InstallerStatus stored_;
};

// An error (level 3, code 109): the file list's load stops with it.
class Flunk : public Message {
 public:
  explicit Flunk(OperationContext& context) : Message(context) {}
  InstallerStatus SetMessage(std::string_view text) override;
};

// A warning: reported, and the load goes on.
class Warn : public Message {
 public:
  explicit Warn(OperationContext& context) : Message(context) {}
  InstallerStatus SetMessage(std::string_view text) override;
};

// A line of the installation log (level 1).
class Log : public Message {
 public:
  explicit Log(OperationContext& context) : Message(context) {}
  InstallerStatus SetMessage(std::string_view text) override;
};

class ProgressMessage : public FileOperation, public ExpandsAttributes {
 public:
  explicit ProgressMessage(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}
  InstallerStatus ParseAttributes(const char* const* attributes);

  InstallerStatus Validate() override { return InstallerStatus(); }
  // Posts the text as the progress display's status line.
  InstallerStatus Execute() override;

  std::string message;

 private:
  OperationContext& context_;
};

// Requires a file or folder in the target (or, while archives are open for searching, a file in them)
// before anything is written.
class MustExist : public FileOperation, public ExpandsAttributes {
 public:
  enum ItemType : std::int32_t { TypeUnset = 0, TypeFile = 1, TypeFolder = 2 };

  explicit MustExist(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}
  // path, type, warning (the failure becomes that warning), error (that error, code 109).
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "file" or "folder"; any other word is "Unrecognized item type \"%s\". {ContactTechSupport}
  // (MustExist::SetItemType)".
  InstallerStatus SetItemType(std::string_view word);

  // A path and a type are required. Without warning or error the failure is "{RequiredFile%sMissing}"
  // or "{RequiredFolder%sMissing}" (code 108) with the path in backslashes.
  InstallerStatus Validate() override;
  // On disk: target path + path must exist as the type says. With archives to search: the path (as
  // written) must open in them; a folder cannot be checked there and is an error. A miss returns the
  // failure status.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus(); }

  std::string path;
  ItemType type = TypeUnset;
  InstallerStatus failure;

 private:
  OperationContext& context_;
};

class LaunchOnShutdown : public FileOperation, public ExpandsAttributes {
 public:
  explicit LaunchOnShutdown(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}
  InstallerStatus ParseAttributes(const char* const* attributes);

  // A path inside the target path is required (ValidateOperationPath); with the `skippostlaunch` flag on
  // nothing is armed.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Arms the launch of target path + path once the files are committed; a later one replaces it.
  InstallerStatus Postflight() override;

  std::string path;  // relative to the current target path
  bool suppressed = false;

 private:
  OperationContext& context_;
};

class PadInstallSize : public FileOperation, public ExpandsAttributes {
 public:
  static constexpr std::uint32_t MostMegabytes = 4000;

  explicit PadInstallSize(OperationContext& context) : ExpandsAttributes(context.Objects().symbols) {}
  InstallerStatus ParseAttributes(const char* const* attributes);

  // 0 to 4000 megabytes; a missing attribute (-1) or more is "Amount of padding is unspecified or too
  // large. {ContactTechSupport} (PadInstallSize::Validate)".
  InstallerStatus Validate() override;
  // Adds the megabytes to the required bytes (in 64 bits: 4000 MB do not fit a signed 32-bit count);
  // weight 0.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus(); }

  std::int32_t megabytes = -1;
};

// Shows the messages of the file list's validate and disk-space phases and says whether to install.
// When a phase failed, the list is shown under "{InstallerCouldntInitialize}" with "{OK}" and the answer
// is false. Otherwise warnings are shown under "{ConflictWarning}" with "{Install}" and "{Cancel}";
// true when Install is chosen (or when there is nothing to show). In an unattended run (the `errors`
// option) nothing waits: the box goes to the message log with its preset, Install (warnings never stop
// an install), and the answer is also written to the installation log.
bool ShowFileListMessages(const InstallerStatusList& statuses, bool phaseFailed, OperationContext& context);

}  // namespace Kestrune::Installer
