/*
 * Fills a symbol table from the text of an XML element. SymbolTableParser accepts only elements
 * with the root name and hands their text to a block parser, which gathers the pieces and lets the
 * table read them as lines once the element ends. BeginParse binds the table, so it has to come
 * before the first element.
 */
#include "Installer/Source/Foundation/App/SymbolTableXML.h"

#include <utility>

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Installer/Source/Foundation/Text/LineReader.h"

namespace Kestrune::Installer {

SymbolTableBlockParser::SymbolTableBlockParser() { text_.reserve(4096); }

void SymbolTableBlockParser::Collect(const char* text, int length) {
  // Text outside a block is ignored, as is the rest of a block that has grown too large.
  if (!collecting_ || tooLarge_) return;
  const auto size = static_cast<std::size_t>(length);
  // This check keeps text_ within MaxTextBytes, so the subtraction does not wrap.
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
  // The reset follows an error too, so the next block starts empty; it comes after the read
  // because the reader was opened on text_.
  text_.clear();
  collecting_ = false;
  tooLarge_ = false;
  return status;
}

SymbolTableParser::SymbolTableParser(SymbolTable& table, std::string rootName, bool clearFirst)
    : table_(table), rootName_(std::move(rootName)), clearFirst_(clearFirst) {}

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
  return block_.FinishBlock(name);
}

InstallerStatus SymbolTableParser::EndParse() { return {}; }

}  // namespace Kestrune::Installer
