// What the dialog tests share: an installer data sandbox whose data holds the default face, a headless
// backend with a virtual clock installed for the case, scripts of steps run inside a dialog's modal loop,
// input aimed at controls, and the comparison of a dialog's frame with a golden PNG. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Fonts/Test/FontSandbox.h"
#include "Installer/Source/Window/InstallerIcons/InstallerIcons.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/Test/BoundedModalLoop.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/GoldenPicture.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer::Testing {

// The words a dialog shows, a line each: its title, then every visible control that shows text, as
// "KIND ID[ default][ disabled][ checked]: TEXT"; a text view gives a line per paragraph and a tree one
// per shown item (indented two blanks a level). The texts of the controls `machineDependent` names (a
// free space, say) read "(this machine's)".
inline std::string DialogTexts(const Dialog& dialog, const std::vector<int>& machineDependent = {}) {
  std::string texts = "title: " + dialog.Title() + "\n";
  const auto line = [&](const char* kind, const Control& control, const std::string& text) {
    if (text.empty()) return;
    const bool kept = std::find(machineDependent.begin(), machineDependent.end(), control.id) == machineDependent.end();
    texts += std::string(kind) + " " + std::to_string(control.id) + (control.defaultButton ? " default" : "") +
             (control.enabled ? "" : " disabled") + (control.checked ? " checked" : "") + ": " +
             (kept ? text : "(this machine's)") + "\n";
  };
  for (const Control& control : dialog.Controls()) {
    if (!control.visible) continue;
    switch (control.kind) {
      case ControlKind::StaticText: line("static", control, control.text); break;
      case ControlKind::Button: line("button", control, control.text); break;
      case ControlKind::CheckBox: line("check box", control, control.text); break;
      case ControlKind::Edit: line("edit", control, control.text); break;
      case ControlKind::TextView:
        for (const TextViewParagraph& paragraph : control.paragraphs) line("text view", control, paragraph.text);
        break;
      case ControlKind::Tree:
        for (int item : VisibleTreeItems(control)) {
          const TreeItem& shown = control.items[static_cast<std::size_t>(item)];
          line("tree", control, std::string(2 * static_cast<std::size_t>(shown.depth), ' ') + shown.text);
        }
        break;
      default: break;  // no words of its own (an HTML view's come from its document)
    }
  }
  return texts;
}

// The dialogs' text data and icon data are the sandbox's.
class DialogSandbox : public LocalInstallerDataSandbox {
 protected:
  DialogSandbox() : backend_(Window::MakeHeadlessWindowBackend()) {
    backend_->UseVirtualClock(0);
    Window::SetWindowBackend(backend_.get());
  }
  void SetUp() override {
    if (!std::filesystem::exists(SystemDejaVu)) {
      if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: fonts-dejavu-core";
      GTEST_SKIP() << "missing: fonts-dejavu-core";
    }
    std::filesystem::copy_file(SystemDejaVu, Temporary(DefaultFontFile),
                               std::filesystem::copy_options::overwrite_existing);
    SetTextData(&data_);
    SetIconData(&data_);
  }
  ~DialogSandbox() override {
    Window::SetWindowBackend(nullptr);
    ReleaseFontCache();
    ReleaseFileDataCache();
    std::filesystem::remove(Temporary("Installer.ico"));
    ReleaseInstallerIcons();
  }

  // An orange "Installer.ico" (ImageMagick makes it) in the installer data for the case: the dialogs'
  // icon from then on. REQUIRES: convert-im6.q16.
  void PlantInstallerIcon() {
    Kestrune::Testing::RunCommand("convert-im6.q16 -size 64x64 xc:orange -define icon:auto-resize=48,32,16 '" +
                                  Temporary("Installer.ico") + "'");
  }

  Window::HeadlessWindowBackend& Backend() { return *backend_; }
  // The backend's modal loop until `done`, bounded: a wait in vain fails the case naming `what`.
  bool WaitInLoop(const std::string& what, const std::function<bool()>& done) {
    return Window::Testing::RunBoundedModalLoop(*backend_, what, done);
  }

  // The newest open dialog window; 0 when none is open.
  Window::DialogId TopDialog() const {
    const std::vector<Window::DialogId> open = backend_->GetDialogs();
    return open.empty() ? 0 : open.back();
  }

  // Runs the steps one after another inside the loop that runs next (a modal dialog's): each step runs
  // after the input the step before it injected was delivered. Once the last step's input was delivered,
  // a modal dialog still open is ended without an answer: a dialog that ignores its input fails at once
  // rather than waiting for ever.
  void Script(std::vector<std::function<void()>> steps) {
    auto shared = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
    PostStep(shared, 0);
  }

  // A key as the SDL2 backend gives it: a printable key types its own character.
  void Key(std::uint32_t key, std::uint32_t modifiers = 0) {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::KeyDown;
    event.key = key;
    event.character = key >= 0x20 && key < 0x7F ? static_cast<char32_t>(key) : 0;
    event.modifiers = modifiers;
    backend_->InjectDialogInput(TopDialog(), event);
  }
  // The user drags the dialog's frame to the client size.
  void ResizeTo(int width, int height) {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::Resized;
    event.width = width;
    event.height = height;
    backend_->InjectDialogInput(TopDialog(), event);
  }
  void Type(const std::string& text) {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::TextInput;
    event.text = text;
    backend_->InjectDialogInput(TopDialog(), event);
  }
  // A left click at the centre of the rectangle, or at (x, y) of the client area (the second of a
  // double click with `clicks` 2).
  void Click(const Window::Rect& rect) { ClickAt((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2); }
  void ClickAt(int x, int y, int clicks = 1) {
    Window::InputEvent event;
    event.x = x;
    event.y = y;
    event.clicks = clicks;
    event.buttons = Window::ButtonLeft;
    event.kind = Window::InputEvent::Kind::ButtonDown;
    backend_->InjectDialogInput(TopDialog(), event);
    event.kind = Window::InputEvent::Kind::ButtonUp;
    backend_->InjectDialogInput(TopDialog(), event);
  }
  void Wheel(const Window::Rect& rect, int notches) {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::Wheel;
    event.x = (rect.left + rect.right) / 2;
    event.y = (rect.top + rect.bottom) / 2;
    event.wheel = notches;
    backend_->InjectDialogInput(TopDialog(), event);
  }

  // What an open dialog shows: the frame it presented last and its words (DialogTexts).
  struct DialogShot {
    Window::Surface frame;
    std::string texts;
  };
  DialogShot Shot(Window::DialogId dialog, const std::vector<int>& machineDependent = {}) const {
    const auto* shown = dynamic_cast<const Dialog*>(backend_->GetDialogEvents(dialog));
    return {backend_->GetDialogFrame(dialog), shown != nullptr ? DialogTexts(*shown, machineDependent) : std::string()};
  }

  // Compares the frame with the golden PNG in the Golden folder beside the dialog's sources.
  void ExpectGolden(const Window::Surface& frame, const std::string& folder, const std::string& name) {
    Kestrune::Testing::ExpectMatchesGolden(frame, GoldenPath(folder, name));
  }
  // Compares the shot's frame with the golden PNG `name` (a few pixels may differ) and its words with the
  // golden text of the same name ending in ".txt" (exactly).
  void ExpectGolden(const DialogShot& shot, const std::string& folder, const std::string& name) {
    ASSERT_FALSE(shot.texts.empty()) << name << ": no dialog was open";
    ExpectGolden(shot.frame, folder, name);
    Kestrune::Testing::ExpectMatchesGoldenText(
        shot.texts, GoldenPath(folder, std::filesystem::path(name).replace_extension(".txt").string()));
  }

 private:
  static std::string GoldenPath(const std::string& folder, const std::string& name) {
    return std::string(KESTRUNE_SOURCE_DIR) + "/" + folder + "/Golden/" + name;
  }

  // `dialog`: the top dialog when the first step ran, the one the script is for.
  void PostStep(std::shared_ptr<std::vector<std::function<void()>>> steps, std::size_t index,
                Window::DialogId dialog = 0) {
    if (index >= steps->size()) {
      // Only while that dialog is open and modal, its loop running: a dialog that closed leaves the call
      // to a later loop (another dialog's), and a modeless one stays open by design.
      backend_->Post([this, dialog] {
        if (dialog != 0 && TopDialog() == dialog && backend_->GetDialogOptions(dialog).modal)
          backend_->EndModalDialog();
      });
      return;
    }
    backend_->Post([this, steps, index, dialog] {
      const Window::DialogId scripted = index == 0 ? TopDialog() : dialog;
      (*steps)[index]();
      PostStep(steps, index + 1, scripted);
    });
  }

  std::unique_ptr<Window::HeadlessWindowBackend> backend_;
};

}  // namespace Kestrune::Installer::Testing
