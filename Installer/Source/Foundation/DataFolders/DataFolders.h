// Where the installer's UI data lives. Inside the installer data archive, UI files sit under "InstallCD"
// roots in variants per product, per locale and per user-interface language; at run time they are
// extracted into a temporary data folder that belongs to this process alone. This module names that
// folder and the language folder and finds a data file under the InstallCD roots of an archive.
//
// Thread safety: every function may be called from any thread. The archive lookups read the product
// definitions they are given, which start-up fills before other threads exist.
#pragma once

#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Locale/Locale.h"

namespace Kestrune::Process {
class ProcessPlatform;
}

namespace Kestrune::Installer {

class SymbolTable;

// The temporary data folder with a trailing '\': a new folder, made when first asked for, that only the
// current user may use, named "Kestrune Installer Temporary Data_" and eight unpredictable hex digits
// inside the private "Kestrune" folder of TMPDIR (else /tmp). A folder that already exists is never
// taken, so nothing in it can come from another run or another user. Empty when no such folder could be
// made; callers must then not write data files anywhere. Backslashes only.
// The run holds the folder's owner lock, "Owner.lock" inside it (Process::OwnerLock, made locked), for
// as long as it uses the folder: that tells other runs that the folder is still in use.
const std::string& GetInstallerTempFolder();
// Where the temporary data folder is made (the "Kestrune" folder of TMPDIR), whether it exists or not:
// the folder a message names when no temporary data folder could be made.
std::string GetInstallerTempFolderParent();
// Removes the temporary data folder with everything in it, then lets go of its owner lock. For the end
// of the run; the folder is not made again.
void RemoveInstallerTempFolder();
// Removes, with everything in them, the temporary data folders of runs that have ended without removing
// their own (a killed run): every folder beside this run's whose owner lock can be taken. Folders whose
// run still goes on, and folders without an owner lock, are left alone. The locks are tried through
// `processes`.
void RemoveEndedInstallerTempFolders(Kestrune::Process::ProcessPlatform& processes);

// The UI language folder of a language: "TraditionalChinese" (Chinese, Taiwan), "SimplifiedChinese"
// (Chinese, China), "German", "UK" (English, United Kingdom), "Spanish", "French", "Italian", "Japanese",
// "Korean", and "English" for every other language and variant.
std::string LanguageFolderName(Kestrune::Locale::LanguageId language);
// The folder of the user's language (Locale::GetHostLocale).
std::string GetLanguageFolderName();

// The InstallCD root that holds the product's own data: "InstallCD\" and the product definitions'
// ProductCode when they define one, else "InstallCD".
std::string ProductInstallCDRoot(const SymbolTable& productDefs);
// The locale variant of a root: root, '\' and the product definitions' LocCode when they define one,
// else the root itself.
std::string LocaleVariantOfRoot(const SymbolTable& productDefs, std::string_view root);

// The first of these that the archive holds (a delete marker counts as absent), with L the locale
// variant of `root` and G = root + "\Global": L\Unpack\<language>\name, L\Unpack\name,
// G\Unpack\<language>\name, G\Unpack\name, root\name. Empty when it holds none. Names and results use
// '\' separators.
std::string FindInRoot(const SymbolTable& productDefs, HTARCHIVE archive, std::string_view name, std::string_view root);
// FindInRoot under "InstallCD\ALL", then under ProductInstallCDRoot.
std::string LocateInstallCDFile(const SymbolTable& productDefs, HTARCHIVE archive, std::string_view name);
// A failure to find an installer data file with the roots LocateInstallCDFile looks under added to its
// message ("It was looked for under "InstallCD\ALL" and "InstallCD\ASHK" ..."): most often the
// product's folder is named unlike the ProductCode.
InstallerStatus NamingInstallCDRoots(const SymbolTable& productDefs, const InstallerStatus& notFound);

}  // namespace Kestrune::Installer
