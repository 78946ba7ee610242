// The demo game's message texts against the installer's calls: each text that takes two or more values
// must show them where its sentence says, in the order the code passes them. A text that shows them
// in another order says so with positions ("%2$s").
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {
namespace {

const char* const DemoLocalization = KESTRUNE_SOURCE_DIR "/Samples/InstallerData/InstallCD/ALL/Localization.xml";

// Conversions as the core formatter reads them ("%%" takes no value).
int CountConversions(const std::string& text) {
  static const std::regex conversion(R"(%(\d+\$)?[-+ #0]*\d*(\.\d+)?(ll|I64)?[diouxXcDOUeEfgGsSCpP])");
  const std::string withoutPercents = std::regex_replace(text, std::regex("%%"), "");
  return static_cast<int>(std::distance(
      std::sregex_iterator(withoutPercents.begin(), withoutPercents.end(), conversion), std::sregex_iterator()));
}

struct MessageCase {
  const char* key;
  std::string formatted;  // FormatLocalized as the code that shows the message calls it
  const char* expected;
};

TEST(MessageTextsTest, EveryTextOfSeveralValuesShowsThemWhereItsSentenceSays) {
  LocalizationTable& texts = GetInstallerLocalization();
  SymbolTableParser parser(texts, "localization", true);
  ASSERT_LT(parser.LoadXMLFromDisk(DemoLocalization).GetLevel(), StatusError);

  const MessageCase cases[] = {
      // CheckDiskSpace: the subject, then the free and the required size.
      {"CertainDiskHas%sButNeeds%sToInstall%s",
       FormatLocalized("{CertainDiskHas%sButNeeds%sToInstall%s}", "Ashfall Keep", "0.1 MB", "0.2 MB"),
       "The disk has 0.1 MB free but needs 0.2 MB to install Ashfall Keep."},
      // The install's first log line: the product, the folder, the date.
      {"Installing%sTo%sOn%s",
       FormatLocalized("{Installing%sTo%sOn%s}", "Ashfall Keep", "C:\\Games\\Ashfall Keep", "2026-12-19"),
       "Installing Ashfall Keep to C:\\Games\\Ashfall Keep on 2026-12-19."},
      // The commit and its journal: the object that moves, then where it was to go.
      {"CouldntRename%sTo%s", FormatLocalized("{CouldntRename%sTo%s}", "C:\\a.temp", "C:\\a"),
       "C:\\a.temp could not be renamed to C:\\a."},
      // Registry values: the key, then the value name.
      {"CouldntCreateRegistryKey%s%s", FormatLocalized("{CouldntCreateRegistryKey%s%s}", "Ashfall Keep", "Version"),
       "The registry key Ashfall Keep (Version) could not be made."},
      {"ErrorRemovingRegistryKey%s%s", FormatLocalized("{ErrorRemovingRegistryKey%s%s}", "Ashfall Keep", "Version"),
       "The registry key Ashfall Keep (Version) could not be removed."},
      // File associations: the extension, then the file type.
      {"CouldntRegisterFileAssociation%s%s",
       FormatLocalized("{CouldntRegisterFileAssociation%s%s}", ".keepsave", "AshfallKeep.SavedGame"),
       "The file association .keepsave (AshfallKeep.SavedGame) could not be registered."},
      // File and archive errors: the error code first, then the file.
      {"Error%dOpening%s", FormatLocalized("{Error%dOpening%s}", 2, "Keep.ini"), "Error 2 while opening Keep.ini."},
      {"Error%dClosing%s", FormatLocalized("{Error%dClosing%s}", 5, "Keep.ini"), "Error 5 while closing Keep.ini."},
      {"Error%dReading%s", FormatLocalized("{Error%dReading%s}", 5, "Keep.ini"), "Error 5 reading Keep.ini."},
      {"Error%dWriting%s", FormatLocalized("{Error%dWriting%s}", 5, "Keep.ini"), "Error 5 writing Keep.ini."},
      {"Error%dGettingSizeOf%s", FormatLocalized("{Error%dGettingSizeOf%s}", 5, "Keep.ini"),
       "Error 5 getting the size of Keep.ini."},
      // InstallerFile::Resize: the code, the file, its size.
      {"Error%dCreating%sWith%dBytes", FormatLocalized("{Error%dCreating%sWith%dBytes}", 28, "Keep.ini", 4096),
       "Error 28 making Keep.ini with 4096 bytes."},
      // VDAFile: the code, the entry, the archive (and its disc).
      {"Error%dOpening%sInArchive%s",
       FormatLocalized("{Error%dOpening%sInArchive%s}", 2, "Data\\Keep.ini", "Ashfall Keep.vda"),
       "Error 2 opening Data\\Keep.ini in the archive Ashfall Keep.vda."},
      {"File%sNotInArchive%s", FormatLocalized("{File%sNotInArchive%s}", "Data\\Keep.ini", "Ashfall Keep.vda"),
       "Data\\Keep.ini is not in the archive Ashfall Keep.vda."},
      {"MediaError%dReading%sin%sonDisk%s",
       FormatLocalized("{MediaError%dReading%sin%sonDisk%s}", 5, "Data\\Keep.ini", "Ashfall Keep.vda", "D:"),
       "Error 5 reading Data\\Keep.ini in Ashfall Keep.vda on disc D:."},
      {"MediaError%dReading%sonDisk%s", FormatLocalized("{MediaError%dReading%sonDisk%s}", 5, "Keep.ini", "D:"),
       "Error 5 reading Keep.ini on disc D:."},
      // VDATarget: the archive, then its disc.
      {"ErrorVerifying%sonDisk%s", FormatLocalized("{ErrorVerifying%sonDisk%s}", "Maps.vda", "C:"),
       "The check of Maps.vda on disc C: did not pass."},
      // Source archives: the name asked for, then the one already open.
      {"File%sAlreadyOpenedAs%s", FormatLocalized("{File%sAlreadyOpenedAs%s}", "a.vda", "A.VDA"),
       "The file a.vda is already open as A.VDA."},
      // Whole-file reads: the size, then the file.
      {"NotEnoughMemoryFor%dBytesOf%s", FormatLocalized("{NotEnoughMemoryFor%dBytesOf%s}", 4096, "Keep.ini"),
       "There is not enough memory for 4096 bytes of Keep.ini."},
      // Existing installs: the installed locale, then the update's.
      {"InstallationIsLocale%sButPatchIsForLocale%s",
       FormatLocalized("{InstallationIsLocale%sButPatchIsForLocale%s}", "German", "English"),
       "The installed game is in German, but this update is for English."},
      // The install-folder check: the megabytes the uninstall data needs, then the volume.
      {"Win32_UninstallDataNotEnoughSpace%d%s", FormatLocalized("{Win32_UninstallDataNotEnoughSpace%d%s}", 2, "C:"),
       "The uninstall data needs 2 MB of free space on C:."},
      // DirectX: the version, then the product.
      {"Win32_DirectX%sRequiredFor%s", FormatLocalized("{Win32_DirectX%sRequiredFor%s}", "9.0c", "Ashfall Keep"),
       "DirectX 9.0c is needed by Ashfall Keep, and this computer has an older one. Would you like to install DirectX "
       "now?"},
  };
  std::set<std::string> covered;
  for (const MessageCase& c : cases) {
    EXPECT_EQ(c.formatted, c.expected) << c.key;
    covered.insert(c.key);
  }
  // A new text of several values needs its row here.
  texts.ForEachCurrent([&](std::string_view name, std::string_view value) {
    if (CountConversions(std::string(value)) >= 2) {
      EXPECT_EQ(covered.count(std::string(name)), 1u) << name;
    }
  });
}

}  // namespace
}  // namespace Kestrune::Installer
