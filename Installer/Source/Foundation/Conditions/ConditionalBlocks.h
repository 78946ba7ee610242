// Conditional and dataset blocks: how the file list and the page files switch regions of their XML on
// and off. The parser that reads such a file owns a ConditionalBlocks, hands it every element first
// and creates nothing for an element while IsSkipping says the region is off.
//
//   <if true_condition="IsAdmin" and_false_condition="{Edition}Installed">
//     <then> ...on... </then>
//     <else> ...off... </else>
//   </if>
//   <dataset name="Expansion1"> <dataset name="deDE"> ... </dataset> </dataset>
//
// An if element tests conditions (Conditions.h) named by its attributes, each value expanded through
// the symbol table it is given first; a dataset element selects content by box level (the product edition),
// locale, or any other condition. Nested regions are off while any enclosing region is off.
// REQUIRES external synchronization (one parser, one thread); the conditions themselves may change on
// other threads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"

namespace Kestrune::Installer {

class Conditions;
class SymbolTable;

// The if, then and else elements. Each open if has a branch bit, 1 while its branch is off; else
// inverts the innermost bit at its start and again at its end, so the content inside else is the
// false branch. then changes nothing.
class ComparisonParser {
 public:
  // The conditions the attributes name, after their values are expanded through `symbols`.
  ComparisonParser(const Conditions& conditions, const SymbolTable& symbols)
      : conditions_(conditions), symbols_(symbols) {}

  // Open if elements that have a branch bit; deeper ones switch their whole region off, since their
  // branch can no longer be told.
  static constexpr std::uint32_t MaxTrackedDepth = 32;

  bool IsSkipping() const { return branches_ != 0 || depth_ > MaxTrackedDepth; }

  // Evaluates the attributes (below) and opens the if with its branch on when the result is true.
  // The result r starts false; in document order each attribute applies, testing its condition only
  // when r is not yet decided:
  //   true_condition, or_true_condition, or_true_condition1..9      r = r or the condition is set
  //   false_condition, or_false_condition, or_false_condition1..9   r = r or the condition is not set
  //   and_true_condition, and_true_condition1..9                    r = r and the condition is set
  //   and_false_condition, and_false_condition1..9                  r = r and the condition is not set
  // An unknown attribute is an error (AttributeParser); the if is then opened with its branch off, so
  // its end still matches it.
  InstallerStatus StartIf(const char* const* attributes);
  void EndIf();
  // The start and the end of an else element.
  void InvertBranch();

 private:
  const Conditions& conditions_;
  const SymbolTable& symbols_;
  std::uint32_t branches_ = 0;  // bit 0 belongs to the innermost tracked if
  std::uint32_t depth_ = 0;     // open if elements
};

// Whether content for the open datasets' names is installed:
//   - box levels (None, AllBoxLevels, Classic, Expansion1, Expansion2, Expansion3): two different ones
//     give false; the chosen one requires the condition "Install-<name>" (None requires nothing, but
//     counts as a box level different from any other);
//   - locales (common, deDE, enCN, enGB, enTW, enUS, esES, esMX, frFR, koKR, ruRU, zhCN, zhTW, ptBR):
//     two different ones give false; one other than common requires "Install-<locale>";
//   - any other name is a condition that must be set.
bool EvaluateDatasets(const Conditions& conditions, std::span<const std::string> names);

// The dataset element; its one attribute, name, is taken as written (not expanded).
class DatasetParser {
 public:
  explicit DatasetParser(const Conditions& conditions) : conditions_(conditions) {}

  bool IsInactive() const { return !active_; }
  // Opens the dataset. Unless an attribute was in error, the region is on exactly when
  // EvaluateDatasets of every open dataset's name is true (on when no open dataset has a name).
  InstallerStatus StartDataset(const char* const* attributes);
  // Closes the innermost dataset, dropping its name (a dataset without one drops nothing).
  void EndDataset();

 private:
  void Evaluate();

  const Conditions& conditions_;
  bool active_ = true;
  std::vector<std::string> names_;         // names of the open datasets, in opening order
  std::vector<std::size_t> namesAtStart_;  // per open dataset: the count of names before it
};

// The two parts as a parser mixes them in: each keeps its own state, and a region is off while
// either says so. Their handlers run whether or not the region is off, so nesting stays balanced.
class ConditionalBlocks {
 public:
  ConditionalBlocks(const Conditions& conditions, const SymbolTable& symbols)
      : comparison_(conditions, symbols), datasets_(conditions) {}

  bool IsSkipping() const { return comparison_.IsSkipping() || datasets_.IsInactive(); }
  // True when the element is if, then, else or dataset; its status is then in *status.
  bool StartElement(const char* name, const char* const* attributes, InstallerStatus* status);
  // True when the element is if, then, else or dataset.
  bool EndElement(const char* name);

 private:
  ComparisonParser comparison_;
  DatasetParser datasets_;
};

}  // namespace Kestrune::Installer
