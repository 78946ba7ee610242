// Hostile font files of the installer data through FreeType and the text drawing that uses them: a face
// that loads is measured and draws text of several scripts, its missing glyphs from the stand-in faces.
#include <cstddef>
#include <cstdint>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Tests/Support/FuzzInputFile.h"

using namespace Kestrune::Installer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Kestrune::Testing::FuzzInputFile file(".ttf");
  const std::unique_ptr<Win32Font> font = LoadPrivateFont(file.Write(data, size));
  if (font == nullptr) return 0;
  for (double points : {9.0, 16.0, 48.0}) (void)GetFontMetrics(font.get(), points);
  Kestrune::Window::Surface surface(320, 80);
  DrawTextWithFont(surface, font.get(), "Ashfall Keep 0123 Äö", 16.0, 2, 2, 0xFFFFFFFF, 0xFFFF0000, true);
  (void)MeasureText(font.get(), "Ωμέγα", 24.0);
  // The runs name the face: none may outlive it.
  ClearGlyphRunCache();
  return 0;
}
