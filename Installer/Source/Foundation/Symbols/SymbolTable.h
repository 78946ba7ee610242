// Symbol tables: the named texts, settings and product facts that drive the installer. Any text may
// refer to a value by writing its name in braces, "{ProductName}"; SymbolTable::Expand substitutes
// such references. Each table holds current values and defaults; the XML loader fills a table with
// Define, run-time code with Set. Names match exactly (case-sensitive).
// A table has no lock: tables are filled at start-up and by page and file-list processing on the UI
// thread; other threads only read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <mutex>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/HashTable/HashTable.h"
#include "Source/System/Module/ModuleRegistry.h"

namespace Kestrune::Installer {

// The module every table holds a use of for its lifetime; it depends on "Kestrune::Memory", so the
// allocator stack outlives every table.
inline constexpr char SymbolTableModule[] = "SymbolTable";

class LineReader;

// The longest value a file list's replace may build.
inline constexpr std::size_t MaxExpandedValue = 1u << 20;

class SymbolTable : public Kestrune::Using::ScopedUse {
 public:
  SymbolTable();
  // Releases both maps, then the module use.
  virtual ~SymbolTable() = default;
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  // True when the name has a current value (an empty value counts).
  bool Has(std::string_view name) const;
  // Sets the current value, creating the entry; the default is not touched. False, with an error
  // record, when memory ran out.
  bool Set(std::string_view name, std::string_view value);
  // Sets the default value and the current value; false as Set.
  bool Define(std::string_view name, std::string_view value);
  // The current values become a copy of the defaults: names that were only Set disappear. False as Set.
  bool RestoreDefaults();
  // Empties current values and defaults.
  void Clear();

  // The text with every "{name}" replaced by the name's current value, or MissingValue(name) when it
  // has none. The name is everything between a "{" and the first "}" after it (another "{"
  // included); inserted values are never expanded again; a "{" without a later "}" leaves the rest of
  // the text as it is. Never fails.
  std::string Expand(std::string_view text) const;
  // Expand for a value that is to be stored: false, `result` unspecified, once the expansion would pass
  // `limit` bytes, so a value built from itself ({B}{B} again and again) cannot fill memory.
  bool ExpandWithin(std::string_view text, std::size_t limit, std::string& result) const;
  // The text with every reference rendered as MissingValue, whatever the table holds: the text as
  // it reads when no value exists.
  std::string RenderMissing(std::string_view text) const;
  // The text with the references `expands` picks (it is asked once for each, in order) replaced by their
  // values, and every other one, or one without a value, rendered as MissingValue. Only Expand notes a
  // name as missing (NoteMissing).
  std::string ExpandChosen(std::string_view text, const std::function<bool(std::string_view name)>& expands) const;

  // What Expand inserts for a name without a current value: here the reference as written.
  virtual std::string MissingValue(std::string_view name) const;
  // Called by Expand for each name it renders because the table has no value for it; here nothing.
  virtual void NoteMissing(std::string_view name) const;

  // Calls visit for every current entry, in the table's iteration order.
  void ForEachCurrent(const std::function<void(std::string_view name, std::string_view value)>& visit) const;

  // Reads symbol-table text (the text of a symbol-table file's root): one symbol a line, a name up to
  // the first white space, then after the spaces and tabs behind it the value, the rest of the line; a
  // name starting with '#' makes the line a comment. Each symbol is defined with Define. A name the
  // table already holds keeps its value and gives a warning; the result is ok or the worst warning met
  // (an error when memory ran out).
  InstallerStatus ReadTable(LineReader& reader);

  // Writes every entry the table's files defined (Define), with its current value, in the table's
  // iteration order, through writer.WriteLine as one line "%-49s %s" of the XML-escaped name and value.
  // Names only Set at run time (a page's input fields and the messages shown under them) are not the
  // table's texts and are left out. Every line is written; the worst status returns.
  template <typename LineWriter>
  InstallerStatus Dump(LineWriter& writer) const {
    InstallerStatus worst;
    ForEachCurrent([&](std::string_view name, std::string_view value) {
      if (!IsDefined(name)) return;
      worst.MergeWorse(writer.WriteLine(FormatDumpLine(name, value).c_str()));
    });
    return worst;
  }

 private:
  using SymbolMap = Kestrune::HashTable::OpenAddressingTable<Kestrune::HashTable::ExactTextKey, std::string>;

  // The current value, or null.
  const std::string* Find(std::string_view name) const;
  // True when the name has a default (it was defined).
  bool IsDefined(std::string_view name) const;
  static std::string FormatDumpLine(std::string_view name, std::string_view value);
  static bool Store(SymbolMap& map, std::string_view name, std::string_view value);
  // The expansion into result with each reference rendered by render; false once it passes limit.
  template <typename RenderReference>
  static bool ExpandWith(std::string_view text, RenderReference render, std::size_t limit, std::string& result);

  SymbolMap current_;
  SymbolMap defaults_;
};

// Names noted from any thread, each once, in the order first met.
class NotedNames {
 public:
  void Note(std::string_view name);
  // The names noted since the last call.
  std::vector<std::string> Take();

 private:
  std::mutex lock_;
  std::vector<std::string> names_;  // guarded by lock_
};

// Message, page text and page metric tables: a missing name renders as "<name>", so an untranslated
// message shows its key, and the name is remembered for the author (TakeMissingNames). So is a text
// that a message refused because its %-directives do not fit the message's arguments (NoteRefused).
class LocalizationTable : public SymbolTable {
 public:
  std::string MissingValue(std::string_view name) const override;
  void NoteMissing(std::string_view name) const override;
  // The missing names rendered since the last call, each once, in the order first met. Any thread.
  std::vector<std::string> TakeMissingNames();
  // Notes the name of a text a message refused (FormatLocalized); any thread.
  void NoteRefused(std::string_view name) const;
  // The refused names noted since the last call, each once, in the order first met. Any thread.
  std::vector<std::string> TakeRefusedNames();

 private:
  mutable NotedNames missing_;
  mutable NotedNames refused_;
};

// The message table (Localization.xml). Once the installer's own texts are on (start-up turns them on
// before it loads the product's table), a key the table lacks shows the built-in text of it
// (BuiltInMessages.h), and only a key without one renders, and is noted, as missing; a bare table renders
// every key it lacks.
class MessageTable : public LocalizationTable {
 public:
  void SetBuiltInTexts(bool on) { builtInTexts_.store(on, std::memory_order_relaxed); }
  std::string MissingValue(std::string_view name) const override;
  void NoteMissing(std::string_view name) const override;

 private:
  // The built-in text of the name while they are on, else null.
  const std::string_view* BuiltInText(std::string_view name) const;

  std::atomic<bool> builtInTexts_{false};
};

// Product values: a missing name renders as the empty text, except DisplayProductName, which renders as
// "Installer" so a title is never empty.
class InstallerProductData : public SymbolTable {
 public:
  std::string MissingValue(std::string_view name) const override;
};

// The table start-up builds to expand archive name templates: a missing name renders as "?".
class InstallerTomeSymbolTable : public SymbolTable {
 public:
  std::string MissingValue(std::string_view name) const override;
};

// The process-wide tables, each built on first use and destroyed at exit.
// Run-time values: BootstrapEXE, InternalArchive, page input fields, values of the file list's replace.
SymbolTable& GetSymbols();
// Texts of the progress dialog's web area.
SymbolTable& GetWebDialog();
// Product definitions (ProductDefs.xml): LocCode, ProductCode, ProductTypeCode and the like.
SymbolTable& GetInstallerProductDefs();
// Message texts (Localization.xml): the table of FormatLocalized.
MessageTable& GetInstallerLocalization();
// Texts of the pages (PageLocalization.xml).
LocalizationTable& GetPageLocalization();
// Metrics of the pages (PageVisuals.xml).
LocalizationTable& GetPageVisuals();
// Product values (ProductVariant.xml, then ProductData.xml).
InstallerProductData& GetInstallerProductData();

// The product's title: "{OverrideTitle}" expanded through the product values when it has a current
// value there, else "{DisplayProductName}"; of the process's product values, or of `product`.
std::string GetProductTitle();
std::string GetProductTitle(const InstallerProductData& product);
// "{ProductTypeCode}" expanded through the product definitions; "{ProductCode}" when ProductTypeCode
// has no current value there or expands to the empty text.
std::string GetProductTypeCode(const SymbolTable& definitions);

}  // namespace Kestrune::Installer
