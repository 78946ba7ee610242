/*
 * Lets the user type a folder or pick one from a drive tree, and returns it with one trailing
 * backslash, or an empty string when the dialog ends without OK. Run and Browse both lead to a
 * modal DirectoryWindow, which fills its tree a level at a time as rows are opened. The first
 * display, typing, picking and restoring the default all pass through UpdateFolderInfo, which gets
 * a verdict from JudgeFolder, writes it to the controls and remembers an accepted folder. Row keys
 * and the remembered folder carry no trailing backslash; the code that enumerates, checks or
 * returns a folder adds it.
 */
#include "Installer/Source/Window/Dialogs/InstallFolder/DirectoryDialog.h"

#include <algorithm>

#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Source/System/Drives/Drives.h"
#include "Source/System/File/File.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// Handlers find their controls by these ids, so they must stay distinct; the dialog test also uses
// 1017 directly.
constexpr int PromptText = 1029;
constexpr int FolderEdit = 1028;
constexpr int FolderTree = 1021;
constexpr int ShortcutBox = 1042;
constexpr int RestoreDefault = 1045;
constexpr int AvailableLabel = 1019;
constexpr int RequiredLabel = 1020;
constexpr int AvailableSpace = 1017;
constexpr int RequiredSpace = 1018;
constexpr int OkButton = 1004;
constexpr int CancelButton = 1005;
constexpr std::size_t EditLimit = 128;
constexpr char ComputerKey[] = "";

// Strips forward slashes as well, and any number of either: "C:\Games\\/" becomes "C:\Games",
// "C:\" becomes "C:", and "/" becomes empty.
std::string WithoutTrailingBackslashes(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

// The tree shows folders and links to folders (a link stands for its folder, as it does to the user), but
// no dot-names. A link that leads round to a folder above it only repeats that folder one level further
// down each time the user opens it: the tree is filled a level at a time.
bool IsShownFolder(const File::FileEnumerateEntry& entry) {
  if (entry.name[0] == '.') return false;
  // The second test catches links that the entry does not itself report as a directory. The two
  // parts are joined without a separator, so directoryPath has to end in one.
  return entry.isDirectory || File::IsDirectory((std::string(entry.directoryPath) + entry.name).c_str());
}

// Enumeration callback: userValue must point to the vector of names. It returns true even for a
// skipped entry, so that the listing goes on.
bool CollectFolder(const File::FileEnumerateEntry& entry) {
  if (IsShownFolder(entry)) static_cast<std::vector<std::string>*>(entry.userValue)->push_back(entry.name);
  return true;
}

// Enumeration callback: userValue must point to a bool. One shown folder settles the question, so
// false ends the listing there.
bool StopAtFolder(const File::FileEnumerateEntry& entry) {
  if (!IsShownFolder(entry)) return true;
  *static_cast<bool*>(entry.userValue) = true;
  return false;
}

bool HasSubFolders(const std::string& folder) {
  bool found = false;
  Kestrune::Debug::IgnoreFailure(File::Enumerate((folder + "\\").c_str(), &found, StopAtFolder, false),
                                 "a folder that cannot be read shows no sub-folders");
  return found;
}

std::string RequestPrompt(const LocalizationTable& messages, const DirectoryRequest& request) {
  return FormatLocalized(messages,
                         request.findGame ? "{Win32_PleaseFindGameDirectory}" : "{Win32_PleaseChooseDirectory}");
}

// Building a row looks inside its folder to decide whether it can be opened, so filling a level
// enumerates each folder of that level as well.
TreeItem FolderItem(const std::string& text, const std::string& key) {
  TreeItem item;
  item.text = text;
  item.key = key;
  item.hasChildren = HasSubFolders(key);
  return item;
}

class DirectoryWindow : public Dialog {
 public:
  DirectoryWindow(Window::WindowBackend& backend, const DirectoryObjects& objects, const DirectoryRequest& request,
                  InstallerState::RunCounters& counters)
      : Dialog(backend, 371, 258), objects_(objects), request_(request), counters_(counters) {
    const LocalizationTable& messages = objects.messages;
    SetTitle(FormatLocalized(
        messages, request.findGame ? "{Win32_InstallationDirectory}" : "{Win32_InstallationDestinationDirectory}"));
    Add(PromptText, ControlKind::StaticText, 9, 7, 355, 22, RequestPrompt(messages, request));
    Add(FolderEdit, ControlKind::Edit, 7, 30, 225, 14, request.initialFolder).limit = EditLimit;
    Add(FolderTree, ControlKind::Tree, 7, 52, 357, 150);
    Control& shortcut = Add(ShortcutBox, ControlKind::CheckBox, 7, 207, 179, 10,
                            FormatLocalized(messages, "{Win32_CreateShortcutOnDesktop}"));
    // The box holds the stored choice even while hidden, because OK reads it either way; without
    // this, a dialog that hides the box would overwrite the choice.
    shortcut.checked = counters.GetDesktopShortcutChoice();
    shortcut.visible = request.showShortcut;
    Add(RestoreDefault, ControlKind::Button, 253, 208, 111, 14, FormatLocalized(messages, "{Win32_RestoreDefault}"));
    Add(AvailableLabel, ControlKind::StaticText, 244, 29, 75, 8, FormatLocalized(messages, "{Win32_SpaceAvailable}"));
    Add(RequiredLabel, ControlKind::StaticText, 244, 39, 75, 8, FormatLocalized(messages, "{Win32_SpaceRequired}"));
    Add(AvailableSpace, ControlKind::StaticText, 319, 29, 45, 8).align = TextAlign::Right;
    Add(RequiredSpace, ControlKind::StaticText, 319, 39, 45, 8).align = TextAlign::Right;
    Add(OkButton, ControlKind::Button, 76, 237, 96, 14, FormatLocalized(messages, "{OK}")).defaultButton = true;
    Add(CancelButton, ControlKind::Button, 198, 237, 96, 14, FormatLocalized(messages, "{Cancel}"));
  }

  const std::string& Chosen() const { return chosen_; }

  void OnInit() override {
    std::vector<TreeItem> drives;
    for (const std::string& drive : GetTreeDrives()) drives.push_back(FolderItem(drive, drive));
    TreeItem computer;
    computer.text = LocalizedTextOr(objects_.messages, "Win32_Computer", "Computer");
    computer.key = ComputerKey;
    computer.hasChildren = true;
    // The computer row has to go in first: it becomes item 0, the parent the drives are attached
    // to on the next line.
    SetTreeChildren(FolderTree, -1, {computer});
    SetTreeChildren(FolderTree, 0, drives);
    // Judges the starting folder before any input, so OK has the right state and an accepted
    // folder can be confirmed untouched.
    UpdateFolderInfo(request_.initialFolder);
    SetFocus(FolderEdit);
  }

  void OnEditChanged(int id) override {
    if (id == FolderEdit) UpdateFolderInfo(Find(FolderEdit)->text);
  }
  void OnTreeExpanding(int id, int item) override {
    // The key is copied because SetTreeChildren changes the row list it comes from.
    const std::string key = Find(id)->items[item].key;
    std::vector<TreeItem> children;
    // A child's key is its full path: "C:" and "Games" give "C:\Games", which serves in turn as
    // the parent when that row opens.
    for (const std::string& name : GetSubFolders(key)) children.push_back(FolderItem(name, key + "\\" + name));
    SetTreeChildren(id, item, children);
  }
  void OnTreeSelected(int id, int item) override {
    const std::string key = Find(id)->items[item].key;
    if (key == ComputerKey) return;
    // With the leaf name "L", picking "D:" gives "D:\L". An empty leaf name leaves "C:\Games\" in
    // the field, and UpdateFolderInfo drops the last backslash before remembering it.
    Find(FolderEdit)->text = key + "\\" + request_.leafName;
    UpdateFolderInfo(Find(FolderEdit)->text);
  }
  void OnCommand(int id) override {
    switch (id) {
      case RestoreDefault:
        Find(FolderEdit)->text = request_.defaultFolder;
        // Stored at once rather than on OK, so a later Cancel does not undo it; the option flags
        // wait for OK.
        counters_.SetDesktopShortcutChoice(true);
        Find(ShortcutBox)->checked = true;
        // Clears the tree selection, since the field no longer comes from a picked row.
        Find(FolderTree)->selected = -1;
        UpdateFolderInfo(request_.defaultFolder);
        break;
      case OkButton: {
        const bool create = Find(ShortcutBox)->checked;
        counters_.SetDesktopShortcutChoice(create);
        // Sets or clears the shortcut bit alone and leaves the other option flags as they were.
        counters_.SetOptionFlags(create ? counters_.GetOptionFlags() | DesktopShortcutOption
                                        : counters_.GetOptionFlags() & ~DesktopShortcutOption);
        End(DialogOk);
        break;
      }
      case CancelButton:
      case DialogCancel: End(DialogClosed); break;
      default: break;
    }
  }

 private:
  // The argument may refer to the folder field's own text, so this method must not write that
  // field before its last use of it.
  void UpdateFolderInfo(const std::string& typed) {
    const FolderVerdict verdict = JudgeFolder(objects_, typed, request_);
    Find(PromptText)->text = verdict.prompt;
    Find(OkButton)->enabled = verdict.accepted;
    Find(AvailableSpace)->text = verdict.available;
    Find(RequiredSpace)->text = verdict.required;
    // A refused folder leaves the earlier accepted one in place. After "C:\Games" is accepted,
    // typing "C:\Ga;mes" keeps "C:\Games" here, but OK is disabled, so it is not returned.
    if (verdict.accepted) chosen_ = WithoutTrailingBackslashes(typed);
    Redraw();
  }

  // Held by reference, as are the counters, so both must outlive the dialog; the request is
  // copied.
  const DirectoryObjects& objects_;
  DirectoryRequest request_;
  InstallerState::RunCounters& counters_;
  // Empty until the check first accepts a folder.
  std::string chosen_;
};

}  // namespace

FolderVerdict JudgeFolder(const DirectoryObjects& objects, const std::string& folder, const DirectoryRequest& request) {
  // The check gets exactly one trailing backslash however the folder was typed: "C:\Games" and
  // "C:\Games\\" are judged alike.
  const InstallPathCheck check(objects.paths, WithoutTrailingBackslashes(folder) + "\\", request.requiredBytes,
                               request.policy);
  FolderVerdict verdict;
  verdict.accepted = check.IsOk();
  verdict.prompt = verdict.accepted
                       ? RequestPrompt(objects.messages, request)
                       : GetInstallPathErrorText(objects.messages, objects.paths.productData, check.GetCode());
  // The free space is filled in for refused folders too. The last argument differs between the two
  // calls: no free space reads "0.0 MB", while a requirement of 0 reads "--".
  verdict.available = FormatByteSize(objects.messages, check.GetFreeSpace(), false);
  verdict.required = FormatByteSize(objects.messages, request.requiredBytes, true);
  return verdict;
}

std::vector<std::string> GetTreeDrives() {
  std::vector<std::string> drives = {"C:"};
  Drives::DrivesPlatform& platform = Drives::GetDrives();
  // C: and Z: are listed without asking; the loop stops before 'Z', so Z: is not added twice.
  for (char letter = 'D'; letter < 'Z'; ++letter) {
    const std::string root = std::string(1, letter) + ":\\";
    // The drive type is asked for the root "D:\", but "D:" is kept, because users of the key add
    // their own backslash.
    if (platform.GetDriveType(root.c_str()) != Drives::DriveType::NoRootFolder) drives.push_back(root.substr(0, 2));
  }
  drives.push_back("Z:");
  return drives;
}

std::vector<std::string> GetSubFolders(const std::string& folder) {
  std::vector<std::string> names;
  // The names gathered so far are kept if the listing fails, so a missing folder gives an empty
  // list rather than an error.
  Kestrune::Debug::IgnoreFailure(File::Enumerate((folder + "\\").c_str(), &names, CollectFolder, false),
                                 "a folder that cannot be read shows no sub-folders");
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return String::CompareNoCase(a.c_str(), b.c_str()) < 0; });
  return names;
}

std::string DirectoryDialog::Run(Window::WindowBackend& backend, const DirectoryObjects& objects,
                                 const DirectoryRequest& request, InstallerState::RunCounters& counters) {
  DirectoryWindow dialog(backend, objects, request, counters);
  // An empty result stands for everything but OK on an accepted folder, so callers need no
  // separate cancel flag.
  if (dialog.RunModal() != DialogOk || dialog.Chosen().empty()) return "";
  return dialog.Chosen() + "\\";
}

std::string DirectoryDialog::Browse(Window::WindowBackend& backend, const DirectoryObjects& objects,
                                    const std::string& folder, const std::string& unshownText,
                                    InstallerState::RunCounters& counters) {
  // The fields not set here keep their defaults, and Browse relies on them: the empty leafName and
  // the false showShortcut give its behaviour, and requiredBytes of 0 asks for no space.
  DirectoryRequest request;
  request.initialFolder = folder;
  request.defaultFolder = folder;
  request.unshownText = unshownText;
  request.policy = ExistingFolder;
  request.findGame = true;
  return Run(backend, objects, request, counters);
}

}  // namespace Kestrune::Installer
