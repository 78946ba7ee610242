// The user's language as the installer asks for it: a Windows language identifier, the primary
// language in the low 10 bits and the sub-language (the country or script variant) above them. The
// host's implementation, which reads the locale settings, lives in Source/Platform/Locale.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <cstdint>

namespace Kestrune::Locale {

using LanguageId = std::uint16_t;

// Primary languages the installer tells apart (Windows numbers).
enum PrimaryLanguage : std::uint16_t {
  LanguageNeutral = 0x00,
  LanguageChinese = 0x04,
  LanguageGerman = 0x07,
  LanguageEnglish = 0x09,
  LanguageSpanish = 0x0A,
  LanguageFrench = 0x0C,
  LanguageItalian = 0x10,
  LanguageJapanese = 0x11,
  LanguageKorean = 0x12,
  LanguagePortuguese = 0x16,
};

// Sub-languages the installer tells apart.
enum SubLanguage : std::uint16_t {
  SubLanguageDefault = 1,
  SubLanguageChineseTraditional = 1,  // Taiwan
  SubLanguageChineseSimplified = 2,   // China
  SubLanguageEnglishUnitedStates = 1,
  SubLanguageEnglishUnitedKingdom = 2,
};

constexpr LanguageId MakeLanguageId(std::uint16_t primary, std::uint16_t sub) {
  return static_cast<LanguageId>((sub << 10) | (primary & 0x3FF));
}
constexpr std::uint16_t PrimaryLanguageOf(LanguageId id) { return id & 0x3FF; }
constexpr std::uint16_t SubLanguageOf(LanguageId id) { return id >> 10; }

// English (United States): what a user without locale settings gets.
constexpr LanguageId DefaultLanguageId = MakeLanguageId(LanguageEnglish, SubLanguageEnglishUnitedStates);

class LocaleSettings {
 public:
  virtual ~LocaleSettings() = default;
  // The language of the user's interface, read afresh on every call. A language the host cannot
  // number is LanguageNeutral with the default sub-language.
  virtual LanguageId GetUserDefaultLanguage() = 0;
};

// The host's, defined in Source/Platform/Locale.
LocaleSettings& GetHostLocale();

}  // namespace Kestrune::Locale
