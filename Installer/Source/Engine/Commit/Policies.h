// The two policies every operation that creates files or folders carries: how the uninstaller treats
// its objects (UninstallInfo) and what happens when an object it creates already exists
// (ConflictResolution). Both are parsed from element attributes (already expanded through the Symbols
// table by the attribute handlers), checked in the validate phase, and handed to the ConflictManager
// with every registration; the uninstall policy is written beside each object into the uninstall
// description.
// Policies are plain values; the operations own theirs for the whole run. The lookup tables are built
// once on first use; after that every function is safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class InstallerProductData;

enum UninstallType : std::int32_t {
  UninstallNormal = 0,
  UninstallSkip = 1,       // not listed in the uninstall description
  UninstallDefer = 2,      // listed with type="defer"
  UninstallRecursive = 3,  // a folder removed with all its contents
};

class UninstallInfo {
 public:
  UninstallInfo() = default;
  explicit UninstallInfo(UninstallType type) : type_(type) {}

  // Looks the text up exactly in "normal", "skip", "defer", "recursive". An unknown text stores normal
  // and gives "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)"
  // (level 3, code 109).
  InstallerStatus SetUninstallType(std::string_view text);
  void SetOptionMessage(std::string message) { optionMessage_ = std::move(message); }

  // Files cannot be recursive nor carry an option message (level 3, code 109 errors).
  InstallerStatus ValidateForFile() const;
  // Only a recursive folder may carry an option message.
  InstallerStatus ValidateForFolder() const;

  UninstallType GetType() const { return type_; }
  const std::string& GetOptionMessage() const { return optionMessage_; }
  bool IsListed() const { return type_ != UninstallSkip; }
  // The attribute text of an uninstall record: "" (normal), type="skip", type="defer",
  // type="recursive", or type="recursive" option_message="..." with the message XML-escaped.
  std::string GetTypeAttributes() const;

 private:
  UninstallType type_ = UninstallNormal;
  std::string optionMessage_;
};

enum ConflictStrategy : std::int32_t {
  ConflictWarn = 0,
  ConflictAlreadyInstalled = 1,
  ConflictReplace = 2,
  ConflictOverlayFolders = 3,
};

class ConflictResolution {
 public:
  ConflictResolution() = default;
  explicit ConflictResolution(ConflictStrategy strategy) : strategy_(strategy) {}

  // "strategy" or "strategy/text": the strategy looked up exactly in "warn", "already_installed",
  // "replace", "overlay_folders"; the text (to the next '/' or the end) replaces the default message.
  // The text is stored in every case; an unknown strategy stores warn and gives "Unrecognized conflict
  // resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)" (level 3, code 109).
  InstallerStatus Parse(std::string_view text);

  // The verdict when a registered file would replace the existing file at `path`, in this order:
  // already_installed is an error (code 108; without a text of its own it names `product`),
  // overlay_folders an error (code 109), a read-only file an error ("{File%sIsReadOnly}", code 108),
  // replace is ok and warn a warning.
  InstallerStatus ReplaceFile(std::string_view path, bool readOnly, const InstallerProductData& product) const;

  ConflictStrategy GetStrategy() const { return strategy_; }
  const std::string& GetText() const { return text_; }

 private:
  ConflictStrategy strategy_ = ConflictWarn;
  std::string text_;
};

// The message of already_installed without a text of its own: "{%sAlreadyInstalled}" with the product's
// display name.
std::string AlreadyInstalledMessage(const InstallerProductData& product);

// Policies of the installer's own objects: normal objects no operation claims, the uninstall description
// itself (defer), and forced replacement.
extern const UninstallInfo DefaultUninstallInfo;
extern const UninstallInfo DeferUninstallInfo;
extern const ConflictResolution ReplaceResolution;

}  // namespace Kestrune::Installer
