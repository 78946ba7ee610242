// The file list's registry_key and remove_registry_key elements: one value of the product registry
// store (ProductRegistry.h) written, or deleted, in postflight, after the files are committed, so a
// failed, cancelled or non-destructive run writes no value. A value that was written gets the uninstall
// record that removes it again; a value that could not be written gets none. Registry failures never
// fail the install: they are warnings, or nothing for an optional removal.
//
// Operations are used by one thread at a time (the phase runner's).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/FileList/Operations/OperationAttributes.h"

namespace Kestrune::Installer {

class CreateRegistryKey : public FileOperation, public ExpandsAttributes {
 public:
  // Set by whichever value attribute came last.
  enum ValueType : std::int32_t {
    TypeNone = 0,
    TypeString = 1,
    TypeDword = 2,
    TypeTargetPath = 3,   // the text below the current target path, written with backslashes
    TypeTargetAlias = 4,  // as TypeTargetPath
  };

  explicit CreateRegistryKey(OperationContext& context)
      : ExpandsAttributes(context.Objects().symbols), context_(context) {}

  // key_name, value_name, where, string, dword, target_path, target_alias; values are expanded through
  // Symbols except where.
  InstallerStatus ParseAttributes(const char* const* attributes);
  // "user" (flags 1), "vendrake" (2) or "machine" (4); anything else is an error naming the word.
  InstallerStatus SetRegistryDestination(std::string_view word);

  // Flags, type, key name and value name are required; nothing is recorded here.
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Writes the value; on success adds the uninstall record (once), else returns a warning.
  InstallerStatus Postflight() override;
  bool ChangesRegistryInPostflight() const override { return true; }

  // <remove_registry_key key="..." value="..." flags="..." /> with the names escaped for XML.
  std::string UninstallRecord() const;

  std::string keyName;  // below the store's root
  std::string valueName;
  std::uint32_t locationFlags = 0;  // ProductRegistryFlag bits
  std::string valueText;
  std::uint32_t valueNumber = 0;
  ValueType valueType = TypeNone;

 private:
  OperationContext& context_;
};

class RemoveRegistryKey : public FileOperation, public ExpandsAttributes {
 public:
  explicit RemoveRegistryKey(OperationContext& context) : ExpandsAttributes(context.Objects().symbols) {}

  // key, value, flags (a number, the ProductRegistryFlag bits), optional; all expanded through Symbols.
  InstallerStatus ParseAttributes(const char* const* attributes);

  // Flags, key and value are required.
  InstallerStatus Validate() override;
  InstallerStatus Execute() override { return InstallerStatus(); }
  // Deletes the value and the keys it leaves empty; a value that is not there is a warning unless
  // optional.
  InstallerStatus Postflight() override;
  bool ChangesRegistryInPostflight() const override { return true; }

  std::string key;
  std::string value;
  std::uint32_t flags = 0;
  bool optional = false;
};

}  // namespace Kestrune::Installer
