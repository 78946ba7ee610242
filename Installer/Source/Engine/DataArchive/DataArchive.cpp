#include "Installer/Source/Engine/DataArchive/DataArchive.h"

#include <array>
#include <atomic>
#include <cstdio>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/NoDestructor/NoDestructor.h"
#include "Source/System/Drives/Drives.h"
#include "Source/System/String/String.h"

namespace Kestrune::Installer {

namespace {

// Archives opened by the template walk keep their per-entry delta flags.
constexpr std::uint32_t TemplateOpenFlags = TFILE_OPEN_KEEP_DELTA_FLAGS;

std::array<std::string, ArchiveNameTemplateCount> MakeArchiveNameTemplates() {
  std::array<std::string, ArchiveNameTemplateCount> templates;
  std::size_t next = 0;
  templates[next++] = "{BootstrapEXE}";
  templates[next++] = "{Bundle}standalone.VDA";
  templates[next++] = "{BootstrapPath}Installer UI.vda";
  templates[next++] = "{BootstrapPath}Installer Tome.vda";
  for (int tome = 2; tome <= 15; ++tome) templates[next++] = FormatString("{BootstrapPath}Installer Tome %d.vda", tome);
  templates[next++] = "{CD0}Installer UI.vda";
  templates[next++] = "{CD0}Installer Tome.vda";
  for (int disc = 1; disc <= 14; ++disc)
    templates[next++] = FormatString("{CD%d}Installer Tome %d.vda", disc, disc + 1);
  return templates;
}

std::atomic<DiscPrompt*> discPrompt{nullptr};

// The open's status when it refused an archive that is not authentic or damaged; ok otherwise.
InstallerStatus RefusalOf(const InstallerStatus& opened) {
  const StatusDetail detail = opened.GetDetail();
  if (opened.IsError() && (detail.text == NotAuthenticDetail || detail.text == DamagedArchiveDetail)) return opened;
  return InstallerStatus();
}

}  // namespace

const std::string& ArchiveNameTemplate(std::size_t index) {
  static const NoDestructor<std::array<std::string, ArchiveNameTemplateCount>> templates(MakeArchiveNameTemplates());
  return templates->at(index);
}

std::string DiscLabel(int disc) { return FormatString("RynDisc%d", disc + 1); }

bool FindDiscVolume(std::string_view label, std::string_view fileName, std::string& root) {
  const std::string wanted(label);
  Kestrune::Drives::DrivesPlatform& drives = Kestrune::Drives::GetDrives();
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    root = std::string(1, letter) + ":\\";
    std::string volumeLabel;
    if (!drives.GetVolumeLabel(root.c_str(), &volumeLabel) || volumeLabel.empty()) continue;
    if (!wanted.empty() && !Kestrune::String::EqualsNoCase(wanted.c_str(), volumeLabel.c_str())) continue;
    // Without a file name the label alone decides (a disc element may name only its title).
    if (fileName.empty()) return true;
    InstallerFile file;
    if (file.Open(root + std::string(fileName)).GetLevel() < StatusWarning) return true;
  }
  root.clear();
  return false;
}

std::string FindFileOnDisc(std::string_view label, std::string_view fileName) {
  std::string root;
  FindDiscVolume(label, fileName, root);
  return root;
}

void FindInstallationDiscs(SymbolTable& tomes) {
  for (std::size_t index = 0; index < ArchiveNameTemplateCount; ++index) {
    int disc = -1;
    char name[256];
    if (std::sscanf(ArchiveNameTemplate(index).c_str(), "{CD%d}%255[^?]", &disc, name) != 2) continue;
    if (disc < 0 || disc >= DiscCount) continue;
    const std::string root = FindFileOnDisc(DiscLabel(disc), name);
    if (!root.empty()) tomes.Set(FormatString("CD%d", disc), root);
  }
}

InstallerStatus FindInstallerDataArchive(VDAArchive& archive, std::string& name, const SymbolTable& tomes,
                                         const SymbolTable& productDefs) {
  const char* optOut = GetCommandLineOption(CommandLineOption::OptOut);
  const std::vector<std::string> patchList = GetPatchListValues();
  if (optOut[0] != '\0') {
    name = tomes.Expand("{BootstrapPath}") + optOut;
    const InstallerStatus opened = archive.OpenEx(name, InstallerDataArchivePriority, 0);
    // An archive without the installer's messages cannot be the installer's data.
    if (archive.IsOpen() && LocateInstallCDFile(productDefs, archive.GetHandle(), "Localization.xml").empty())
      IgnoreStatus(archive.Close(), "the archive was only read");
    return RefusalOf(opened);
  }
  if (GetCommandLineOption(CommandLineOption::PatchList)[0] != '\0' && !patchList.empty()) {
    name = tomes.Expand("{BootstrapPath}") + patchList.front();
    return RefusalOf(archive.OpenEx(name, InstallerDataArchivePriority, 0));
  }
  InstallerStatus refusal;
  for (std::size_t index = 0; index < ArchiveNameTemplateCount; ++index) {
    name = tomes.Expand(ArchiveNameTemplate(index));
    if (name.find('?') != std::string::npos) continue;
    const InstallerStatus opened = archive.OpenEx(name, InstallerDataArchivePriority, TemplateOpenFlags);
    if (opened.GetLevel() < StatusError) return InstallerStatus();
    if (!refusal.IsError()) refusal = RefusalOf(opened);
  }
  return refusal;
}

void SetDiscPrompt(DiscPrompt* prompt) { discPrompt.store(prompt); }

std::string PromptForDisc(std::string_view label, std::string_view fileName, std::string_view displayName) {
  const std::string display(displayName);
  if (IsUnattended()) {
    ShowResultBox(WarningStatus(FormatLocalized("{PleaseInsertCD%s}", display)), GetProductTitle(),
                  FormatLocalized("{OK}").c_str(), FormatLocalized("{Cancel}").c_str(), 2);
    return "";
  }
  DiscPrompt* prompt = discPrompt.load();
  return prompt != nullptr ? prompt->RequestDisc(std::string(label), std::string(fileName), display) : "";
}

}  // namespace Kestrune::Installer
