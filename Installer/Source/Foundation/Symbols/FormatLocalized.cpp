#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

#include <algorithm>
#include <vector>

#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

namespace Kestrune::Installer {

namespace {

bool Formats(std::string& message, const std::string& format,
             std::span<const Kestrune::String::FormatArgument> arguments) {
  return FormatArguments(message, MaxLocalizedLength, FormatOverflow::Cut, format.c_str(), arguments);
}

// The texts of the format's references whose directives do not fit the arguments: each one that fails
// when it alone is expanded and every other reference is shown as its key (whose directives are the
// message's own).
std::vector<std::string> RefusedTexts(const LocalizationTable& messages, const char* format,
                                      std::span<const Kestrune::String::FormatArgument> arguments) {
  std::vector<std::string> refused;
  std::string probe;
  // Walks the references only, so they are told apart by the table's own rule.
  messages.ExpandChosen(format, [&](std::string_view name) {
    if (!messages.Has(name)) return false;
    const std::string alone = messages.ExpandChosen(format, [&](std::string_view other) { return other == name; });
    if (!Formats(probe, alone, arguments)) refused.emplace_back(name);
    return false;
  });
  return refused;
}

}  // namespace

std::string FormatLocalizedV(const char* format, std::span<const Kestrune::String::FormatArgument> arguments) {
  return FormatLocalizedInV(GetInstallerLocalization(), format, arguments);
}

std::string FormatLocalizedInV(const LocalizationTable& messages, const char* format,
                               std::span<const Kestrune::String::FormatArgument> arguments) {
  if (format == nullptr) return {};
  std::string message;
  if (Formats(message, messages.Expand(format), arguments)) return message;
  // A text whose directives do not fit is never formatted: it shows as its key, the other texts as they
  // read, and the author is told which text is wrong.
  const std::vector<std::string> refused = RefusedTexts(messages, format, arguments);
  for (const std::string& name : refused) messages.NoteRefused(name);
  const std::string rest = messages.ExpandChosen(
      format, [&](std::string_view name) { return std::find(refused.begin(), refused.end(), name) == refused.end(); });
  if (Formats(message, rest, arguments)) return message;
  std::string keyRendering = messages.RenderMissing(format);
  if (Formats(message, keyRendering, arguments)) return message;
  if (keyRendering.size() > MaxLocalizedLength) keyRendering.resize(MaxLocalizedLength);
  return keyRendering;
}

bool HasLocalizedText(const std::string& key) { return GetInstallerLocalization().Has(key); }

std::string LocalizedTextOr(const std::string& key, const std::string& fallback) {
  return HasLocalizedText(key) ? FormatLocalized(("{" + key + "}").c_str()) : fallback;
}

}  // namespace Kestrune::Installer
