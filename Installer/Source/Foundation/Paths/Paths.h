// The installer's path texts: separators, joins, and the folder, volume and extension of a path, on
// top of the core path routines (Source/System/String/PathText.h). Both '/' and '\' are separators.
// Texts are UTF-8; every function returns a new text (JoinPath: stores one) and leaves its inputs
// unchanged. All are reentrant; only FindExistingFolder asks the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Kestrune::Installer {

// Every '/' turned into '\'.
std::string ToBackslashes(std::string_view text);
// The separator appended is '\' when the text holds one, else '/' when it holds one, else '\'; none
// is appended when the text already ends with it.
std::string EnsureTrailingSeparator(std::string_view text);
// Removes every trailing '\' and '/'.
std::string TrimTrailingSlashes(std::string_view text);

// Longest path JoinPath makes, in bytes.
constexpr std::size_t MaxJoinedPath = 260;

// The core path join of folder and name (one separator between them, every separator of the kind
// of the first one) stored in out. A result longer than MaxJoinedPath is refused, never cut: false,
// and out is left as it was.
bool JoinPath(std::string& out, std::string_view folder, std::string_view name);

// The path up to and including its last '/' or '\' (empty when it has none), '/' turned into '\'.
std::string GetPathDirectory(std::string_view path);
// The root part of the path (a drive "C:\" or a share "\\server\share\"), with '/' turned into '\';
// "<unknown>" when it has none.
std::string GetVolumeOfPath(std::string_view path);
// When the text behind the last '.' of the file-name part equals oldExtension (no dot) ignoring
// case, it is replaced by newExtension; otherwise the text is returned unchanged.
std::string ReplaceExtension(std::string_view text, std::string_view oldExtension, std::string_view newExtension);

// The first component behind the path's root that Windows refuses as a file or folder name: one with a
// control character or one of <>"|?* in it, or a device name (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, in any case, also with an extension: "nul.txt"). Empty when every component is accepted.
std::string FindRefusedName(std::string_view path);

// The drive form of an absolute path: a host path (one leading separator) is below drive Z:, the host's
// root ("/games/x" -> "Z:\games\x"); any other path only gets '\' separators.
std::string ToDriveForm(std::string_view path);

// A path as a person reads it in a message, in the form the folder dialog's tree shows it: a host path
// inside the prefix's drive C: below C: ("<prefix>/drive_c/Games/x" -> "C:\Games\x"), any other host
// path below Z: (ToDriveForm), a program path with '\' separators. Only for what is shown: names that are
// stored or compared (registry values, journal and log records, keys) keep ToBackslashes. Reads the
// prefix setting (System::GetInstallerPrefix) for a host path.
std::string ToShownPath(std::string_view path);

// The longest of the path and its prefixes that end just after a separator that exists as a folder
// (asked of the file system); the path's root (which may not exist, a missing drive's for example)
// when none does.
std::string FindExistingFolder(std::string_view path);

// "<common app data>/Kestrune/InstallerErrors/InstallerErrors.log", made once; empty when it does not
// fit 260 bytes. The errors log: what the author must know (the builders' failures, why an archive was
// refused) and the person installing need not read.
const char* GetInstallerErrorsLogPath();

// A name that stays below the folder it is joined to: relative, without a drive, a ':' (which could
// also name a stream) or a ".." part. It is checked once, where the name enters (a page, a picture, a
// data file the pages name, an entry of an archive), and the layers below take only this type, so they
// need not check it again.
class SafeRelativeName {
 public:
  // The name when it is safe; none otherwise.
  static std::optional<SafeRelativeName> Check(std::string_view name);
  const std::string& Get() const { return name_; }

 private:
  explicit SafeRelativeName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

}  // namespace Kestrune::Installer
