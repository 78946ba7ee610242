// Hostile uninstall descriptions through the updater, as the next install reads one back: a description
// the updater takes whole must come out as XML that an install after it can read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/Uninstall/UninstallData.h"
#include "Tests/Support/FuzzInputFile.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

using namespace Kestrune::Installer;

namespace {

// Reads any document and keeps nothing.
class AnyDocument : public XMLParser {
 protected:
  InstallerStatus BeginParse() override { return {}; }
  InstallerStatus StartElement(const char*, const char* const*) override { return {}; }
  InstallerStatus CharacterData(const char*, int) override { return {}; }
  InstallerStatus EndElement(const char*) override { return {}; }
  InstallerStatus EndParse() override { return {}; }
};

// Exposes the updater's run over bytes in memory.
class Updater : public UninstallXMLUpdater {
 public:
  explicit Updater(const ConflictManager& manager) : UninstallXMLUpdater(manager, "Dunmarrow") {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const InstallerProductData product;
  const ConflictManager manager(product);
  Updater updater(manager);
  MemoryXMLInput input(data, size);
  if (updater.InternalLoad(input, "Uninstall.xml").IsError()) return 0;
  static Kestrune::Testing::FuzzInputFile updated(".xml");
  if (updater.Create(updated.Path()).IsError() || updater.Close().IsError()) return 0;
  AnyDocument next;
  if (next.LoadXMLFromDisk(updated.Path().c_str()).IsError()) std::abort();
  return 0;
}
