// Hostile file lists through the parser that makes the install's operations from them, then through the
// validate and disk-space phases, which check what the operations' attributes said. No phase that
// touches the disk runs.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/FileListParser/FileListParser.h"
#include "Installer/Source/Engine/Repack/Target/Test/RepackObjectsTestSupport.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"

using namespace Kestrune::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each list starts from the symbols' defaults, as a load does.
  GetSymbols().RestoreDefaults();
  OperationTesting::TestOperationContext context;
  const RepackObjects repack = RepackTesting::ProcessRepackObjects(context.manager);
  context.repackObjects = &repack;
  FileOperationList list;
  {
    FileListParser parser(list, context);
    MemoryXMLInput input(data, size);
    if (parser.InternalLoad(input, "InstallerFileList.xml").IsError()) return 0;
  }
  InstallerStatusList statuses;
  if (list.Validate(statuses, context)) (void)list.CalculateDiskSpaceAndInstallDurations(statuses, context);
  return 0;
}
