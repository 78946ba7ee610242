// Feeds arbitrary bytes to the page parser as a page file and builds what it reads into a page view of
// its own; what the page asks to run after its parse is dropped.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Pages/PageParser/InstallerPageParser.h"
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Kestrune::Installer::ProcessPageHost host(Kestrune::Installer::MakeProcessObjects());
  Kestrune::Installer::PageView& view = host.Page();
  Kestrune::Installer::MemoryXMLInput input(data, size);
  {
    view.Loads().BeginParse();
    Kestrune::Installer::InstallerPageParser parser(view);
    Kestrune::Installer::IgnoreStatus(parser.InternalLoad(input, "Fuzz.xml"), "any outcome of fuzzed input is fine");
    view.Loads().EndParse();
  }
  view.Loads().TakeDeferred();
  view.SetRedirect({});
  view.Clear();
  return 0;
}
