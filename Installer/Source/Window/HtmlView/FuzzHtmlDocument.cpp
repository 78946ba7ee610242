// Feeds arbitrary bytes to the HTML engine as a document, lays it out at two widths and draws it, and
// checks it as check-pages does. Seeds: Tests/FuzzCorpus/FuzzHtmlDocument.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/HtmlView/HtmlDocument.h"
#include "Source/System/Process/ProcessPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string html(reinterpret_cast<const char*>(data), size);
  Kestrune::Installer::CheckHtmlDocument(Kestrune::Process::GetHostProcessPlatform(), html, "");
  auto document = Kestrune::Installer::HtmlDocument::Create(Kestrune::Process::GetHostProcessPlatform(), html, "",
                                                            [](const std::string&) { return false; });
  if (document == nullptr) return 0;
  Kestrune::Window::Surface target(160, 120);
  for (int width : {150, 37}) {
    document->Layout(width, 120);
    document->Draw(target, target.Bounds(), 0, document->Height() / 2);
    document->Click(width / 2, 10);
    document->SelectAll();
    document->SelectedText();
  }
  // Each input starts with empty caches, as a new run of the installer does (the document, which
  // holds faces, goes first).
  document.reset();
  Kestrune::Installer::ReleaseFontCache();
  return 0;
}
