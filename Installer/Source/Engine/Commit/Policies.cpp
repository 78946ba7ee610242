/*
 * Turns attribute texts into the two policy values and answers what is asked of them: whether a
 * policy fits a file or folder, how it is written as attributes, and what an existing file in the
 * way means. Parsing stores a usable value even for an unknown word and reports the error in the
 * returned status. Validation is a step of its own, so the type and the message can be set in
 * either order. Nothing here looks at the disk; ReplaceFile judges by what its caller passes.
 */
#include "Installer/Source/Engine/Commit/Policies.h"

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

// A const at namespace scope is private to its source file unless declared extern first, as the
// header does. PassEntry relies on this: it points to the one DefaultUninstallInfo.
const UninstallInfo DefaultUninstallInfo;
const UninstallInfo DeferUninstallInfo(UninstallDefer);
const ConflictResolution ReplaceResolution(ConflictReplace);

namespace {

const StringLookupTable& UninstallTypes() {
  static const NoDestructor<StringLookupTable> table({{"normal", UninstallNormal},
                                                      {"skip", UninstallSkip},
                                                      {"defer", UninstallDefer},
                                                      {"recursive", UninstallRecursive}});
  return *table;
}

const StringLookupTable& ConflictStrategies() {
  static const NoDestructor<StringLookupTable> table({{"warn", ConflictWarn},
                                                      {"already_installed", ConflictAlreadyInstalled},
                                                      {"replace", ConflictReplace},
                                                      {"overlay_folders", ConflictOverlayFolders}});
  return *table;
}

// `method` ends the message, which tells a refusal for a file from one for a folder.
InstallerStatus MessageOnlyForRecursiveFolders(const std::string& message, const char* method) {
  return ErrorStatus(
      FormatLocalized("You can only assign a message (such as \"%s\") to a recursively uninstalled "
                      "folder. {ContactTechSupport} (%s)",
                      message, method));
}

}  // namespace

InstallerStatus UninstallInfo::SetUninstallType(std::string_view text) {
  std::int32_t type = UninstallNormal;
  const bool known = UninstallTypes().Find(text, &type);
  // An unknown word stores normal whatever Find left in `type`, and also replaces a type set
  // before.
  type_ = static_cast<UninstallType>(known ? type : UninstallNormal);
  if (known) return InstallerStatus();
  return ErrorStatus(FormatLocalized(
      "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", std::string(text)));
}

InstallerStatus UninstallInfo::ValidateForFile() const {
  // Tested before the message, so a recursive file with a message gets the error about recursion.
  // After this no type is left that may carry a message, so the next check need not look at the
  // type.
  if (type_ == UninstallRecursive)
    return ErrorStatus(FormatLocalized(
        "You can only use recursive uninstallation on folders. {ContactTechSupport} (UninstallInfo::ValidateForFile)"));
  if (!optionMessage_.empty()) return MessageOnlyForRecursiveFolders(optionMessage_, "UninstallInfo::ValidateForFile");
  return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const {
  if (!optionMessage_.empty() && type_ != UninstallRecursive)
    return MessageOnlyForRecursiveFolders(optionMessage_, "UninstallInfo::ValidateForFolder");
  return InstallerStatus();
}

std::string UninstallInfo::GetTypeAttributes() const {
  switch (type_) {
    case UninstallSkip: return "type=\"skip\"";
    case UninstallDefer: return "type=\"defer\"";
    case UninstallRecursive:
      if (optionMessage_.empty()) return "type=\"recursive\"";
      // The message is user-visible text; unescaped, a quote in it would end the attribute early.
      return "type=\"recursive\" option_message=\"" + EscapeXml(optionMessage_) + "\"";
    // A normal object gets no type attribute, and a message set on it is not written.
    case UninstallNormal: break;
  }
  return "";
}

InstallerStatus ConflictResolution::Parse(std::string_view text) {
  std::int32_t strategy = ConflictWarn;
  const bool known = ConflictStrategies().Find(GetDelimitedField(text, '/', 0), &strategy);
  strategy_ = static_cast<ConflictStrategy>(known ? strategy : ConflictWarn);
  // Stored before the result is checked, so "Replace/text" keeps "text" although its strategy
  // falls back to warn. An empty text makes ReplaceFile use its default message.
  text_ = GetDelimitedField(text, '/', 1);
  if (known) return InstallerStatus();
  return ErrorStatus(FormatLocalized(
      "Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)", std::string(text)));
}

InstallerStatus ConflictResolution::ReplaceFile(std::string_view path, bool readOnly,
                                                const InstallerProductData& product) const {
  const std::string shown = ToShownPath(path);
  // Comes before the read-only test, so the user hears that the product is installed and not that
  // one of its files is read-only.
  if (strategy_ == ConflictAlreadyInstalled)
    return InstallerStatus(StatusError, text_.empty() ? AlreadyInstalledMessage(product) : text_,
                           StatusDetail(StatusCodeFileNotOpened, ""));
  if (strategy_ == ConflictOverlayFolders)
    return ErrorStatus(
        FormatLocalized("Folder-overlay isn't a valid file conflict resolution strategy. "
                        "{ContactTechSupport} (ConflictResolution::ReplaceFile)"));
  // Comes before the replace test: even a forced replacement does not override a read-only file.
  if (readOnly)
    return InstallerStatus(StatusError, FormatLocalized("{File%sIsReadOnly}", shown),
                           StatusDetail(StatusCodeFileNotOpened, ""));
  if (strategy_ == ConflictReplace) return InstallerStatus();
  // Just warn gets this far. Its text and that of already_installed are used; replace ignores one.
  return InstallerStatus(StatusWarning, text_.empty() ? FormatLocalized("{File%sWillBeOverwritten}", shown) : text_);
}

std::string AlreadyInstalledMessage(const InstallerProductData& product) {
  // The expanded name becomes part of the localisation name: "Tower" gives
  // "{TowerAlreadyInstalled}".
  return FormatLocalized("{%sAlreadyInstalled}", product.Expand("{DisplayProductName}"));
}

}  // namespace Kestrune::Installer
