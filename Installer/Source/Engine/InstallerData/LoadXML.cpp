// XMLParser::LoadXML lives here, beside the data locator it resolves names through.
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Files/VDAFile.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

// Yields the accumulated status_ except for a skipped optional file, whose fresh status leaves
// status_ untouched.
InstallerStatus XMLParser::LoadXML(const SymbolTable& productDefs, HTARCHIVE archive, const char* name, bool optional,
                                   bool testUI) {
  std::string resolved = LocateInstallCDFile(productDefs, archive, name);
  const bool located = !resolved.empty();
  if (!located) {
    if (optional) return InstallerStatus();
    resolved = name;
  }
  VDAFile file;
  // Plain concatenation, so the bootstrap folder must end in a separator: "bin/" plus
  // "InstallCD/ALL/Localization.xml" names the file beside the installer.
  const std::string besideInstaller = std::string(GetBootstrapFolder()) + resolved;
  const bool fromDisk = testUI && Kestrune::File::IsFile(besideInstaller.c_str());
  InstallerStatus opened = fromDisk ? file.OpenByName(besideInstaller, nullptr) : file.OpenByName(resolved, archive);
  // Only a name found under no root gets the roots added to its error; a located file that fails
  // to open keeps its own.
  if (!located && opened.IsError()) opened = NamingInstallCDRoots(productDefs, opened);
  // A successful open must bring status_ back below the error level here, or one failed load would
  // block each later load on this parser.
  status_.Merge(opened);
  if (status_.GetLevel() >= StatusError) return status_;
  ArchiveFileXMLInput input(file.GetHandle());
  status_.MergeWorse(InternalLoad(input, resolved.c_str()));
  return status_;
}

}  // namespace Kestrune::Installer
