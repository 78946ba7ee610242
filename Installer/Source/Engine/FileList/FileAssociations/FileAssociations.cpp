/*
 * Registers an extension, its file type and the program that opens it as four default values below
 * the classes root. Validate refuses empty names and names with a backslash before anything is
 * written; Postflight relies on that when it builds key paths from them. Postflight tries every
 * key even after one fails, then adds the uninstall record if at least one was written and returns
 * a warning if at least one was not.
 */
#include "Installer/Source/Engine/FileList/FileAssociations/FileAssociations.h"

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/RegistryValues/RegistryValues.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Source/System/Registry/Registry.h"
#include "Source/System/String/PathText.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

const AttributeParser<RegisterFileAssociation>& AssociationAttributes() {
  using Op = RegisterFileAssociation;
  // Built once and shared by all operations. icon_index is stored as text like the others and is
  // not checked to be a number.
  static const NoDestructor<AttributeParser<Op>> table({
      {"extension", [](Op& o, const char* v) { return o.StoreExpanded(o.extension, v); }},
      {"file_type", [](Op& o, const char* v) { return o.StoreExpanded(o.fileType, v); }},
      {"executable", [](Op& o, const char* v) { return o.StoreExpanded(o.executable, v); }},
      {"icon_index", [](Op& o, const char* v) { return o.StoreExpanded(o.iconIndex, v); }},
  });
  return *table;
}

// A backslash separates keys in a registry path. A file type of "Applications\Other.exe" would
// thus address a key below Applications and not one of its own. An empty name passes, so emptiness
// has to be tested apart from this.
bool IsOneKeyName(const std::string& name) { return name.find('\\') == std::string::npos; }

// Sets the unnamed value of the classes root's key, making the key when missing; 0 or the registry's
// error.
std::int32_t SetClassesRootDefault(Registry::RegistryPlatform& registry, const std::string& subKey,
                                   const std::string& text) {
  Registry::Key key;
  std::int32_t result =
      registry.CreateKey(Registry::RootKey(Registry::Hive::ClassesRoot), subKey.c_str(), &key, nullptr);
  // Without a key there is nothing to set, so the error goes back as it is; the caller only
  // compares it with 0.
  if (result != 0) return result;
  // The terminator is part of a stored string.
  return registry.SetValue(key, nullptr, Registry::ValueString, text.c_str(),
                           static_cast<std::uint32_t>(text.size() + 1));
}

}  // namespace

InstallerStatus RegisterFileAssociation::ParseAttributes(const char* const* attributes) {
  return AssociationAttributes().ParseAttributes(*this, attributes);
}

InstallerStatus RegisterFileAssociation::Validate() {
  // Each check keeps a value from landing in the classes root itself or in another key than its own.
  if (extension.empty()) {
    return ErrorStatus(
        FormatLocalized("File association extension left unspecified. {ContactTechSupport} "
                        "(RegisterFileAssociation::Validate)"));
  }
  if (fileType.empty()) {
    return ErrorStatus(
        FormatLocalized("File type for the extension \"%s\" left unspecified. {ContactTechSupport} "
                        "(RegisterFileAssociation::Validate)",
                        extension));
  }
  // Looks at the last part of the path, so "Tools/" is refused like an empty text: neither names a
  // file.
  if (*File::GetFileName(executable.c_str()) == '\0') {
    return ErrorStatus(
        FormatLocalized("Program for the extension \"%s\" left unspecified. {ContactTechSupport} "
                        "(RegisterFileAssociation::Validate)",
                        extension));
  }
  // The executable is left out because it may lie in a sub-folder and hold separators; only its
  // file name becomes part of a key.
  for (const std::string* name : {&extension, &fileType}) {
    if (!IsOneKeyName(*name)) {
      return ErrorStatus(
          FormatLocalized("File association key \"%s\" holds a backslash. {ContactTechSupport} "
                          "(RegisterFileAssociation::Validate)",
                          *name));
    }
  }
  return InstallerStatus();
}

// Nothing is put between the two parts, so the target path must end in a separator: "C:\Games\"
// and "Tools/View.exe" give "C:\Games\Tools/View.exe".
std::string RegisterFileAssociation::ProgramPath() const { return context_.GetTargetPath() + executable; }

std::string RegisterFileAssociation::UninstallRecord() const {
  const std::string program = ProgramPath();
  return FormatString("<remove_file_association extension=\"%s\" file_type=\"%s\" executable=\"%s\" />",
                      EscapeXml(extension).c_str(), EscapeXml(fileType).c_str(),
                      EscapeXml(File::GetFileName(program.c_str())).c_str());
}

InstallerStatus RegisterFileAssociation::Postflight() {
  const std::string program = ProgramPath();
  // The quotes keep a path with spaces together as one argument. The shell replaces %1 with the
  // opened file, which is quoted for the same reason.
  const std::string command = "\"" + program + "\" \"%1\"";
  // For ".dmsave", "Game.Save" and "C:\Games\View.exe" the keys are .dmsave,
  // Game.Save\shell\open\command, Game.Save\DefaultIcon and
  // Applications\View.exe\shell\open\command. Without an icon index the icon text ends in its
  // comma.
  const struct {
    std::string key;
    std::string text;
  } keys[] = {
      {extension, fileType},
      {fileType + "\\shell\\open\\command", command},
      {fileType + "\\DefaultIcon", "\"" + program + "\"," + iconIndex},
      {"Applications\\" + std::string(File::GetFileName(program.c_str())) + "\\shell\\open\\command", command},
  };
  // Two flags, because a partly written association needs both the record and the warning, which a
  // single flag could not express.
  bool anyWritten = false;
  bool allWritten = true;
  for (const auto& key : keys) {
    const bool written = SetClassesRootDefault(context_.Objects().registry, key.key, key.text) == 0;
    anyWritten = anyWritten || written;
    allWritten = allWritten && written;
  }
  // What was written must be removable, even when a later key failed.
  if (anyWritten) context_.AddUninstallRecord(UninstallRecord());
  if (!allWritten) {
    return WarningStatus(FormatLocalized("{CouldntRegisterFileAssociation%s%s} (RegisterFileAssociation::Postflight)",
                                         extension, fileType));
  }
  return InstallerStatus();
}

}  // namespace Kestrune::Installer
