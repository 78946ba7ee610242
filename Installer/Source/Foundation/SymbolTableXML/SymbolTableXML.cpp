/*
 * Turns the text of one XML root element into symbol-table entries. The table is bound when
 * parsing begins, the root's start tag switches collecting on, and the text is gathered piece by
 * piece until the end tag, when SymbolTable::ReadTable reads it whole. Lines are not read earlier
 * because a piece of text may end inside a name or value. Names are compared with the known ones
 * just before that, while the collected text still exists.
 */
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Text/LineReader.h"

namespace Kestrune::Installer {

namespace {

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// Letters inserted, removed, changed or two neighbours swapped to turn one name into the other,
// ignoring case (optimal string alignment).
std::size_t Slips(std::string_view a, std::string_view b) {
  // d[i][j] is the least number of slips between the first i letters of a and the first j of b, so
  // row 0 and column 0 are pure insertions or removals.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + changed});
      // Two swapped neighbours cost one slip, not two changes: "Nmae" against "Name" gives 1.
      if (i > 1 && j > 1 && Lower(a[i - 1]) == Lower(b[j - 2]) && Lower(a[i - 2]) == Lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The known name `name` is a slip for, or empty. Short names are left alone: two letters make
// another word of them.
std::string_view MeantName(std::string_view name, std::span<const std::string_view> known) {
  // An exact match must be ruled out against the whole list first, or a known name could be
  // reported as a slip for a similar one listed before it.
  if (std::find(known.begin(), known.end(), name) != known.end()) return {};
  for (std::string_view candidate : known) {
    const std::size_t slips = Slips(name, candidate);
    // Zero slips here means a difference in case only, which counts at any length: "ldap" means
    // "LDAP", but "LDAQ", one slip away, has fewer than eight letters. The first candidate that
    // fits wins.
    if (slips == 0 || (slips <= 2 && std::min(name.size(), candidate.size()) >= 8)) return candidate;
  }
  return {};
}

}  // namespace

SymbolTableBlockParser::SymbolTableBlockParser() { text_.reserve(4096); }

void SymbolTableBlockParser::Collect(const char* text, int length) {
  if (!collecting_ || tooLarge_) return;
  const auto size = static_cast<std::size_t>(length);
  // text_ never exceeds MaxTextBytes, so the subtraction cannot wrap, and a text of exactly that
  // size is still accepted.
  if (size > MaxTextBytes - text_.size()) {
    tooLarge_ = true;
    text_.clear();
    return;
  }
  text_.append(text, size);
}

InstallerStatus SymbolTableBlockParser::FinishBlock(const char* elementName) {
  InstallerStatus status;
  if (tooLarge_) {
    status = ErrorStatus(
        FormatString("The text of element \"%s\" is larger than %u bytes. (SymbolTableBlockParser::FinishBlock)",
                     elementName, static_cast<unsigned>(MaxTextBytes)));
  } else if (table_ != nullptr) {
    LineReader reader;
    reader.Open(text_.data(), text_.size());
    status = table_->ReadTable(reader);
  }
  // The reset runs on the error path too, so the next block starts empty.
  text_.clear();
  collecting_ = false;
  tooLarge_ = false;
  return status;
}

SymbolTableParser::SymbolTableParser(SymbolTable& table, std::string rootName, bool clearFirst,
                                     std::span<const std::string_view> knownNames)
    : table_(table), rootName_(std::move(rootName)), clearFirst_(clearFirst), knownNames_(knownNames) {}

InstallerStatus SymbolTableParser::BeginParse() {
  if (clearFirst_) table_.Clear();
  block_.Bind(table_);
  return {};
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char* const*) {
  if (rootName_ != name) {
    return ErrorStatus(FormatString("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
  }
  block_.StartCollecting();
  rootLine_ = GetCurrentLine();
  return {};
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int length) {
  block_.Collect(text, length);
  return {};
}

InstallerStatus SymbolTableParser::EndElement(const char* name) {
  if (rootName_ != name) {
    return ErrorStatus(FormatString("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
  }
  InstallerStatus status;
  if (!knownNames_.empty()) {
    // The names as ReadTable reads them, each with the line of the file it stands on.
    LineReader reader;
    // This pass must come before FinishBlock, which empties the text. Blank and comment lines
    // still advance the line count.
    reader.Open(block_.Text().data(), block_.Text().size());
    for (std::uint32_t line = rootLine_; !reader.AtEnd(); ++line) {
      reader.SkipSpaces();
      const std::string key = reader.ReadWord();
      reader.ReadLine();
      if (key.empty() || key[0] == '#') continue;
      const std::string_view meant = MeantName(key, knownNames_);
      if (meant.empty()) continue;
      status.MergeWorse(WarningStatus(FormatString(
          "The key \"%s\" on line %u is not one the installer reads; \"%s\" is. (SymbolTableParser::EndElement)", key,
          line, std::string(meant))));
    }
  }
  status.MergeWorse(block_.FinishBlock(name));
  return status;
}

InstallerStatus SymbolTableParser::EndParse() { return {}; }

}  // namespace Kestrune::Installer
