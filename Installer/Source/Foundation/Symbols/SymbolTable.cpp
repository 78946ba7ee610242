/*
 * Keeps named texts in two maps, current values and defaults, and replaces braced names in a text
 * with current values. Define writes both maps and Set the current one, which can be rebuilt from
 * the defaults. Expansion runs through one scanner that takes a callback for each reference, while
 * the virtual MissingValue and NoteMissing let a derived table decide what an absent name shows
 * and whether it is recorded. The maps have no lock, so filling must not overlap with reading; the
 * lists of noted names carry their own.
 */
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

#include <algorithm>

#include "Installer/Source/Foundation/Symbols/BuiltInMessages.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Text/LineReader.h"

namespace Kestrune::Installer {

using Kestrune::HashTable::ExactTextKey;

namespace {

std::string Enclosed(char open, std::string_view name, char close) {
  std::string text;
  text.reserve(name.size() + 2);
  text += open;
  text += name;
  text += close;
  return text;
}

}  // namespace

SymbolTable::SymbolTable() : ScopedUse(SymbolTableModule) {
  Kestrune::Using::AddModuleDependency(SymbolTableModule, "Kestrune::Memory");
}

// The pointer leads into the map's own storage, so use it before the table is next changed.
const std::string* SymbolTable::Find(std::string_view name) const {
  std::int32_t index = 0;
  return current_.FindSlot(ExactTextKey::Refer(name), &index) ? &current_.SlotAt(index).value : nullptr;
}

bool SymbolTable::Has(std::string_view name) const { return Find(name) != nullptr; }

bool SymbolTable::IsDefined(std::string_view name) const {
  std::int32_t index = 0;
  return defaults_.FindSlot(ExactTextKey::Refer(name), &index);
}

// Overwrites a stored value in place, so Insert is reached just for a name the map does not hold
// yet.
bool SymbolTable::Store(SymbolMap& map, std::string_view name, std::string_view value) {
  const ExactTextKey key = ExactTextKey::Refer(name);
  if (std::string* stored = map.Find(key)) {
    stored->assign(value);
    return true;
  }
  return map.Insert(key, std::string(value));
}

bool SymbolTable::Set(std::string_view name, std::string_view value) { return Store(current_, name, value); }

bool SymbolTable::Define(std::string_view name, std::string_view value) {
  // The default goes first: if storing it fails, the current value is left alone; if the second
  // step fails, the new default stays.
  return Store(defaults_, name, value) && Store(current_, name, value);
}

// Clearing first is what drops names that were only Set. When an insert fails, the current map is
// left with the part copied so far.
bool SymbolTable::RestoreDefaults() {
  current_.Clear();
  for (std::int32_t index = 0; index < defaults_.Capacity(); ++index) {
    const auto& slot = defaults_.SlotAt(index);
    if (!slot.key.IsEmpty() && !current_.Insert(slot.key, slot.value)) return false;
  }
  return true;
}

void SymbolTable::Clear() {
  current_.Clear();
  defaults_.Clear();
}

// The scan position moves through the source text, not the result, which is why inserted values
// are not expanded again. For "Hi {A} {B" the first pass finds braces at 3 and 5, renders "A" and
// resumes at 6; the second finds no closing brace, so " {B" is copied as it stands. The callback
// receives the whole result built so far and must append to it, not assign.
template <typename RenderReference>
bool SymbolTable::ExpandWith(std::string_view text, RenderReference render, std::size_t limit, std::string& result) {
  result.clear();
  result.reserve(std::min(text.size(), limit));
  std::size_t scan = 0;
  for (;;) {
    const std::size_t open = text.find('{', scan);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    result.append(text, scan, open - scan);
    render(text.substr(open + 1, close - open - 1), result);
    // Tested after each reference, so a refused result has outgrown the limit by at most one
    // stretch of plain text and one rendered value.
    if (result.size() > limit) return false;
    scan = close + 1;
  }
  result.append(text, scan);
  return result.size() <= limit;
}

bool SymbolTable::ExpandWithin(std::string_view text, std::size_t limit, std::string& result) const {
  return ExpandWith(
      text,
      [this](std::string_view name, std::string& expanded) {
        if (const std::string* value = Find(name)) {
          expanded += *value;
        } else {
          // A name is noted even if the expansion later fails on the limit.
          NoteMissing(name);
          expanded += MissingValue(name);
        }
      },
      limit, result);
}

// Unbounded: the texts expanded here are read, never stored back as values.
std::string SymbolTable::Expand(std::string_view text) const {
  std::string result;
  ExpandWithin(text, std::string::npos, result);
  return result;
}

// Picks no reference, so the map is not searched and nothing is noted. FormatLocalizedInV can
// therefore render a message again without recording its names twice.
std::string SymbolTable::RenderMissing(std::string_view text) const {
  return ExpandChosen(text, [](std::string_view) { return false; });
}

std::string SymbolTable::ExpandChosen(std::string_view text,
                                      const std::function<bool(std::string_view name)>& expands) const {
  std::string result;
  ExpandWith(
      text,
      [&](std::string_view name, std::string& rendered) {
        // A reference that was not picked takes the same path as one without a value.
        const std::string* value = expands(name) ? Find(name) : nullptr;
        rendered += value != nullptr ? *value : MissingValue(name);
      },
      std::string::npos, result);
  return result;
}

std::string SymbolTable::MissingValue(std::string_view name) const { return Enclosed('{', name, '}'); }

void SymbolTable::NoteMissing(std::string_view) const {}

// The views passed to visit refer to the live slots, so visit must not change this table, and must
// copy any text it wants to keep.
void SymbolTable::ForEachCurrent(const std::function<void(std::string_view, std::string_view)>& visit) const {
  for (std::int32_t index = 0; index < current_.Capacity(); ++index) {
    const auto& slot = current_.SlotAt(index);
    if (!slot.key.IsEmpty()) visit(slot.key.Text(), slot.value);
  }
}

InstallerStatus SymbolTable::ReadTable(LineReader& reader) {
  InstallerStatus result;
  while (!reader.AtEnd()) {
    reader.SkipSpaces();
    const std::string name = reader.ReadWord();
    // Read before the name is judged, so a comment line is consumed whole and the next turn starts
    // on a new line.
    const std::string value = reader.ReadLine();
    if (name.empty() || name[0] == '#') continue;
    // Has looks at current values, so a name that was only Set counts as a duplicate too. With "A
    // 1" followed by "A 2", A stays "1" and reading goes on.
    if (Has(name)) {
      result.MergeWorse(WarningStatus(FormatString(
          "A symbol table contains multiple entries with the key \"%1$s\". (SymbolTable::ReadTable)", name)));
    } else if (!Define(name, value)) {
      result.MergeWorse(
          ErrorStatus(FormatString("Out of memory storing the symbol \"%s\". (SymbolTable::ReadTable)", name)));
    }
  }
  return result;
}

// Escaping comes before padding, so the column width counts escaped characters: "&" takes five of
// the 49.
std::string SymbolTable::FormatDumpLine(std::string_view name, std::string_view value) {
  return FormatString("%-49s %s", EscapeXml(name), EscapeXml(value));
}

// Search and insertion share one lock, so two threads meeting the same name cannot both add it.
void NotedNames::Note(std::string_view name) {
  std::lock_guard guard(lock_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
}

// Reading and emptying happen under one lock, so no name noted in between is lost. A name already
// taken can be noted again.
std::vector<std::string> NotedNames::Take() {
  std::lock_guard guard(lock_);
  return std::exchange(names_, {});
}

std::string LocalizationTable::MissingValue(std::string_view name) const { return Enclosed('<', name, '>'); }

void LocalizationTable::NoteMissing(std::string_view name) const { missing_.Note(name); }

std::vector<std::string> LocalizationTable::TakeMissingNames() { return missing_.Take(); }

void LocalizationTable::NoteRefused(std::string_view name) const { refused_.Note(name); }

std::vector<std::string> LocalizationTable::TakeRefusedNames() { return refused_.Take(); }

const std::string_view* MessageTable::BuiltInText(std::string_view name) const {
  // Relaxed order suffices to read the switch itself, but it makes no other write of the storing
  // thread visible.
  return builtInTexts_.load(std::memory_order_relaxed) ? FindBuiltInMessage(name) : nullptr;
}

// ExpandChosen also comes here for references it was told not to expand, so a built-in text can
// stand in for a table text that a message refused.
std::string MessageTable::MissingValue(std::string_view name) const {
  const std::string_view* builtIn = BuiltInText(name);
  return builtIn != nullptr ? std::string(*builtIn) : LocalizationTable::MissingValue(name);
}

// Asks the same question as MissingValue, so a name is noted just when it shows as its key.
void MessageTable::NoteMissing(std::string_view name) const {
  if (BuiltInText(name) == nullptr) LocalizationTable::NoteMissing(name);
}

std::string InstallerProductData::MissingValue(std::string_view name) const {
  return name == "DisplayProductName" ? "Installer" : "";
}

std::string InstallerTomeSymbolTable::MissingValue(std::string_view) const { return "?"; }

// The language makes the first call's construction safe across threads; later changes to the table
// get no such protection.
SymbolTable& GetSymbols() {
  static SymbolTable table;
  return table;
}

SymbolTable& GetWebDialog() {
  static SymbolTable table;
  return table;
}

SymbolTable& GetInstallerProductDefs() {
  static SymbolTable table;
  return table;
}

MessageTable& GetInstallerLocalization() {
  static MessageTable table;
  return table;
}

LocalizationTable& GetPageLocalization() {
  static LocalizationTable table;
  return table;
}

LocalizationTable& GetPageVisuals() {
  static LocalizationTable table;
  return table;
}

InstallerProductData& GetInstallerProductData() {
  static InstallerProductData table;
  return table;
}

std::string GetProductTitle() { return GetProductTitle(GetInstallerProductData()); }

std::string GetProductTitle(const InstallerProductData& product) {
  // With neither name present, the lookup of DisplayProductName fails and MissingValue supplies
  // "Installer".
  return product.Expand(product.Has("OverrideTitle") ? "{OverrideTitle}" : "{DisplayProductName}");
}

std::string GetProductTypeCode(const SymbolTable& definitions) {
  if (definitions.Has("ProductTypeCode")) {
    std::string typeCode = definitions.Expand("{ProductTypeCode}");
    if (!typeCode.empty()) return typeCode;
  }
  // If ProductCode is absent as well, a plain SymbolTable returns the reference itself,
  // "{ProductCode}", not an empty text.
  return definitions.Expand("{ProductCode}");
}

}  // namespace Kestrune::Installer
