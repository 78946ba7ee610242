// The host's LocaleSettings (System/Locale/Locale.h) on Linux: the user's language is the locale that
// names the language of messages, the first non-empty one of LC_ALL, LC_MESSAGES and LANG, as the C
// library picks it. A name "language[_TERRITORY][.codeset][@modifier]" maps to the Windows number of
// its language and territory; "C", "POSIX" and no setting at all read as English (United States).
//
// Thread safety: every method may be called from any thread (the environment is only read).
#pragma once

#include <string_view>

#include "Source/System/Locale/Locale.h"

namespace Kestrune::Platform {

class HostLocaleSettings : public Locale::LocaleSettings {
 public:
  Locale::LanguageId GetUserDefaultLanguage() override;
};

// The language identifier of a locale name; LanguageNeutral (sub-language 1) for a language without a
// Windows number, the language's default sub-language for a territory it does not distinguish.
Locale::LanguageId LanguageIdOfLocaleName(std::string_view name);

}  // namespace Kestrune::Platform
