// Symbol-table XML files: product definitions, product data, localized texts and page metrics. Such a
// file has one element, the root, whose name the caller fixes ("localization", "product_data" ...),
// and the root's text is the table: one symbol per line, a name and a value.
//
//   <localization>
//   # a comment: a line whose name starts with '#'
//   Welcome     Welcome to &lt;{ProductName}&gt;!
//   </localization>
//
// Lines end with CR LF, CR or LF. On each line, after optional spaces and tabs, the name runs to the
// first white space; after the spaces and tabs that follow it, the value is the rest of the line,
// trailing spaces included. XML escapes are resolved before the lines are read. A name met twice
// keeps its first value and gives a warning. REQUIRES external synchronization (like the tables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"

namespace Kestrune::Installer {

// Collects the text of one element and reads it into a table at the element's end. Parsers of files
// that carry a symbol-table block use it for that element.
class SymbolTableBlockParser {
 public:
  // Longest text a block may hold. Larger blocks are refused whole, so that a damaged or hostile file
  // cannot make the installer hold any amount of text.
  static constexpr std::size_t MaxTextBytes = 16 << 20;

  SymbolTableBlockParser();

  void Bind(SymbolTable& table) { table_ = &table; }
  void StartCollecting() { collecting_ = true; }
  // Appends the text while collecting.
  void Collect(const char* text, int length);
  // Reads the collected text into the bound table (SymbolTable::ReadTable) and returns its status,
  // then empties the text and stops collecting. A text above MaxTextBytes defines nothing: the error
  // (level 3, code 109) "The text of element \"%s\" is larger than %u bytes.
  // (SymbolTableBlockParser::FinishBlock)" with the element's name.
  InstallerStatus FinishBlock(const char* elementName);
  // The text collected so far.
  const std::string& Text() const { return text_; }

 private:
  SymbolTable* table_ = nullptr;
  bool collecting_ = false;
  bool tooLarge_ = false;
  std::string text_;
};

// Reads one symbol-table file into one table. Load it with XMLParser::LoadXMLFromDisk (or from an
// archive). Any element other than the root is an error "Unknown element \"%s\"!
// (SymbolTableParser::StartElement)" and "... (SymbolTableParser::EndElement)" (level 3, code 109),
// but the text inside it still belongs to the root's text.
class SymbolTableParser : public XMLParser {
 public:
  // With clearFirst the table is emptied (values and defaults) before the file is parsed; without it
  // the file adds to the table, and names the table already holds keep their values.
  //
  // `knownNames` are the names the installer reads from the table: a name of the file that is not one
  // of them but differs from one only in case or by a slip of one or two letters is a warning (level 2)
  // "The key \"%s\" on line %u is not one the installer reads; \"%s\" is. (SymbolTableParser::EndElement)",
  // since the installer would silently read that value's default. Other names are the author's own.
  SymbolTableParser(SymbolTable& table, std::string rootName, bool clearFirst,
                    std::span<const std::string_view> knownNames = {});

 protected:
  InstallerStatus BeginParse() override;
  InstallerStatus StartElement(const char* name, const char* const* attributes) override;
  InstallerStatus CharacterData(const char* text, int length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndParse() override;

 private:
  SymbolTable& table_;
  const std::string rootName_;
  const bool clearFirst_;
  const std::span<const std::string_view> knownNames_;
  std::uint32_t rootLine_ = 0;  // where the root's text begins
  SymbolTableBlockParser block_;
};

}  // namespace Kestrune::Installer
