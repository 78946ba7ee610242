// Untrusted XML through the installer's readers: a symbol-table file, and a document whose regions
// are switched by if and dataset blocks with a symbol-table block inside.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Installer/Source/Foundation/Conditions/ConditionalBlocks.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"

using namespace Kestrune::Installer;

namespace {

// Reads "localization" elements as symbol-table blocks wherever the blocks leave them on.
class BlockDocumentParser : public XMLParser {
 public:
  explicit BlockDocumentParser(SymbolTable& table) { block_.Bind(table); }

 protected:
  InstallerStatus BeginParse() override { return {}; }
  InstallerStatus StartElement(const char* name, const char* const* attributes) override {
    InstallerStatus status;
    if (blocks_.StartElement(name, attributes, &status)) return status;
    if (!blocks_.IsSkipping() && std::strcmp(name, "localization") == 0) block_.StartCollecting();
    return {};
  }
  InstallerStatus CharacterData(const char* text, int length) override {
    block_.Collect(text, length);
    return {};
  }
  InstallerStatus EndElement(const char* name) override {
    if (blocks_.EndElement(name) || std::strcmp(name, "localization") != 0) return {};
    return block_.FinishBlock(name);
  }
  InstallerStatus EndParse() override { return {}; }

 private:
  ConditionalBlocks blocks_{GetConditions(), GetSymbols()};
  SymbolTableBlockParser block_;
};

}  // namespace

// Some conditions are set, so that both branches of the blocks are reached.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  GetConditions().Set("A", true);
  GetConditions().Set("Install-deDE", true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    LocalizationTable table;
    SymbolTableParser parser(table, "localization", true);
    MemoryXMLInput input(data, size);
    Kestrune::Installer::IgnoreStatus(parser.InternalLoad(input, "fuzz.xml"), "any outcome of fuzzed input is fine");
  }
  {
    SymbolTable table;
    BlockDocumentParser parser(table);
    MemoryXMLInput input(data, size);
    Kestrune::Installer::IgnoreStatus(parser.InternalLoad(input, "fuzz.xml"), "any outcome of fuzzed input is fine");
    table.Expand("{a}{b}{c}");
  }
  return 0;
}
