#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

std::string FormatLocalizedV(const char* format, std::span<const Kestrune::String::FormatArgument> arguments) {
  if (format == nullptr) return {};
  const LocalizationTable& messages = GetInstallerLocalization();
  std::string message;
  const std::string expanded = messages.Expand(format);
  if (FormatArguments(message, MaxLocalizedLength, FormatOverflow::Cut, expanded.c_str(), arguments)) return message;
  std::string keyRendering = messages.RenderMissing(format);
  if (FormatArguments(message, MaxLocalizedLength, FormatOverflow::Cut, keyRendering.c_str(), arguments)) {
    return message;
  }
  if (keyRendering.size() > MaxLocalizedLength) keyRendering.resize(MaxLocalizedLength);
  return keyRendering;
}

std::string LocalizedTextOr(const std::string& key, const std::string& fallback) {
  return GetInstallerLocalization().Has(key) ? FormatLocalized(("{" + key + "}").c_str()) : fallback;
}

}  // namespace Kestrune::Installer
