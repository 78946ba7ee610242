// Shell links: the shortcut files (".lnk") through which menus and the desktop start a program. The
// host's implementation, in Source/Platform/Shell, writes the link file as Windows writes it and, for a
// link on the desktop or in a start-menu programs folder, the desktop entry a Linux desktop shows.
//
// Thread safety: every method may be called from any thread; two calls for one link path race.
#pragma once

#include <string>
#include <string_view>

namespace Kestrune::Shell {

struct ShellLink {
  std::string target;         // program path of the file the link starts
  std::string workingFolder;  // program path the program starts in
  std::string description;    // the link's tooltip
};

class ShellPlatform {
 public:
  virtual ~ShellPlatform() = default;

  // Writes the link file at `linkPath` (a program path ending in ".lnk"; its folder is made when
  // missing). The file is complete before it takes its name, so a failure leaves an earlier link at that
  // path as it was. False (with an error record) when the link could not be written.
  virtual bool CreateLink(const char* linkPath, const ShellLink& link) = 0;
  // Deletes the unfinished files a CreateLink of `linkPath` cut short by a kill left beside the link
  // and its desktop entry. Finished links and every other file stay. REQUIRES: no CreateLink of that
  // path in progress.
  virtual void RemoveUnfinishedLink(const char* linkPath) = 0;
  // Whether CreateLink of `linkPath` could write what it writes: the folders of the link file and of
  // its desktop entry are there and writable, or can be made in the nearest folder that is. False (with
  // an error record naming the folder) when one cannot. Nothing is written.
  virtual bool CheckLinkCanBeMade(const char* linkPath) = 0;
  // Tells the shell that file associations changed, so it reads them again (the host records the notice
  // as a line "associations-changed" of the prefix's "shell-notices.log"). False when it could not.
  virtual bool NotifyAssociationsChanged() = 0;
  // Keeps a line of what a run without a desktop asked of the shell (a program started, an address
  // opened), as a line of the same "shell-notices.log"; control characters in it become '?', so one
  // notice stays one line. False when it could not be kept.
  virtual bool RecordNotice(std::string_view line) = 0;
  // The notification-area icon with its balloon (the texts are the caller's, already cut to their
  // room; `icon` is an icon name of the desktop's theme or an absolute picture path), and its removal.
  // The host records each as a line of the prefix's "shell-notices.log": "tray-balloon", then
  // tab-separated the tip, the balloon title and the text (tabs and line ends in them as blanks);
  // "tray-removed". It also shows the balloon as a notification of the desktop (the tip as the
  // application's name) and closes it on removal; a desktop without notifications is recorded once a
  // run, as a line "skipped" and why (tab-separated) of the prefix's "desktop-notifications.log". False
  // when the record of the balloon could not be kept.
  virtual bool ShowTrayBalloon(const std::string& tip, const std::string& title, const std::string& text,
                               const std::string& icon) = 0;
  virtual bool RemoveTrayIcon() = 0;
};

// The host's, defined in Source/Platform/Shell.
ShellPlatform& GetShell();

}  // namespace Kestrune::Shell
