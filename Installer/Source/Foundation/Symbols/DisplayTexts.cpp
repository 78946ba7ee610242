#include "Installer/Source/Foundation/Symbols/DisplayTexts.h"

#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

std::string FormatByteSize(std::uint64_t bytes, bool dashForZero) {
  if (dashForZero && bytes == 0) return "--";
  if (bytes >= 1000000000ULL) return FormatLocalized("{%.1fGB}", static_cast<double>(bytes) / 1e9);
  return FormatLocalized("{%.1fMB}", static_cast<double>(bytes) / 1e6);
}

std::string GetPrettyName(const LocalizationTable& messages, std::string_view identifier) {
  return FormatLocalized(messages, "{Pretty_%s}", std::string(identifier));
}

}  // namespace Kestrune::Installer
