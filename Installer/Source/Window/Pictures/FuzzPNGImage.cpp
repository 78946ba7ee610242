// Hostile PNG files through both of the installer's PNG readers: the skinned dialogs' bitmaps (libpng)
// and the pages' pictures, which the animation decoder reads as stills; a picture that opens draws a few
// frames.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Installer/Source/Window/Pictures/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune::Installer;
  (void)LoadPngBitmap(data, size);
  const std::vector<std::uint8_t> bytes(data, data + size);
  MNGImage picture;
  if (!picture.Open(bytes)) return 0;
  for (int frame = 0; frame < 4 && !picture.IsFinished(); ++frame) (void)picture.Update();
  return 0;
}
