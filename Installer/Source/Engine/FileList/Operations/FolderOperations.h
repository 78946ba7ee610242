// The file list's delete and create_folder elements. Neither touches the disk in the execute phase: both
// register their intent with the conflict manager in the conflict check. The folder is then made with
// the other placeholders before the install thread starts, and the deletion happens in the commit, so
// both are undone with the rest of a run that fails.
//
// Attribute values are expanded through the Symbols table before they are used, except the delete
// type, which is looked up as written; numbers are read as atoi reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/Commit/Policies.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

// Deletes a file, an empty folder, or a folder with everything in it.
class DeleteFile : public FileOperation, public ExpandsAttributes {
 public:
  enum Type : std::int32_t { TypeFile = 0, TypeFolder = 1, TypeRecursiveFolder = 2 };

  explicit DeleteFile(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // The element's attributes (path, warning, optional, __use_source_path__, type) in document order;
  // an unknown name is an error. The worst status returns.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "file", "folder" or "recursive_folder"; anything else gives "Unrecognized delete type \"%s\".
  // (DeleteFile::SetType)" (level 3, code 109) and keeps the type.
  InstallerStatus SetType(std::string_view text);

  // A file needs a path ("Path not specified. ... (DeleteFile::Validate)"); a folder may be the current
  // path itself. The path must stay inside the scope path (ValidateOperationPath).
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  // Registers the deletion for the pass. A missing object is a warning, or nothing at all when the
  // operation is optional (its warning text is then dropped too); a folder of type "folder" that is not
  // empty at the end of the pass is an error (code 103) unless optional.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus(); }

  std::string path;
  // Reported with the registration (attribute warning: a level-2 status with that text).
  InstallerStatus warning;
  bool optional = false;
  bool useSourcePath = false;  // the path is below the current source path, not the target path
  Type type = TypeFile;

 private:
  OperationContext& context_;
};

// Makes a folder.
class CreateFolder : public FileOperation, public ExpandsAttributes {
 public:
  explicit CreateFolder(OperationContext& context) : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // The element's attributes (conflict, path, uninstall, option_message, grant_everyone).
  InstallerStatus ParseAttributes(const char* const* attributes);

  // The path must stay inside the target path (ValidateOperationPath); a folder may carry an option
  // message only with the recursive uninstall type.
  InstallerStatus Validate() override;
  // Registers the folder (required, not optional) for the pass.
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return InstallerStatus(); }

  ConflictResolution conflict;  // default: warn
  std::string path;
  UninstallInfo uninstall;
  // The folder is made with the shared full-access rights; the last folder registration along a path
  // decides the flag of the folders above it.
  bool grantEveryone = true;

 private:
  OperationContext& context_;
};

}  // namespace Kestrune::Installer
