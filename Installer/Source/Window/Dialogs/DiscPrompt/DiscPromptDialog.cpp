/*
 * Asks the player for a disc and returns the root where it was found. DiscPromptDialog::Run looks
 * for the volume first and opens the dialog only if that fails; the dialog then looks again on OK
 * and on each timer tick until it finds the disc or is cancelled. After a disc was found through
 * the dialog, CheckDiscData replaces the installer's product data with the disc's if it can be
 * read. DiscPromptWindow::RequestDisc does the same from another thread by way of the UI thread.
 */
#include "Installer/Source/Window/Dialogs/DiscPrompt/DiscPromptDialog.h"

#include <cmath>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Sound/Sound.h"

namespace Kestrune::Installer {

namespace {

constexpr int DriveIcon = 1048;
constexpr int Prompt = 1016;
constexpr int OkButton = 1004;
constexpr int CancelButton = 1005;
constexpr std::uint32_t PollTimer = 1;

// A disc seen from above: a silver ring around a hole, antialiased by coverage.
Window::Surface DrawDiscPicture(int size) {
  constexpr int Samples = 4;
  Window::Surface picture(size, size);
  // The ring stops one pixel short of the edge: a size of 32 gives centre 16, outer radius 15 and
  // hole radius 4.
  const double centre = size / 2.0, outer = size / 2.0 - 1, hole = size / 8.0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int covered = 0;
      double shade = 0;
      for (int sy = 0; sy < Samples; ++sy) {
        for (int sx = 0; sx < Samples; ++sx) {
          // Samples lie at the middles of a 4 by 4 grid in the pixel, at offsets 0.125, 0.375,
          // 0.625 and 0.875.
          const double dx = x + (sx + 0.5) / Samples - centre, dy = y + (sy + 0.5) / Samples - centre;
          const double distance = std::sqrt(dx * dx + dy * dy);
          if (distance > outer || distance < hole) continue;
          ++covered;
          // A light band across the face, darker towards the rim.
          shade +=
              distance > outer - 1.2 || distance < hole + 1.2 ? 0.45 : 0.75 + 0.2 * std::cos(std::atan2(dy, dx) * 2);
        }
      }
      // Skipping pixels without a covered sample also keeps the average below from dividing by
      // zero.
      if (covered == 0) continue;
      // The shade is averaged over the covered samples only, and coverage goes into the alpha, so
      // edges fade without darkening. On the face the shade runs from 0.95 along the horizontal to
      // 0.55 along the vertical; 0.95 gives grey 242. With 8 of 16 samples covered the alpha is
      // 127.
      const auto grey = static_cast<std::uint8_t>(std::min(255.0, 255 * shade / covered));
      picture.Row(y)[x] = Window::PremultipliedPixel(grey, grey, static_cast<std::uint8_t>(std::min(255, grey + 12)),
                                                     static_cast<std::uint8_t>(covered * 255 / (Samples * Samples)));
    }
  }
  return picture;
}

class DiscPromptWindowDialog : public Dialog {
 public:
  DiscPromptWindowDialog(Window::WindowBackend& backend, const DiscPromptObjects& objects, std::string label,
                         std::string fileName, const std::string& prompt)
      : Dialog(backend, 214, 79), label_(std::move(label)), fileName_(std::move(fileName)) {
    SetTitle(GetProductTitle(objects.productData));
    Control& icon = Add(DriveIcon, ControlKind::Picture, 7, 7, 20, 20);
    // The picture is square, so the shorter side is used; dialog units may give a control whose
    // sides differ in pixels.
    icon.picture = DrawDiscPicture(std::min(icon.rect.Width(), icon.rect.Height()));
    Add(Prompt, ControlKind::StaticText, 39, 7, 168, 38, prompt);
    Add(OkButton, ControlKind::Button, 48, 58, 50, 14, FormatLocalized(objects.localization, "{OK}")).defaultButton =
        true;
    Add(CancelButton, ControlKind::Button, 115, 58, 50, 14, FormatLocalized(objects.localization, "{Cancel}"));
  }

  const std::string& FoundRoot() const { return found_; }

  void OnInit() override {
    SetFocus(OkButton);
    StartTimer(PollTimer, DiscPollMilliseconds);
  }
  void OnCommand(int id) override {
    switch (id) {
      case OkButton:
        // The prompt is hidden while the drives are searched and comes back only if nothing was
        // found; after a find the dialog is already ending, so it stays hidden.
        ShowWindow(false);
        if (Look()) return;
        ShowWindow(true);
        break;
      case CancelButton:
      // The button and the dialog's own cancel command give one result, which Run treats as no
      // disc.
      case DialogCancel: End(DialogCancel); break;
      default: break;
    }
  }
  // A medium that arrives while the prompt is open ends it without a key press.
  void OnDialogTimer(std::uint32_t id) override {
    if (id == PollTimer) Look();
  }

 private:
  // Shared by the OK button and the timer. FindDiscVolume fills found_ before End, so FoundRoot
  // has the root once RunModal returns. The timer is stopped first, so that no further tick
  // searches again for a dialog that has its answer.
  bool Look() {
    if (!FindDiscVolume(label_, fileName_, found_)) return false;
    StopTimer(PollTimer);
    End(DialogOk);
    return true;
  }

  std::string label_;
  std::string fileName_;
  std::string found_;
};

}  // namespace

std::string DiscPromptDialog::Run(Window::WindowBackend& backend, const DiscPromptObjects& objects,
                                  const std::string& label, const std::string& fileName,
                                  const std::string& displayName) {
  std::string root;
  // A disc that is already there is returned without a sound or a window.
  if (FindDiscVolume(label, fileName, root)) return root;
  IgnoreStatus(PlayInstallerSound(objects.data, DiscSwapSound, false, 100),
               "whether or not the sound is there, the prompt is");
  DiscPromptWindowDialog dialog(backend, objects, label, fileName,
                                GetDiscPromptText(objects.localization, displayName));
  // Every result but DialogOk stops here, so product data is touched only after a disc was found.
  if (dialog.RunModal() != DialogOk) return "";
  root = dialog.FoundRoot();
  IgnoreStatus(CheckDiscData(objects, root),
               "a disc whose product data cannot be read is logged and the installer keeps its own");
  return root;
}

std::string GetDiscPromptText(const LocalizationTable& localization, const std::string& displayName) {
  // Has takes the bare key, while FormatLocalized takes it in braces. The USB text is used if the
  // table has it, otherwise the CD text, and displayName fills the %s.
  const char* prompt = localization.Has("PleaseInsertUSB%s") ? "{PleaseInsertUSB%s}" : "{PleaseInsertCD%s}";
  return FormatLocalized(localization, prompt, displayName);
}

// Reads the disc's product data into a table of its own first, so a failed open or parse leaves
// the installer's data as it was. The root has to end with a separator, because the archive's name
// is appended directly.
InstallerStatus CheckDiscData(const DiscPromptObjects& objects, const std::string& root) {
  VDAArchive archive;
  InstallerStatus status = archive.OpenEx(root + "Installer UI.vda", InstallerDataArchivePriority, 0);
  SymbolTable loaded;
  if (!status.IsError()) {
    SymbolTableParser parser(loaded, "product_data", true);
    status = parser.LoadXML(objects.productDefs, archive.GetHandle(), "ProductData.xml", false,
                            objects.state.Counters().IsTestUI());
  }
  // The archive stays open until the parser, which reads through its handle, has gone out of
  // scope. The result of Close is kept apart, so status still tells how opening and loading went.
  IgnoreStatus(archive.Close(), "the archive was only read");
  if (status.IsError()) {
    objects.log.AddLine("The product data of the disc at " + root +
                        " could not be read; the installer keeps its own: " + status.GetMessage());
    return status;
  }
  // This is a reference, so the change reaches the installer's own table. Clearing it first means
  // that a name the disc does not define is gone afterwards, not left with its old value.
  InstallerProductData& product = objects.productData;
  product.Clear();
  loaded.ForEachCurrent([&product](std::string_view name, std::string_view value) { product.Define(name, value); });
  return status;
}

std::string DiscPromptWindow::RequestDisc(const std::string& label, const std::string& fileName,
                                          const std::string& displayName) {
  // Holds references to the caller's arguments and not copies, which works because RequestDisc
  // does not return before the dialog has ended.
  struct Request {
    Window::WindowBackend& backend;
    const DiscPromptObjects& objects;
    const std::string& label;
    const std::string& fileName;
    const std::string& displayName;
    std::string root;
  } request{backend_, objects_, label, fileName, displayName, {}};
  // The last argument makes the call wait for the UI thread; without the wait, root would be read
  // too early and the lambda could write to a stack frame that is gone.
  CallOnUIThread(
      [](void* argument) {
        auto* asked = static_cast<Request*>(argument);
        asked->root =
            DiscPromptDialog::Run(asked->backend, asked->objects, asked->label, asked->fileName, asked->displayName);
      },
      &request, true);
  return request.root;
}

}  // namespace Kestrune::Installer
