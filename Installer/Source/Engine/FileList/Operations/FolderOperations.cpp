/*
 * Turns the attribute lists of the delete and create_folder elements into operations and passes
 * the changes they ask for to the conflict manager. ParseAttributes fills the fields through one
 * shared table per class, Validate checks the path and the combination of fields, and
 * ConflictCheck joins the path to the current scope path and registers the result for the current
 * pass. The order matters: ConflictCheck does not check the path again, so Validate must have
 * accepted it first.
 */
#include "Installer/Source/Engine/FileList/Operations/FolderOperations.h"

#include <cstdlib>

#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// The assignment of a fresh ok status: the level and message go, the code only while none is set.
void MakeOk(InstallerStatus& status) { status.Merge(InstallerStatus()); }

// Built on the first call and shared by every DeleteFile: the handlers capture nothing and receive
// the operation to fill as an argument.
const AttributeParser<DeleteFile>& DeleteFileAttributes() {
  static const NoDestructor<AttributeParser<DeleteFile>> table({
      {"path", &StoreExpandedText<&DeleteFile::path>},
      {"warning",
       [](DeleteFile& operation, const char* value) {
         operation.warning = InstallerStatus(StatusWarning, operation.Expanded(value));
         return InstallerStatus();
       }},
      {"optional",
       [](DeleteFile& operation, const char* value) {
         // The expanded text goes through atoi, so "1" gives true while the word "true" reads as 0
         // and gives false.
         operation.optional = operation.ExpandedFlag(value);
         return InstallerStatus();
       }},
      {"__use_source_path__",
       [](DeleteFile& operation, const char* value) {
         // Stores the flag alone. ConflictCheck picks the base folder, so this attribute may come
         // before or after path.
         operation.useSourcePath = operation.ExpandedFlag(value);
         return InstallerStatus();
       }},
      {"type", [](DeleteFile& operation, const char* value) { return operation.SetType(value); }},
  });
  return *table;
}

const AttributeParser<CreateFolder>& CreateFolderAttributes() {
  static const NoDestructor<AttributeParser<CreateFolder>> table({
      {"conflict",
       [](CreateFolder& operation, const char* value) { return operation.conflict.Parse(operation.Expanded(value)); }},
      {"path", &StoreExpandedText<&CreateFolder::path>},
      {"uninstall", [](CreateFolder& operation,
                       const char* value) { return operation.uninstall.SetUninstallType(operation.Expanded(value)); }},
      {"option_message",
       [](CreateFolder& operation, const char* value) {
         operation.uninstall.SetOptionMessage(operation.Expanded(value));
         return InstallerStatus();
       }},
      {"grant_everyone",
       [](CreateFolder& operation, const char* value) {
         operation.grantEveryone = operation.ExpandedFlag(value);
         return InstallerStatus();
       }},
  });
  return *table;
}

}  // namespace

// --- DeleteFile -------------------------------------------------------------------------------------------

InstallerStatus DeleteFile::ParseAttributes(const char* const* attributes) {
  return DeleteFileAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus DeleteFile::SetType(std::string_view text) {
  static const NoDestructor<StringLookupTable> types(
      {{"file", TypeFile}, {"folder", TypeFolder}, {"recursive_folder", TypeRecursiveFolder}});
  std::int32_t found = TypeFile;
  if (!types->Find(text, &found))
    return ErrorStatus(FormatLocalized("Unrecognized delete type \"%s\". (DeleteFile::SetType)", std::string(text)));
  type = static_cast<Type>(found);
  return InstallerStatus();
}

InstallerStatus DeleteFile::Validate() {
  // ValidateOperationPath lets an empty path through, which for a folder means the scope path
  // itself, so a file deletion has to refuse it here.
  if (type == TypeFile && path.empty())
    return ErrorStatus(FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
  return ValidateOperationPath(path, "DeleteFile::Validate");
}

InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
  weight_ = 1024.0f;
  requiredBytes_ = 0;
  return InstallerStatus();
}

InstallerStatus DeleteFile::ConflictCheck() {
  ConflictManager& manager = context_.GetConflictManager();
  const std::uint32_t pass = context_.GetPass();
  // No separator is added, so the scope path must end in one: "C:\Game\" and "Data/a" give
  // "C:\Game\Data/a".
  const std::string full = (useSourcePath ? context_.GetSourcePath() : context_.GetTargetPath()) + path;
  // The operation's own warning is the starting status. An ok registration leaves it standing,
  // while the manager's warning about a missing file takes its place.
  InstallerStatus result = warning;
  if (type == TypeFile) {
    if (optional && manager.GetPathStateClassAtEnd(pass, full) != KindFile) {
      MakeOk(result);
    } else {
      result.MergeWorse(manager.DeleteFile(pass, full));
    }
    return result;
  }
  if (type == TypeFolder) {
    bool empty = false;
    // Emptiness takes in the changes registered so far, not just the disk: once Data/a and Data/b
    // are registered for deletion, Data is empty. Deletions of the contents must therefore be
    // registered before that of the folder.
    result.MergeWorse(manager.IsFolderEmptyAfterPass(pass, full, &empty));
    // A failed query and a folder with contents both end in this branch with no deletion
    // registered; optional turns either into ok.
    if (result.IsError() || !empty) {
      if (optional) {
        MakeOk(result);
      } else if (!empty) {
        result.Merge(InstallerStatus(
            StatusError,
            FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                            ToShownPath(full)),
            StatusDetail(StatusCodeAccessDenied, "")));
      }
      return result;
    }
  }
  // Reached by recursive_folder, which skips the emptiness test, and by a plain folder found
  // empty.
  if (optional && manager.GetPathStateClassAtEnd(pass, full) != KindFolder) {
    MakeOk(result);
  } else {
    result.MergeWorse(manager.DeleteFolder(pass, full));
  }
  return result;
}

// --- CreateFolder -----------------------------------------------------------------------------------------

InstallerStatus CreateFolder::ParseAttributes(const char* const* attributes) {
  return CreateFolderAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus CreateFolder::Validate() {
  // A path error wins; the uninstall settings are checked only once the path has passed.
  const InstallerStatus inside = ValidateOperationPath(path, "CreateFolder::Validate");
  return inside.IsError() ? inside : uninstall.ValidateForFolder();
}

InstallerStatus CreateFolder::ConflictCheck() {
  return context_.GetConflictManager().AddFolderOrWarn(context_.GetPass(), context_.GetTargetPath() + path, uninstall,
                                                       conflict, false, grantEveryone);
}

}  // namespace Kestrune::Installer
