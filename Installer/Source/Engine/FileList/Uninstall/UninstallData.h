// The uninstall description ("Uninstall.xml"): what an uninstaller must remove. It lists every file and
// folder the installation created, each with its uninstall policy, the records other operations added
// (registry values, Add/Remove Programs entry, file associations, firewall exceptions, Games Explorer
// entries) and a copy of the localized message texts. CreateUninstallData writes a new description;
// UpdateUninstallData merges a run's new files and folders into an existing one (or writes a new one
// when there is none yet) and drops the entries of what the run deletes.
//
// The description is a file like any other: registered in the conflict check, written in the execute
// phase under its temporary path, moved into place by the commit. An update that gives up withdraws its
// file, so the commit leaves the existing description as it was. Operations that change the machine in
// postflight, after the commit (registry values, associations, firewall, game library), add their records
// only once the change was made: AddLateUninstallRecords then adds them to the committed description.
//
// Format (lines end with "\r\n"; UTF-8): the XML declaration, <uninstall product="...">, a
// <localization> block with every message text, the file records, the folder records, the uninstall
// records, </uninstall>. Every text placed in it is XML-escaped.
//
// Operations are used by one thread at a time (the phase runner's).
#pragma once

#include <cstdint>
#include <string>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperationList.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"

namespace Kestrune::Installer {

// The record lines of files and then folders, in key order, each with its owner's type attributes;
// owners of type skip are left out. A file whose path holds ".lnk" is marked optional unless its
// attributes say otherwise.
InstallerStatus WriteUninstallRecords(LineWriter& writer, const NetChangeSummary::Owned& files,
                                      const NetChangeSummary::Owned& folders);

// What both operations share: the description's path, its size and weight, and its registration.
class UninstallDataOperation : public FileOperation, public ExpandsAttributes {
 public:
  // The one attribute, path (expanded through the Symbols table); any other is an error.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // 65536 bytes, weight 262144.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  // Adds the records that came after this description was written to its committed file (written beside
  // it and renamed), leaving out those it already lists. Never fails the install: a failure is a warning.
  InstallerStatus AddLateRecords() const;

  std::string path;  // relative to the current target path

 protected:
  explicit UninstallDataOperation(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}
  // An empty path: "Path not specified. {ContactTechSupport} (`method`)"; a path that leads outside the
  // target path: ValidateOperationPath's error.
  InstallerStatus ValidatePath(const char* method) const;
  // Registers the description (target path + path) with the defer policy, replacing what is there.
  InstallerStatus RegisterDescription();
  // Remembers where the description goes and how many of the records it holds.
  void NoteWritten(std::size_t recordsWritten);
  // Writes a new description into its placeholder: every registered new or changed file and folder. The
  // worst status of the writes returns; a write error does not stop the later writes.
  InstallerStatus WriteNewDescription();

  OperationContext& context_;
  std::string writtenPath_;  // the committed path; empty until the description was written
  std::size_t recordsWritten_ = 0;
};

// AddLateRecords of every description the list wrote in this run; the install calls it after postflight.
InstallerStatus AddLateUninstallRecords(const FileOperationList& list);

class CreateUninstallData : public UninstallDataOperation {
 public:
  explicit CreateUninstallData(OperationContext& context) : UninstallDataOperation(context) {}

  InstallerStatus Validate() override { return ValidatePath("CreateUninstallData::Validate"); }
  InstallerStatus ConflictCheck() override { return RegisterDescription(); }
  InstallerStatus Execute() override { return WriteNewDescription(); }
};

class UpdateUninstallData : public UninstallDataOperation {
 public:
  explicit UpdateUninstallData(OperationContext& context) : UninstallDataOperation(context) {}

  InstallerStatus Validate() override { return ValidatePath("UpdateUninstallData::Validate"); }
  // Registers the description; without a target path the operation skips.
  InstallerStatus ConflictCheck() override;
  // Rewrites the existing description with the run's changes. Never fails the installation: every
  // failure is a warning, and the existing description then stays as it was. Without a description at
  // the start of the pass it writes a new one as CreateUninstallData does.
  InstallerStatus Execute() override;

  bool skip = false;      // no target path
  bool writeNew = false;  // no description to update
};

// Copies an existing description element by element into its writer's buffer: entries of files and
// folders the run deletes are dropped, the run's new files and folders are added at the end of the root
// element, and the root's attributes become the product name it is handed. Lines end with "\r\n" as in a
// written description, so the late records find the ones it lists.
class UninstallXMLUpdater : public XMLParser, public LineWriter {
 public:
  // Takes the run's net changes (every registered change counts).
  UninstallXMLUpdater(const ConflictManager& manager, std::string productName);

 protected:
  InstallerStatus BeginParse() override;
  InstallerStatus StartElement(const char* name, const char* const* attributes) override;
  InstallerStatus CharacterData(const char* text, int length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndParse() override { return InstallerStatus(); }

 private:
  bool InsideDroppedElement() const { return skipDepth_ >= 0 && depth_ >= skipDepth_; }
  // Ends a start tag still open with `text`.
  InstallerStatus ClosePendingStartTag(const char* text);

  bool pendingStartTag_ = false;
  std::int32_t skipDepth_ = -1;  // depth at which a dropped element began; -1 while none is
  std::int32_t depth_ = 0;
  NetChangeSummary changes_;
  std::string productName_;
};

}  // namespace Kestrune::Installer
