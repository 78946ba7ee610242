// What the dialog tests share: an installer data sandbox whose data holds the default face, a headless
// backend with a virtual clock installed for the case, scripts of steps run inside a dialog's modal loop,
// input aimed at controls, and the comparison of a dialog's frame with a golden PNG. Test code only.
#pragma once

#include <gtest/gtest.h>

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
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/GoldenPicture.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer::Testing {

class DialogSandbox : public InstallerDataSandbox {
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
    std::filesystem::copy_file(SystemDejaVu, Temporary(DefaultFontFile), std::filesystem::copy_options::overwrite_existing);
  }
  ~DialogSandbox() override {
    Window::SetWindowBackend(nullptr);
    ReleaseFontCache();
    ReleaseFileDataCache();
  }

  Window::HeadlessWindowBackend& Backend() { return *backend_; }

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

  // Compares the frame with the golden PNG in the Golden folder beside the dialog's sources.
  void ExpectGolden(const Window::Surface& frame, const std::string& folder, const std::string& name) {
    Kestrune::Testing::ExpectMatchesGolden(frame, std::string(KESTRUNE_SOURCE_DIR) + "/" + folder + "/Golden/" + name);
  }

 private:
  // `dialog`: the top dialog when the first step ran, the one the script is for.
  void PostStep(std::shared_ptr<std::vector<std::function<void()>>> steps, std::size_t index,
                Window::DialogId dialog = 0) {
    if (index >= steps->size()) {
      // Only while that dialog is open and modal, its loop running: a dialog that closed leaves the call
      // to a later loop (another dialog's), and a modeless one stays open by design.
      backend_->Post([this, dialog] {
        if (dialog != 0 && TopDialog() == dialog && backend_->GetDialogOptions(dialog).modal) backend_->EndModalDialog();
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
