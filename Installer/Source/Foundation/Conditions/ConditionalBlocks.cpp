/*
 * Turns the if, then, else and dataset elements of an XML file into one answer: whether the
 * current region is on. ConditionalBlocks looks each element name up and passes it to one of two
 * independent parts, ComparisonParser with a stack of branch bits or DatasetParser with a stack of
 * names. Attributes go through tables that map a name to a small handler function, built once on
 * first use. Every start must be matched by its end, even in a region that is off or after an
 * attribute error, because both parts track nesting by counting.
 */
#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"

#include <span>
#include <utility>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/AttributeParser.h"
#include "Installer/Source/Foundation/XML/StringLookupTable.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace Kestrune::Installer {

namespace {

// The result of an if element while its attributes are applied, and what they are tested against.
struct IfEvaluation {
  const Conditions& conditions;
  const SymbolTable& symbols;
  // Starts false, so an if needs at least one "or" attribute to succeed: with and_true_condition
  // alone the result stays false and the condition is never tested.
  bool result = false;

  bool ConditionNamedBy(const char* value) const { return conditions.Test(symbols.Expand(value)); }
};

// The four handlers fold the attributes from left to right with no precedence. For
// true_condition="A" and_false_condition="B" or_true_condition="C" the result is ((A and not B) or
// C), and C is tested only when the part before it is false.
InstallerStatus OrTrue(IfEvaluation& evaluation, const char* value) {
  if (!evaluation.result) evaluation.result = evaluation.ConditionNamedBy(value);
  return {};
}
InstallerStatus OrFalse(IfEvaluation& evaluation, const char* value) {
  if (!evaluation.result) evaluation.result = !evaluation.ConditionNamedBy(value);
  return {};
}
InstallerStatus AndTrue(IfEvaluation& evaluation, const char* value) {
  if (evaluation.result) evaluation.result = evaluation.ConditionNamedBy(value);
  return {};
}
InstallerStatus AndFalse(IfEvaluation& evaluation, const char* value) {
  if (evaluation.result) evaluation.result = !evaluation.ConditionNamedBy(value);
  return {};
}

using IfEntry = AttributeParser<IfEvaluation>::Entry;
using IfAttributeNames = std::vector<std::pair<std::string, AttributeParser<IfEvaluation>::Handler>>;

// Every attribute name of an <if>, with its handler.
IfAttributeNames MakeIfAttributeNames() {
  using Handler = AttributeParser<IfEvaluation>::Handler;
  // Each family is an optional plain name, then a base name alone and with the digits 1 to 9.
  struct Family {
    const char* plainName;
    const char* baseName;
    Handler handler;
  };
  // The two "or" families give 11 names each (plain, base, nine numbered) and the two "and"
  // families 10 each, 42 in all. The digits only make the names distinct, since XML forbids
  // repeating an attribute in one element; they do not affect the order of evaluation.
  const Family families[] = {
      {"true_condition", "or_true_condition", OrTrue},
      {"false_condition", "or_false_condition", OrFalse},
      {nullptr, "and_true_condition", AndTrue},
      {nullptr, "and_false_condition", AndFalse},
  };
  IfAttributeNames names;
  for (const Family& family : families) {
    if (family.plainName != nullptr) names.emplace_back(family.plainName, family.handler);
    names.emplace_back(family.baseName, family.handler);
    for (char digit = '1'; digit <= '9'; ++digit)
      names.emplace_back(family.baseName + std::string(1, digit), family.handler);
  }
  return names;
}

// The entries of `names`, which refer to its texts.
std::vector<IfEntry> IfEntries(const IfAttributeNames& names) {
  std::vector<IfEntry> entries;
  // The binding must be a reference: c_str() of a copied pair would dangle as soon as the loop
  // step ends.
  for (const auto& [name, handler] : names) entries.push_back({name.c_str(), handler});
  return entries;
}

const AttributeParser<IfEvaluation>& IfAttributes() {
  // The parser copies each name, so the names and entries need last only while it is made.
  static const NoDestructor<AttributeParser<IfEvaluation>> table(
      std::span<const IfEntry>{IfEntries(MakeIfAttributeNames())});
  return *table;
}

// The target is the parser's whole list of open names, so a dataset's name is appended behind
// those of the datasets around it.
InstallerStatus AppendDatasetName(std::vector<std::string>& names, const char* value) {
  names.emplace_back(value);
  return {};
}

const AttributeParser<std::vector<std::string>>& DatasetAttributes() {
  static const NoDestructor<AttributeParser<std::vector<std::string>>> table({{"name", AppendDatasetName}});
  return *table;
}

// Number 0 (None) leaves the box level unchosen.
const StringLookupTable& BoxLevels() {
  static const NoDestructor<StringLookupTable> table(
      {{"None", 0}, {"AllBoxLevels", 1}, {"Classic", 2}, {"Expansion1", 3}, {"Expansion2", 4}, {"Expansion3", 5}});
  return *table;
}

// Named because EvaluateDatasets treats this locale apart: it is chosen like any other but needs
// no install condition.
constexpr std::int32_t CommonLocale = 6;

const StringLookupTable& Locales() {
  static const NoDestructor<StringLookupTable> table({{"common", CommonLocale},
                                                      {"deDE", 7},
                                                      {"enCN", 8},
                                                      {"enGB", 9},
                                                      {"enTW", 10},
                                                      {"enUS", 11},
                                                      {"esES", 12},
                                                      {"esMX", 13},
                                                      {"frFR", 14},
                                                      {"koKR", 15},
                                                      {"ruRU", 16},
                                                      {"zhCN", 17},
                                                      {"zhTW", 18},
                                                      {"ptBR", 19}});
  return *table;
}

// One kind of dataset name (box level or locale) as EvaluateDatasets collects it.
struct Choice {
  std::int32_t number = 0;
  std::string name;

  // Takes the number when none is chosen yet; false when a different one already is.
  bool Choose(std::int32_t chosen, const std::string& chosenName) {
    // The first choice is stored. Later ones must repeat it: deDE (7) inside deDE is fine, while
    // enUS (11) inside deDE gives false.
    if (number == 0) {
      number = chosen;
      name = chosenName;
      return true;
    }
    return number == chosen;
  }
};

bool IsInstallSet(const Conditions& conditions, const std::string& name) { return conditions.Test("Install-" + name); }

enum BlockElement : std::int32_t { ElementIf, ElementThen, ElementElse, ElementDataset };

const StringLookupTable& BlockElements() {
  static const NoDestructor<StringLookupTable> table(
      {{"if", ElementIf}, {"then", ElementThen}, {"else", ElementElse}, {"dataset", ElementDataset}});
  return *table;
}

}  // namespace

InstallerStatus ComparisonParser::StartIf(const char* const* attributes) {
  IfEvaluation evaluation{conditions_, symbols_};
  const InstallerStatus status = IfAttributes().ParseAttributes(evaluation, attributes);
  // Counted even when the attributes were in error, because the end of this element will still
  // call EndIf.
  ++depth_;
  if (depth_ <= MaxTrackedDepth) {
    const bool branchOff = status.IsError() || !evaluation.result;
    // The new bit enters at the bottom and pushes the outer ones up. An if that is on inside one
    // that is off turns 1 into binary 10, which is still not zero, so the inner region stays off.
    branches_ = (branches_ << 1) | (branchOff ? 1u : 0u);
  }
  return status;
}

void ComparisonParser::EndIf() {
  // An end without an open if is ignored; otherwise the unsigned depth would wrap around to a huge
  // value.
  if (depth_ == 0) return;
  // Tested before the depth drops. Closing the 33rd if must not shift, since it never pushed a bit
  // and the lowest one belongs to the 32nd.
  if (depth_ <= MaxTrackedDepth) branches_ >>= 1;
  --depth_;
}

void ComparisonParser::InvertBranch() {
  // Beyond the tracked depth the lowest bit belongs to an outer if, and flipping it would change
  // that one's branch.
  if (depth_ <= MaxTrackedDepth) branches_ ^= 1u;
}

// Conflicts and plain conditions are settled in the loop, the install conditions only after it,
// once the final choices are known. For Expansion1 and deDE the answer is true when both
// Install-Expansion1 and Install-deDE are set.
bool EvaluateDatasets(const Conditions& conditions, std::span<const std::string> names) {
  Choice box;
  Choice locale;
  for (const std::string& name : names) {
    std::int32_t number = 0;
    if (BoxLevels().Find(name, &number)) {
      if (!box.Choose(number, name)) return false;
    } else if (Locales().Find(name, &number)) {
      if (!locale.Choose(number, name)) return false;
    } else if (!conditions.Test(name)) {
      return false;
    }
  }
  if (box.number != 0 && !IsInstallSet(conditions, box.name)) return false;
  if (locale.number == 0 || locale.number == CommonLocale) return true;
  return IsInstallSet(conditions, locale.name);
}

InstallerStatus DatasetParser::StartDataset(const char* const* attributes) {
  // Recorded before the attributes are read, so EndDataset finds a mark to return to even if this
  // dataset adds no name or fails.
  namesAtStart_.push_back(names_.size());
  const InstallerStatus status = DatasetAttributes().ParseAttributes(names_, attributes);
  // After an error the region keeps the state it had before this element.
  if (!status.IsError()) Evaluate();
  return status;
}

void DatasetParser::EndDataset() {
  if (namesAtStart_.empty()) return;
  // With Expansion1 open at mark 0 and deDE inside it at mark 1, closing the inner one cuts the
  // list back to one name.
  names_.resize(namesAtStart_.back());
  namesAtStart_.pop_back();
  // The outer region is judged afresh, not restored, so a condition that changed in the meantime
  // counts from here on.
  Evaluate();
}

void DatasetParser::Evaluate() { active_ = names_.empty() || EvaluateDatasets(conditions_, names_); }

// For any other element this returns false and leaves *status untouched, so the caller may read it
// only after a true result.
bool ConditionalBlocks::StartElement(const char* name, const char* const* attributes, InstallerStatus* status) {
  std::int32_t element = 0;
  if (!BlockElements().Find(name, &element)) return false;
  *status = InstallerStatus();
  switch (element) {
    case ElementIf: *status = comparison_.StartIf(attributes); break;
    case ElementElse: comparison_.InvertBranch(); break;
    case ElementDataset: *status = datasets_.StartDataset(attributes); break;
    default:  // then
      break;
  }
  return true;
}

bool ConditionalBlocks::EndElement(const char* name) {
  std::int32_t element = 0;
  if (!BlockElements().Find(name, &element)) return false;
  switch (element) {
    case ElementIf: comparison_.EndIf(); break;
    // The second inversion undoes the one at the start of else: a bit of 1 becomes 0 inside else
    // and 1 again after it, ready for EndIf.
    case ElementElse: comparison_.InvertBranch(); break;
    case ElementDataset: datasets_.EndDataset(); break;
    default:  // then
      break;
  }
  return true;
}

}  // namespace Kestrune::Installer
