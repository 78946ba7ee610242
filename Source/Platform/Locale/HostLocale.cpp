/*
 * Derives the user's default language number from the locale variables in the environment. The
 * first variable with a value supplies a name such as "de_AT.UTF-8", which is cut down to language
 * and territory. Two constant tables then turn those into a primary and a sub-language number,
 * which MakeLanguageId combines. Nothing is cached, so each query reads the environment again.
 */
#include "Source/Platform/Locale/internal/HostLocale.h"

#include <cstdlib>

#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Platform {

namespace {

using Locale::LanguageId;
using Locale::MakeLanguageId;

struct LanguageNumber {
  const char* code;  // ISO 639 as the C library writes it
  std::uint16_t primary;
};

// Searched from the top for an exact, case-sensitive match. Several codes may share one number:
// "nb", "nn" and "no" all give 0x14 and so share its territory rows too.
constexpr LanguageNumber LanguageNumbers[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14},
    {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sk", 0x1B},
    {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"id", 0x21}, {"uk", 0x22}, {"be", 0x23},
    {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"vi", 0x2A}, {"eu", 0x2D}, {"hi", 0x39},
};

struct TerritoryNumber {
  std::uint16_t primary;
  const char* territory;  // ISO 3166 as the C library writes it
  std::uint16_t sub;
};

// The variants Windows numbers for the languages whose variants matter somewhere; every other
// territory of a language is its default sub-language.
constexpr TerritoryNumber TerritoryNumbers[] = {
    {0x04, "TW", 1},  {0x04, "CN", 2},  {0x04, "HK", 3},  {0x04, "SG", 4},  {0x04, "MO", 5},  {0x07, "DE", 1},
    {0x07, "CH", 2},  {0x07, "AT", 3},  {0x07, "LU", 4},  {0x07, "LI", 5},  {0x09, "US", 1},  {0x09, "GB", 2},
    {0x09, "AU", 3},  {0x09, "CA", 4},  {0x09, "NZ", 5},  {0x09, "IE", 6},  {0x09, "ZA", 7},  {0x09, "JM", 8},
    {0x09, "BZ", 10}, {0x09, "TT", 11}, {0x09, "ZW", 12}, {0x09, "PH", 13}, {0x09, "IN", 16}, {0x09, "MY", 17},
    {0x09, "SG", 18}, {0x0A, "ES", 3},  {0x0A, "MX", 2},  {0x0A, "GT", 4},  {0x0A, "CR", 5},  {0x0A, "PA", 6},
    {0x0A, "DO", 7},  {0x0A, "VE", 8},  {0x0A, "CO", 9},  {0x0A, "PE", 10}, {0x0A, "AR", 11}, {0x0A, "EC", 12},
    {0x0A, "CL", 13}, {0x0A, "UY", 14}, {0x0A, "PY", 15}, {0x0A, "BO", 16}, {0x0A, "SV", 17}, {0x0A, "HN", 18},
    {0x0A, "NI", 19}, {0x0A, "PR", 20}, {0x0A, "US", 21}, {0x0C, "FR", 1},  {0x0C, "BE", 2},  {0x0C, "CA", 3},
    {0x0C, "CH", 4},  {0x0C, "LU", 5},  {0x0C, "MC", 6},  {0x10, "IT", 1},  {0x10, "CH", 2},  {0x13, "NL", 1},
    {0x13, "BE", 2},  {0x14, "NO", 1},  {0x16, "BR", 1},  {0x16, "PT", 2},  {0x1D, "SE", 1},  {0x1D, "FI", 2},
};

// Chinese named by script rather than territory ("zh_CN" is far more common than either).
constexpr std::uint16_t ChineseWithoutTerritory = 2;

// The order is the precedence POSIX gives these variables for messages. An empty value counts as
// unset and lets the next one decide. The result points into the environment, so it must be used
// before the variable is changed.
const char* LocaleSetting() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

}  // namespace

LanguageId LanguageIdOfLocaleName(std::string_view name) {
  // Drops codeset and modifier: "de_AT.UTF-8" and "de_AT@euro" both leave "de_AT". With neither
  // present, find_first_of returns npos and the whole name stays.
  const std::string_view beforeCodeset = name.substr(0, name.find_first_of(".@"));
  if (beforeCodeset.empty() || beforeCodeset == "C" || beforeCodeset == "POSIX") return Locale::DefaultLanguageId;
  const std::size_t underscore = beforeCodeset.find('_');
  const std::string_view language = beforeCodeset.substr(0, underscore);
  const std::string_view territory =
      underscore == std::string_view::npos ? std::string_view() : beforeCodeset.substr(underscore + 1);
  for (const LanguageNumber& known : LanguageNumbers) {
    if (language != known.code) continue;
    for (const TerritoryNumber& variant : TerritoryNumbers) {
      // The territory alone is not enough: "CH" is 2 under German, 4 under French and 2 under
      // Italian. "de_AT" matches the row {0x07, "AT", 3}.
      if (variant.primary == known.primary && territory == variant.territory)
        return MakeLanguageId(known.primary, variant.sub);
    }
    // Reached only when no row matched. Plain "zh" gets the same number as "zh_CN", while an
    // unlisted territory falls through to the default sub-language below.
    if (known.primary == Locale::LanguageChinese && territory.empty())
      return MakeLanguageId(known.primary, ChineseWithoutTerritory);
    return MakeLanguageId(known.primary, Locale::SubLanguageDefault);
  }
  // A language missing from the table gives the neutral language, unlike an empty name, "C" or
  // "POSIX", which give DefaultLanguageId.
  return MakeLanguageId(Locale::LanguageNeutral, Locale::SubLanguageDefault);
}

LanguageId HostLocaleSettings::GetUserDefaultLanguage() {
  // Only the first non-empty variable counts: with LC_ALL set to "C", LANG is not consulted even
  // if it names a language.
  const char* setting = LocaleSetting();
  return setting != nullptr ? LanguageIdOfLocaleName(setting) : Locale::DefaultLanguageId;
}

}  // namespace Kestrune::Platform

namespace Kestrune::Locale {

LocaleSettings& GetHostLocale() {
  static NoDestructor<Platform::HostLocaleSettings> host;
  return *host;
}

}  // namespace Kestrune::Locale
