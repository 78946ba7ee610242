// The file list's register_file_association element: files of one extension open with an installed
// program. Below the classes root it writes the extension's file type, the type's open command and icon,
// and the program's own open command under "Applications\".
//
// The keys are written in postflight, after the files are committed, so a failed, cancelled or
// non-destructive run leaves no association. The uninstall record that removes the association is added
// once anything of it was written. Registry failures never fail the install: they are a warning.
//
// Operations are used by one thread at a time (the phase runner's).
#pragma once

#include <string>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

class RegisterFileAssociation : public FileOperation, public ExpandsAttributes {
 public:
  explicit RegisterFileAssociation(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // extension, file_type, executable, icon_index; all expanded through Symbols.
  InstallerStatus ParseAttributes(const char* const* attributes);

  // The extension and the file type must each be one key name, and the executable must name a file.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  InstallerStatus Postflight() override;
  bool ChangesRegistryInPostflight() const override { return true; }

  // <remove_file_association extension="..." file_type="..." executable="..." /> with the program's file
  // name, the texts escaped for XML.
  std::string UninstallRecord() const;

  std::string extension;   // the key below the classes root, normally with its leading dot
  std::string fileType;    // the programmatic identifier of the type
  std::string executable;  // below the current target path
  std::string iconIndex;   // the icon's index in the program, as text

 private:
  // The current target path followed by the executable, as it stands.
  std::string ProgramPath() const;

  OperationContext& context_;
};

}  // namespace Kestrune::Installer
