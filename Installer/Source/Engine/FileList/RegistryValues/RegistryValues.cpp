/*
 * Parses, validates and carries out the file list's elements that write or delete one product
 * registry value. ParseAttributes runs a table of small setters that expand the texts and fill the
 * operation's public fields, Validate turns a missing setting into an error, and Postflight does
 * the registry work. The order matters, because Postflight relies on the fields without checking
 * them again. A successful write also adds an uninstall record, whose attributes are the ones the
 * removal's own table reads, so the two classes must stay in step.
 */
#include "Installer/Source/Engine/FileList/RegistryValues/RegistryValues.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>

#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// Keys made by the store for these values may be changed by every user of the machine.
constexpr bool SecureKeys = true;

// A decimal number as atoi reads it (0 without digits), taken into 32 bits.
std::uint32_t ExpandedNumber(const ExpandsAttributes& operation, const char* value) {
  // Parsed in 64 bits so that the upper half of the unsigned range survives: 4000000000 does not
  // fit a signed 32-bit number but comes through the cast unchanged. A negative number wraps, so
  // -1 becomes 4294967295.
  return static_cast<std::uint32_t>(std::strtoll(operation.Expanded(value).c_str(), nullptr, 10));
}

// The text attributes share one field and differ only in the type stored here, which later decides
// whether Postflight puts the target path in front.
InstallerStatus KeepValue(CreateRegistryKey& operation, std::string& field, const char* value,
                          CreateRegistryKey::ValueType type) {
  operation.valueType = type;
  return operation.StoreExpanded(field, value);
}

const AttributeParser<CreateRegistryKey>& CreateAttributes() {
  using Op = CreateRegistryKey;
  // Built on the first call and shared by later ones; the setters hold no state of their own and
  // get the operation as an argument.
  static const NoDestructor<AttributeParser<Op>> table({
      {"key_name", [](Op& o, const char* v) { return o.StoreExpanded(o.keyName, v); }},
      {"value_name", [](Op& o, const char* v) { return o.StoreExpanded(o.valueName, v); }},
      {"where", [](Op& o, const char* v) { return o.SetRegistryDestination(v); }},
      {"string", [](Op& o, const char* v) { return KeepValue(o, o.valueText, v, Op::TypeString); }},
      {"dword",
       [](Op& o, const char* v) {
         o.valueNumber = ExpandedNumber(o, v);
         o.valueType = Op::TypeDword;
         return InstallerStatus();
       }},
      {"target_path", [](Op& o, const char* v) { return KeepValue(o, o.valueText, v, Op::TypeTargetPath); }},
      {"target_alias", [](Op& o, const char* v) { return KeepValue(o, o.valueText, v, Op::TypeTargetAlias); }},
  });
  return *table;
}

// The names key, value and flags are those CreateRegistryKey::UninstallRecord writes. Renaming one
// here without the other would leave records that this table cannot read.
const AttributeParser<RemoveRegistryKey>& RemoveAttributes() {
  using Op = RemoveRegistryKey;
  static const NoDestructor<AttributeParser<Op>> table({
      {"key", [](Op& o, const char* v) { return o.StoreExpanded(o.key, v); }},
      {"value", [](Op& o, const char* v) { return o.StoreExpanded(o.value, v); }},
      {"flags",
       [](Op& o, const char* v) {
         o.flags = ExpandedNumber(o, v);
         return InstallerStatus();
       }},
      {"optional",
       [](Op& o, const char* v) {
         // Any number but zero makes the removal optional. A word such as "true" has no digits,
         // reads as 0 and leaves it required.
         o.optional = ExpandedNumber(o, v) != 0;
         return InstallerStatus();
       }},
  });
  return *table;
}

struct RequiredSetting {
  bool missing;
  const char* message;
};
// The error of the first setting that is missing, or ok.
InstallerStatus CheckRequired(std::initializer_list<RequiredSetting> settings) {
  // The order of the list decides which message is shown when several settings are missing, since
  // the first one ends the check.
  for (const RequiredSetting& setting : settings) {
    if (setting.missing) return ErrorStatus(FormatLocalized(setting.message));
  }
  return InstallerStatus();
}

}  // namespace

InstallerStatus CreateRegistryKey::ParseAttributes(const char* const* attributes) {
  return CreateAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus CreateRegistryKey::SetRegistryDestination(std::string_view word) {
  static constexpr struct {
    std::string_view word;
    std::uint32_t flags;
  } Destinations[] = {{"user", ProductRegistryCurrentUserOnly},
                      {"vendrake", ProductRegistryServiceRoot},
                      {"machine", ProductRegistryLocalMachineOnly}};
  for (const auto& destination : Destinations) {
    // The comparison is exact, so "User" is unknown. An unknown word leaves locationFlags as it
    // was, and without an earlier good destination Validate then fails on the zero flags.
    if (destination.word == word) {
      locationFlags = destination.flags;
      return InstallerStatus();
    }
  }
  return ErrorStatus(FormatLocalized(
      "Unknown registry key destination \"%s\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)",
      std::string(word)));
}

// The value itself is not checked: an empty text or a zero number is valid once its attribute has
// set the type.
InstallerStatus CreateRegistryKey::Validate() {
  return CheckRequired({
      {locationFlags == 0, "Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"},
      {valueType == TypeNone, "Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"},
      {keyName.empty(), "Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"},
      {valueName.empty(), "Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)"},
  });
}

InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
  // Fixed estimates, the same whatever the length of the value.
  weight_ = 1024.0f;
  requiredBytes_ = 256;
  return InstallerStatus();
}

std::string CreateRegistryKey::UninstallRecord() const {
  // The flags are written in decimal, the form the removal parses: "machine" gives flags="4". The
  // names are escaped because a quote in one would end the attribute early.
  return FormatString("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />", EscapeXml(keyName).c_str(),
                      EscapeXml(valueName).c_str(), locationFlags);
}

InstallerStatus CreateRegistryKey::Postflight() {
  bool written = false;
  switch (valueType) {
    case TypeDword:
      written = WriteProductRegistryDword(keyName.c_str(), valueName.c_str(), locationFlags, valueNumber, SecureKeys);
      break;
    case TypeString:
      written =
          WriteProductRegistryString(keyName.c_str(), valueName.c_str(), locationFlags, valueText.c_str(), SecureKeys);
      break;
    case TypeTargetPath:
    case TypeTargetAlias: {
      // The two parts are joined without a separator, so the target path has to end with one:
      // "C:/Games/" and "Bin/Launcher.exe" give C:\Games\Bin\Launcher.exe. An empty text gives the
      // target path itself.
      const std::string path = ToBackslashes(context_.GetTargetPath() + valueText);
      written = WriteProductRegistryString(keyName.c_str(), valueName.c_str(), locationFlags, path.c_str(), SecureKeys);
      break;
    }
    // Validate turns this type away; should it get here all the same, nothing is written or
    // recorded.
    case TypeNone: return InstallerStatus();
  }
  if (!written) {
    // Another installer that keeps the registry locked is named, so the user knows which one to end.
    const std::string holder = DescribeRegistryLockHolder();
    return WarningStatus(
        FormatLocalized("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight)", keyName, valueName) +
        (holder.empty() ? "" : " " + holder));
  }
  // Reached only after a successful write, so the uninstaller is not told to remove a value that
  // this install did not create.
  context_.AddUninstallRecord(UninstallRecord());
  return InstallerStatus();
}

InstallerStatus RemoveRegistryKey::ParseAttributes(const char* const* attributes) {
  return RemoveAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus RemoveRegistryKey::Validate() {
  // Flags without digits have been parsed as 0 and so count as missing, just like an absent
  // attribute.
  return CheckRequired({
      {flags == 0, "Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"},
      {key.empty(), "Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"},
      {value.empty(), "Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)"},
  });
}

InstallerStatus RemoveRegistryKey::Postflight() {
  // The deletion is tried first whatever optional says; the flag only silences a failure, and it
  // does so for any cause, not just for an absent value.
  if (DeleteProductRegistryValue(key.c_str(), value.c_str(), flags) || optional) return InstallerStatus();
  return WarningStatus(FormatLocalized("{ErrorRemovingRegistryKey%s%s}", key, value));
}

}  // namespace Kestrune::Installer
