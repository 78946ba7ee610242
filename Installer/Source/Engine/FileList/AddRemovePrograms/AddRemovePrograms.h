// The product's entry in the Add or Remove Programs list (add_remove_programs) and the update of its
// displayed version (update_add_remove_programs_version). The entry is a key below the machine's
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall", written in postflight, after the files are
// committed; the uninstall description gets the record that removes it. Registry failures never fail
// the install: the entry's is a warning, the version update's a line in the install log.
//
// Also GetUninstallDataFolder, the folder the uninstaller and the uninstall description go to.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

class CreateAddRemoveProgramsEntry : public FileOperation, public ExpandsAttributes {
 public:
  explicit CreateAddRemoveProgramsEntry(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // product (expanded through the product data), icon_path and uninstaller_path (through Symbols).
  InstallerStatus ParseAttributes(const char* const* attributes);
  // The product attribute.
  InstallerStatus SetProduct(std::string_view value);

  // Each attribute is required; then the uninstall record is added.
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Writes the entry; "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" (a warning) when it cannot.
  InstallerStatus Postflight() override;
  bool ChangesRegistryInPostflight() const override { return true; }

  std::string product;
  std::string iconPath;         // below the current target path
  std::string uninstallerPath;  // below the uninstall data folder

 private:
  OperationContext& context_;
};

class UpdateAddRemoveProgramsVersion : public FileOperation, public ExpandsAttributes {
 public:
  explicit UpdateAddRemoveProgramsVersion(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // product and version, both expanded through Symbols; a reference Symbols does not hold is taken
  // from the product data, else from the product definitions, else left as written.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // An attribute value expanded so.
  std::string ExpandedForUpdate(std::string_view value) const;

  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Rewrites "DisplayVersion" of an existing entry; never creates one. Always succeeds.
  InstallerStatus Postflight() override;
  bool ChangesRegistryInPostflight() const override { return true; }

  std::string product;
  std::string version;

 private:
  OperationContext& context_;
};

// The folder stored under "{BaseUninstallRegistryKey}" of the product values when that names an existing
// path; else the first of "<common files>Kestrune Entertainment\<ProductName>\", "... (2)\" to
// "... (999)\" that does not exist yet (the last one when all do).
std::string GetUninstallDataFolder(const InstallerProductData& productData);

}  // namespace Kestrune::Installer
