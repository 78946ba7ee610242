/*
 * Works out where the game is to go and reads what an earlier installation left: stored paths, the
 * configured locale and the free space on the volume. Folder paths are brought to backslashes with
 * one at the end, which makes prefix tests exact. The locale search runs from
 * GetExistingInstallLocale through FindConfiguredLocale to a directory walk whose callback reads a
 * single file. A locale counts only when its archive is on disk, and the first one found answers
 * all later calls, whatever folder they pass.
 */
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"

// Has to stand before the include: pcre2.h uses it to map names such as pcre2_compile to the
// functions for 8-bit text.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cinttypes>

#include "Installer/Source/Foundation/OperatingSystem/OperatingSystem.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/File/File.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// An empty text becomes a lone backslash, so a caller for whom empty means "no folder" has to test
// for that first.
std::string WithTrailingBackslash(std::string text) {
  if (text.empty() || text.back() != '\\') text.push_back('\\');
  return text;
}

// The locales tried, in order, when the configuration names none.
constexpr std::array<const char*, 13> FallbackLocales = {"enUS", "enGB", "deDE", "esES", "frFR", "koKR", "zhCN",
                                                         "zhTW", "enTW", "enCN", "esMX", "ruRU", "ptBR"};

// Empty means that no locale has been found yet, so a search without result is repeated on the
// next call.
std::string& ExistingInstallLocaleCache() {
  static std::string cache;
  return cache;
}

// The locale named by "SET locale "xxYY"" in the text, or empty.
std::string MatchLocaleSetting(std::string_view text) {
  // The match ignores case, and that includes the two letter classes, so "ENgb" matches too and is
  // returned as spelled in the file.
  static constexpr char Pattern[] = "SET locale \"([a-z]{2}[A-Z]{2})\"";
  int error = 0;
  PCRE2_SIZE errorOffset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(Pattern), PCRE2_ZERO_TERMINATED, PCRE2_CASELESS, &error,
                                   &errorOffset, nullptr);
  if (code == nullptr) return {};
  std::string locale;
  pcre2_match_data* match = pcre2_match_data_create_from_pattern(code, nullptr);
  // The result is one more than the highest group that matched, so 2 means the locale was
  // captured; errors and "no match" are negative. The length is passed because the text has no
  // terminating zero.
  if (match != nullptr &&
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match, nullptr) > 1) {
    // Offsets come in pairs: 0 and 1 enclose the whole match, 2 and 3 the locale. For SET locale
    // "enGB" at the start of a file these are 12 and 16.
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
    locale.assign(text.substr(offsets[2], offsets[3] - offsets[2]));
  }
  // Also reached when no match data could be created; freeing null does nothing.
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  return locale;
}

// Carries the pattern into the directory walk and the result out of it, through the entry's
// userValue.
struct ConfigurationSearch {
  const char* pattern;
  bool examined = false;  // the first matching file that opens ends the walk
  std::string locale;
};

// Returning true continues the walk and false ends it. Files that do not match or cannot be opened
// are passed over. The first one that opens ends the walk even if it names no locale, so later
// files are not consulted.
bool ExamineConfigurationFile(const File::FileEnumerateEntry& entry) {
  auto& search = *static_cast<ConfigurationSearch*>(entry.userValue);
  if (entry.isDirectory || !String::WildcardMatch(entry.name, search.pattern)) return true;
  std::string path;
  if (!JoinPath(path, entry.directoryPath, entry.name)) return true;
  File::FileHandle file = nullptr;
  if (!File::OpenPath(path.c_str(), File::OpenRead | File::OpenExisting, &file)) return true;
  Kestrune::Debug::IgnoreFailure(File::Close(file), "the file was only opened to see that it can be");
  search.examined = true;
  void* block = nullptr;
  std::uint32_t size = 0;
  if (File::ReadFileToBuffer(path.c_str(), &block, &size)) {
    search.locale = MatchLocaleSetting(std::string_view(static_cast<const char*>(block), size));
    // The locale has been copied into its own string by now, so the block can go.
    Memory::FreeBlock(block);
  }
  return false;
}

std::string FindLocaleInConfiguration(const std::string& folder, const char* pattern, std::string_view installFolder) {
  ConfigurationSearch search{pattern, false, {}};
  Kestrune::Debug::IgnoreFailure(
      File::EnumerateDirectoryFilesFirst(folder.c_str(), &search, ExamineConfigurationFile, false),
      "a folder that cannot be read holds no configuration");
  // A locale without its archive is treated as not configured, which lets the caller try its next
  // source.
  if (!search.locale.empty() && !HasInstalledLocaleArchive(search.locale, installFolder)) search.locale.clear();
  return search.locale;
}

}  // namespace

std::string GetBaseInstallLocation(const InstallerProductData& product) {
  if (product.Has("Win32_BaseInstallLocation")) return product.Expand("{Win32_BaseInstallLocation}");
  return GetProgramFilesFolder();
}

std::string GetInstallLocation(const InstallerProductData& product) {
  std::string location = GetBaseInstallLocation(product);
  const std::string appended = product.Expand("{AppendToInstallLocation}");
  if (appended.empty()) return location;
  return WithTrailingBackslash(location + ToBackslashes(appended));
}

bool PathStartsWithFolder(std::string_view path, std::string_view folder, bool strictlyLonger) {
  if (folder.empty()) return false;
  // The final backslash keeps C:\Windows from matching C:\WindowsOld\a.txt. It also means that the
  // path C:\Windows itself, without a backslash, is too short to match.
  const std::string prefix = WithTrailingBackslash(std::string(folder));
  if (strictlyLonger && path.size() <= prefix.size()) return false;
  if (path.size() < prefix.size()) return false;
  return String::CompareNoCaseN(std::string(path.substr(0, prefix.size())).c_str(), prefix.c_str(), prefix.size()) == 0;
}

bool IsUnderWindowsDirectory(OperatingSystem::OperatingSystemPlatform& system, std::string_view path) {
  return PathStartsWithFolder(path, GetWindowsFolder(system), false);
}

bool IsRemovableOrNotAFile(Drives::DrivesPlatform& drives, std::string_view path) {
  const std::string local = ToBackslashes(path);
  return IsOnRemovableDrive(drives, local.c_str()) || !File::IsFile(local.c_str());
}

std::pair<std::string, std::string> SplitRegistryPath(std::string_view text) {
  // The last separator counts because a key may contain some itself: A\B\C is the value C below
  // the key A\B.
  const std::size_t separator = text.find_last_of("/\\");
  if (separator == std::string_view::npos || separator == 0 || separator + 1 == text.size()) {
    return {std::string(text), std::string()};
  }
  return {std::string(text.substr(0, separator)), std::string(text.substr(separator + 1))};
}

std::string ReadPathFromRegistry(std::string_view keyAndValue, std::uint32_t flags) {
  const auto [key, value] = SplitRegistryPath(keyAndValue);
  std::string path;
  if (!ReadProductRegistryString(key.c_str(), value.c_str(), flags, &path)) return {};
  if (File::GetType(path.c_str()) == File::FileTypeMissing) return {};
  path = ToBackslashes(path);
  if (File::IsDirectory(path.c_str())) path = WithTrailingBackslash(std::move(path));
  return path;
}

bool HasInstalledLocaleArchive(std::string_view locale, std::string_view installFolder) {
  const std::string name = "locale-" + std::string(locale) + ".VDA";
  std::string dataFolder, localeFolder, archive;
  return JoinPath(dataFolder, installFolder, "Data") && JoinPath(localeFolder, dataFolder, locale) &&
         JoinPath(archive, localeFolder, name) && File::GetType(archive.c_str()) != File::FileTypeMissing;
}

std::string FindConfiguredLocale(std::string_view installFolder) {
  std::string folder;
  if (!JoinPath(folder, installFolder, "KVF")) return {};
  std::string locale = FindLocaleInConfiguration(folder, "RunOnce*.kvf", installFolder);
  // Reached also when a RunOnce file names a locale whose archive is missing.
  if (locale.empty()) locale = FindLocaleInConfiguration(folder, "Config*.kvf", installFolder);
  return locale;
}

std::string GetExistingInstallLocale(std::string_view installFolder) {
  std::string& cache = ExistingInstallLocaleCache();
  if (!cache.empty()) return cache;
  std::string locale = FindConfiguredLocale(installFolder);
  // Skipped when the configuration gave a locale. With several archives installed, the earliest in
  // the list wins, so enUS comes before deDE.
  for (std::size_t index = 0; locale.empty() && index < FallbackLocales.size(); ++index) {
    if (HasInstalledLocaleArchive(FallbackLocales[index], installFolder)) locale = FallbackLocales[index];
  }
  if (!locale.empty()) cache = locale;
  return locale;
}

InstallerStatus CheckDiskSpace(std::string_view path, std::string_view subject, const char* messageFormat,
                               std::uint64_t requiredBytes) {
  // The target folder may not exist yet, so the space is measured at its nearest existing parent.
  const std::string folder = FindExistingFolder(ToBackslashes(path));
  const std::uint64_t freeBytes = File::GetFreeSpace(folder.c_str());
  if (freeBytes >= requiredBytes) return InstallerStatus();
  char missing[32];
  // Cannot wrap around, since the free space is known to be smaller here: 300 bytes required and
  // 100 free give "200". The buffer holds the 20 digits of the largest 64-bit number.
  std::snprintf(missing, sizeof missing, "%" PRIu64, requiredBytes - freeBytes);
  const std::string subjectText(subject);
  return ErrorStatusWithDetail(
      FormatLocalized(messageFormat, subjectText.c_str(), FormatByteSize(freeBytes, false).c_str(),
                      FormatByteSize(requiredBytes, false).c_str()),
      StatusDetail(StatusCodeDiskFull, missing));
}

}  // namespace Kestrune::Installer
