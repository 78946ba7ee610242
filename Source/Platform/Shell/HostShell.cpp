#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Source/Platform/HostFile/HostModes.h"
#include "Source/Platform/HostFile/HostPath.h"
#include "Source/Platform/PrefixFiles/PrefixFiles.h"
#include "Source/Platform/Shell/internal/DesktopNotifications.h"
#include "Source/Platform/Shell/internal/ShellLinkFile.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/File/File.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/OperatingSystem/OperatingSystem.h"
#include "Source/System/Replacements/Replacements.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/String/String.h"

namespace Kestrune::Platform {

namespace {

using OperatingSystem::SpecialFolder;

// The desktop's opener of documents, which desktop entries of links to documents start.
constexpr char DesktopOpener[] = "xdg-open";

bool Failed(const char* what, const char* path) {
  return Debug::Fail(Debug::ErrorCannotMake, Debug::FacilityFileSystem, "CreateLink - %s %s", what, path);
}

// The part of `path` below `folder` (a program path without a trailing separator), or null when the path
// does not lie in it.
const char* BelowFolder(const std::string& path, SpecialFolder folder) {
  std::string prefix;
  if (!OperatingSystem::GetOperatingSystem().GetSpecialFolder(folder, false, &prefix)) return nullptr;
  prefix.push_back('\\');
  if (path.size() <= prefix.size() || String::CompareNoCaseN(path.c_str(), prefix.c_str(), prefix.size()) != 0) {
    return nullptr;
  }
  return path.c_str() + prefix.size();
}

std::string EnvironmentFolder(const char* variable, const char* belowHome) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::string(home) + belowHome : std::string();
}

// Where a Linux desktop looks for a link's entry.
struct DesktopEntryPlace {
  std::string path;        // empty for links elsewhere
  bool onDesktop = false;  // a launcher on the desktop, which desktops start only when it is executable
};

// The desktop folder for a link on a desktop, the applications folder for one in a programs folder (its
// sub-folders joined into the file name).
DesktopEntryPlace DesktopEntryPath(const std::string& linkPath) {
  std::string relative;
  std::string folder;
  bool onDesktop = false;
  for (SpecialFolder desktop : {SpecialFolder::Desktop, SpecialFolder::CommonDesktop}) {
    if (const char* below = BelowFolder(linkPath, desktop)) {
      relative = below;
      folder = EnvironmentFolder("XDG_DESKTOP_DIR", "/Desktop");
      onDesktop = true;
    }
  }
  for (SpecialFolder programs : {SpecialFolder::Programs, SpecialFolder::CommonPrograms}) {
    if (const char* below = BelowFolder(linkPath, programs)) {
      relative = std::string("kestrune-") + below;
      const std::string data = EnvironmentFolder("XDG_DATA_HOME", "/.local/share");
      folder = data.empty() ? data : data + "/applications";
    }
  }
  if (folder.empty() || relative.empty()) return {};
  relative.resize(relative.size() - 4);  // ".lnk"
  // Desktops take the file name for the entry's id: letters, digits, dots and dashes only, so sub-folders,
  // blanks and every other character become dashes.
  for (char& c : relative) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!kept) c = '-';
  }
  return {folder + "/" + relative + ".desktop", onDesktop};
}

// Where a link file or desktop entry is written before it takes its name.
std::string UnfinishedName(const std::string& path) { return path + ".partial"; }

// Writes the bytes to the file at `path`, made anew, and flushes them to the disk: a name the file takes
// afterwards must never stand for fewer bytes, even after a power cut.
bool WriteFlushed(const std::string& path, std::string_view bytes) {
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenWrite | File::OpenCreateAlways, &file)) return false;
  auto length = static_cast<std::uint32_t>(bytes.size());
  const bool written = File::Write(file, bytes.data(), &length) && length == bytes.size() && File::Flush(file);
  return File::Close(file) && written;
}

void DeleteUnfinished(const std::string& path) {
  const std::string partial = UnfinishedName(path);
  if (File::IsFile(partial.c_str()))
    Kestrune::Debug::IgnoreFailure(File::Delete(partial.c_str()), "an unfinished file left only takes room");
}

std::string HostForm(const std::string& path) {
  HostFile::HostPath host;
  return HostFile::ResolvePath(path.c_str(), &host) == HostFile::PathResult::Ok ? std::string(host.text) : path;
}

// The program that opens a link's document or folder (a target that is there but no program), as
// Windows opens it with the program its type is associated with; empty for a program, or a target not
// there yet.
std::string DocumentOpener(const std::string& hostTarget) {
  struct stat status;
  if (stat(hostTarget.c_str(), &status) != 0) return "";
  const bool program = S_ISREG(status.st_mode) && (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  return program ? "" : DesktopOpener;
}

// A program's icon, as Windows takes it from the program file: the PNG picture beside the program with
// its name ("Game.png" for "Game.exe"), installed with it; empty when there is none.
std::string ProgramIcon(const std::string& hostProgram) {
  const std::size_t nameStart = hostProgram.find_last_of('/') + 1;
  const std::size_t dot = hostProgram.find_last_of('.');
  const std::string icon =
      hostProgram.substr(0, dot != std::string::npos && dot > nameStart ? dot : std::string::npos) + ".png";
  struct stat status;
  return stat(icon.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? icon : "";
}

// Whether files can be made in the host folder, or in the nearest folder above it that is there (where
// the missing ones would be made).
bool CanWriteIn(std::string folder) {
  while (access(folder.c_str(), F_OK) != 0) {
    const std::size_t cut = folder.find_last_of('/');
    if (cut == std::string::npos || folder.size() <= 1) return false;
    folder.resize(cut == 0 ? 1 : cut);
  }
  struct stat status;
  return stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && access(folder.c_str(), W_OK | X_OK) == 0;
}

// A document's link shows the icon of the game it comes with: the icon of the one program beside the
// document that has one; empty when none or several have one.
std::string DocumentIcon(const std::string& hostTarget) {
  const std::string folder = hostTarget.substr(0, hostTarget.find_last_of('/') + 1);
  DIR* listing = folder.empty() ? nullptr : opendir(folder.c_str());
  if (listing == nullptr) return "";
  std::string found;
  bool several = false;
  while (const dirent* entry = readdir(listing)) {
    const std::string path = folder + entry->d_name;
    if (entry->d_name[0] == '.' || !DocumentOpener(path).empty()) continue;  // not a program
    const std::string icon = ProgramIcon(path);
    if (icon.empty() || icon == found) continue;
    several = several || !found.empty();
    found = icon;
  }
  closedir(listing);
  return several ? "" : found;
}

bool WriteDesktopEntry(const DesktopEntryPlace& place, const std::string& linkPath, const Shell::ShellLink& link) {
  const std::string& entryPath = place.path;
  const std::size_t nameStart = linkPath.find_last_of('\\') + 1;
  const std::string name = linkPath.substr(nameStart, linkPath.size() - nameStart - 4);
  const std::string target = HostForm(link.target);
  const std::string opener = DocumentOpener(target);
  const std::string entry =
      BuildDesktopEntry(name, link.description, target, link.workingFolder.empty() ? "" : HostForm(link.workingFolder),
                        opener, opener.empty() ? ProgramIcon(target) : DocumentIcon(target));
  const std::string folder = entryPath.substr(0, entryPath.find_last_of('/'));
  const std::string partial = UnfinishedName(entryPath);
  // Kept first: the keeper notes the folders that are about to be made for the entry.
  if (!Replacements::KeepBeforeWriting(entryPath, partial)) return Failed("cannot keep", entryPath.c_str());
  if (!MakeFolders(folder)) return Failed("cannot make", folder.c_str());
  if (!WriteFlushed(partial, entry)) {
    std::remove(partial.c_str());
    return Failed("cannot write", partial.c_str());
  }
  // Ignored when refused: a desktop then takes the launcher for an untrusted one and asks before it
  // starts it.
  if (place.onDesktop) (void)chmod(partial.c_str(), HostFile::ProgramMode());
  if (!Replacements::KeepBeforeReplacing(entryPath) || std::rename(partial.c_str(), entryPath.c_str()) != 0) {
    std::remove(partial.c_str());
    return Failed("cannot name", entryPath.c_str());
  }
  return true;
}

class HostShell : public Shell::ShellPlatform {
 public:
  bool CreateLink(const char* linkPath, const Shell::ShellLink& link) override {
    const std::string path = linkPath != nullptr ? std::string(linkPath) : std::string();
    if (path.size() <= 4 || String::CompareNoCase(path.c_str() + path.size() - 4, ".lnk") != 0) {
      return Debug::Fail(Debug::ErrorInvalidParameter, Debug::FacilityFileSystem, "CreateLink - %s is no link name",
                         path.c_str());
    }
    const std::vector<std::uint8_t> bytes = BuildShellLinkFile(link);
    const std::string partial = UnfinishedName(path);
    if (!Replacements::KeepBeforeWriting(path, partial)) return Failed("cannot keep", path.c_str());
    if (!File::CreateParentDirectories(path.c_str())) return Failed("cannot make the folder of", path.c_str());
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const bool replaced = WriteFlushed(partial, text) && Replacements::KeepBeforeReplacing(path) &&
                          File::Replace(partial.c_str(), path.c_str());
    if (!replaced) {
      Kestrune::Debug::IgnoreFailure(File::Delete(partial.c_str()), "the failed write is what is reported");
      return Failed("cannot write", path.c_str());
    }
    const DesktopEntryPlace place = DesktopEntryPath(path);
    return place.path.empty() || WriteDesktopEntry(place, path, link);
  }

  bool CheckLinkCanBeMade(const char* linkPath) override {
    const std::string path = linkPath != nullptr ? std::string(linkPath) : std::string();
    const std::string linkFolder = HostForm(path.substr(0, path.find_last_of("\\/") + 1));
    const std::string entryPath = DesktopEntryPath(path).path;
    for (const std::string& folder : {linkFolder, entryPath.substr(0, entryPath.find_last_of('/') + 1)}) {
      if (folder.empty()) continue;
      if (!CanWriteIn(folder)) return Failed("cannot write in", folder.c_str());
    }
    return true;
  }

  void RemoveUnfinishedLink(const char* linkPath) override {
    const std::string path = linkPath != nullptr ? std::string(linkPath) : std::string();
    if (path.empty()) return;
    DeleteUnfinished(path);
    const std::string entryPath = DesktopEntryPath(path).path;
    if (!entryPath.empty()) DeleteUnfinished(entryPath);
  }

  bool NotifyAssociationsChanged() override { return AppendNotice("associations-changed"); }
  bool RecordNotice(std::string_view line) override { return AppendNotice(WithoutControls(std::string(line), '?')); }
  bool ShowTrayBalloon(const std::string& tip, const std::string& title, const std::string& text,
                       const std::string& icon) override {
    const bool recorded = AppendNotice("tray-balloon\t" + WithoutControls(tip, ' ') + "\t" +
                                       WithoutControls(title, ' ') + "\t" + WithoutControls(text, ' '));
    const std::string unshown = notifications_.Show(tip, icon, title, text);
    // A desktop without notifications is no failure: a record of its own says so once a run.
    std::string skipped;
    if (!unshown.empty() && !notificationsMissed_.exchange(true) &&
        GetPrefixFilePath("desktop-notifications.log", &skipped)) {
      (void)AppendLine(skipped, "skipped\t" + WithoutControls(unshown, ' '));
    }
    return recorded;
  }
  bool RemoveTrayIcon() override {
    notifications_.Close();
    return AppendNotice("tray-removed");
  }

 private:
  DesktopNotifications notifications_;
  std::atomic<bool> notificationsMissed_{false};

  static bool AppendNotice(const std::string& line) {
    std::string path;
    return GetPrefixFilePath("shell-notices.log", &path) && AppendLine(path, line);
  }
  // The text with each control character (tabs and line ends among them) as `replacement`, so that a
  // notice stays one line and its fields stay apart.
  static std::string WithoutControls(std::string text, char replacement) {
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = replacement;
    }
    return text;
  }
};

}  // namespace

}  // namespace Kestrune::Platform

namespace Kestrune::Shell {

ShellPlatform& GetShell() {
  static NoDestructor<Platform::HostShell> shell;
  return *shell;
}

}  // namespace Kestrune::Shell
