// Skin pictures for tests, made here: a picture source that serves files from a map, and the art of a
// skin (a dark panel with cut corners, a bar well and an amber fill, labelled buttons). The dialog font
// must be set up (a DialogSandbox) before the labelled pictures are drawn.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/SkinnedControls/internal/SkinResourceManager.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer::Testing {

// Pictures by path; remembers every path asked for.
class FakePictures : public SkinPictureSource {
 public:
  bool ReadPicture(const std::string& path, std::vector<std::uint8_t>* bytes) override {
    asked.push_back(path);
    const auto found = files.find(path);
    if (found == files.end()) return false;
    *bytes = found->second;
    return true;
  }
  std::map<std::string, std::vector<std::uint8_t>> files;
  std::vector<std::string> asked;
};

// A picture of one colour (0xAARRGGBB).
inline std::vector<std::uint8_t> PngOf(int width, int height, std::uint32_t pixel) {
  Window::Surface surface(width, height);
  surface.Fill(surface.Bounds(), pixel);
  return Window::EncodePng(surface);
}

inline std::vector<std::uint8_t> PanelPicture(int width, int height) {
  Window::Surface panel(width, height);
  for (int y = 0; y < height; ++y) {
    const int shade = 0x30 - y * 0x20 / height;
    panel.Fill({0, y, width, y + 1}, 0xFF000000u | shade << 16 | (shade + 8) << 8 | (shade + 16));
  }
  panel.Fill({0, 0, width, 32}, 0xFF3A4652);
  panel.Fill({0, 32, width, 33}, 0xFF5A6E80);
  for (int corner = 0; corner < 5; ++corner) {  // the cut corners show the window behind
    panel.Fill({0, corner, 5 - corner, corner + 1}, 0);
    panel.Fill({width - 5 + corner, corner, width, corner + 1}, 0);
  }
  return Window::EncodePng(panel);
}

inline std::vector<std::uint8_t> BarPicture(int width, int height, bool filled) {
  Window::Surface bar(width, height);
  if (filled) {
    for (int y = 10; y < height - 10; ++y)
      bar.Fill({12, y, width - 12, y + 1}, y < height / 2 ? 0xFFF0A030 : 0xFFD07818);
  } else {
    bar.Fill({8, 6, width - 8, height - 6}, 0xFF505A64);
    bar.Fill({10, 8, width - 10, height - 8}, 0xFF14181C);
  }
  return Window::EncodePng(bar);
}

// A button in the colour (0xAARRGGBB) with the label in its middle.
inline std::vector<std::uint8_t> ButtonPicture(int width, int height, const std::string& label,
                                               std::uint32_t face = 0xFF9C4128) {
  Window::Surface button(width, height);
  button.Fill(button.Bounds(), 0xFF6E2A1C);
  button.Fill({2, 2, width - 2, height - 2}, face);
  DrawDialogText(button, label, (width - MeasureDialogText(label)) / 2, (height - DialogLineHeight()) / 2, 0xFFF4E6D0);
  return Window::EncodePng(button);
}

// The faces of the dialogs' own buttons while the pointer is on one and while one is held down.
constexpr std::uint32_t SkinButtonOverFace = 0xFFC85A38;
constexpr std::uint32_t SkinButtonDownFace = 0xFF5A1E12;

// The pictures of both skinned dialogs in the enUS folder: each button's off picture, and a lighter
// over picture and a darker down picture for the dialogs' own buttons.
inline void AddDialogSkin(FakePictures& pictures) {
  pictures.files["enUS/pref_backgnd.png"] = PanelPicture(450, 300);
  pictures.files["enUS/main_backgnd.png"] = PanelPicture(529, 419);
  pictures.files["enUS/progressbar.png"] = BarPicture(511, 40, true);
  pictures.files["enUS/progressbar_empty.png"] = BarPicture(511, 40, false);
  for (const auto& [stem, label] :
       std::vector<std::pair<std::string, std::string>>{{"btn_ok_", "OK"}, {"btn_cancel_", "Cancel"}}) {
    pictures.files["enUS/" + stem + "off.png"] = ButtonPicture(111, 33, label);
    pictures.files["enUS/" + stem + "over.png"] = ButtonPicture(111, 33, label, SkinButtonOverFace);
    pictures.files["enUS/" + stem + "down.png"] = ButtonPicture(111, 33, label, SkinButtonDownFace);
  }
  pictures.files["enUS/btn_window_close_off.png"] = ButtonPicture(19, 19, "x");
  pictures.files["enUS/btn_window_minimum_off.png"] = ButtonPicture(19, 19, "_");
}

// Skinned dialogs over the dialog skin's pictures, to hand to the dialogs.
class DialogSkin {
 public:
  DialogSkin() { AddDialogSkin(pictures_); }
  SkinnedDialogHolder& Holder() { return holder_; }

 private:
  FakePictures pictures_;
  SkinnedDialogHolder holder_{pictures_};
};

}  // namespace Kestrune::Installer::Testing
