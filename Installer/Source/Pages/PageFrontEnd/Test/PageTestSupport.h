// The sandbox of the page tests: installer data in a folder of its own (pages, pictures and the default
// face written by the test), the headless window with its virtual clock, made once per process since
// the main window is one per process, and each test's own page objects, whose front end the window
// shows while the test runs. Input goes through the main window as the backend delivers it. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Commit/ConflictManager.h"
#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Fonts/Test/FontSandbox.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer::Testing {

// The headless backend and the main window in it, for the whole test program; each test shows its own
// page objects there (PageShow).
class PageWindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    backend_ = Window::MakeHeadlessWindowBackend();
    backend_->UseVirtualClock(1000);
    Window::SetWindowBackend(backend_.get());
    ASSERT_TRUE(MakeProcessObjects().window.CreateMainWindow(
        {*backend_, productData_, conditions_, MakeProcessObjects().installerData}));
  }
  static Window::HeadlessWindowBackend& Backend() { return *backend_; }

 private:
  static inline std::unique_ptr<Window::HeadlessWindowBackend> backend_;
  // The product the window's class is named from and the conditions its closing reads: none set.
  InstallerProductData productData_;
  Conditions conditions_;
};

// A page host over objects of a test's own: fresh tables, conditions, installer state, install
// controller, log, conflict manager and progress ranges, over the installer data it is handed, with the
// process's main window and system services. Its page view is the test's too: pages load, build and run their hooks in it, and
// the flows they start work on the same objects.
struct OwnPageObjects {
  OwnPageObjects(const ProcessObjects& process, InstallerData& data)
      : engine(state, process.processes),
        log(productData, installerLocalization, data),
        operations(OperationTesting::ObjectsOver(symbols, productData, productDefs, pageLocalization,
                                                 installerLocalization, conditions, state)),
        repack{state, engine, log, productData, conflicts, conditions, symbols, installerLocalization},
        flowContext(operations, progressRanges, log, conflicts, engine, repack),
        locatedPages(data),
        objects{process.window, state,       engine,         installerLocalization, pageLocalization,
                pageVisuals,    conditions,  productData,    productDefs,           log,
                symbols,        conflicts,   progressRanges, process.processes,     flowContext,
                data,           locatedPages},
        host(objects) {}
  // The archives a case left open in the state are closed with it.
  ~OwnPageObjects() { state.Reset(); }

  SymbolTable symbols;
  InstallerProductData productData;
  SymbolTable productDefs;
  LocalizationTable pageLocalization;
  MessageTable installerLocalization;
  LocalizationTable pageVisuals;
  Conditions conditions;
  InstallerState state{installerLocalization};
  InstallerEngine engine;
  InstallLog log;
  ConflictManager conflicts{productData};
  ProgressRangeStack progressRanges;
  const OperationObjects operations;
  const RepackObjects repack;
  InstallStateContext flowContext;
  LocatedPages locatedPages;
  const ProcessObjects objects;
  ProcessPageHost host;
};

// A test's own page objects shown in the main window: their front end is the window's content, close
// guard and the process's pages while it stands.
struct PageShow {
  PageShow(const ProcessObjects& process, InstallerData& data) : own(process, data), frontEnd(own.host) {
    InstallPageFrontEnd(frontEnd);
  }
  ~PageShow() {
    own.host.Page().Clear();
    RemovePageFrontEnd(frontEnd);
  }
  PageShow(const PageShow&) = delete;
  PageShow& operator=(const PageShow&) = delete;

  OwnPageObjects own;
  PageFrontEnd frontEnd;
};

// The environments of a headless page test program: a temporary data folder, then the headless main
// window its tests show their pages in. Called once, at namespace scope, by each such program.
inline const ::testing::Environment* AddPageTestEnvironments() {
  ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);
  return ::testing::AddGlobalTestEnvironment(new PageWindowEnvironment);
}

// The page's name as the page view records it: the last part of its path.
inline std::string ShownPageName(const PageView& view) {
  const std::string& path = view.GetCurrentPage();
  return path.substr(path.find_last_of("\\/") + 1);
}
// The widget of the page with the label, or null.
inline Widget* FindShownWidget(const PageView& view, const std::string& label) {
  for (const auto& widget : view.GetWidgets()) {
    if (widget->label == label) return widget.get();
  }
  return nullptr;
}

// Installer data of the test's own: pages, pictures and the default face written by the test, the text
// data. The page view they are shown in goes before the sandbox.
class PageDataSandbox : public LocalInstallerDataSandbox {
 protected:
  PageDataSandbox() {
    if (std::filesystem::exists(SystemDejaVu)) {
      std::filesystem::copy_file(SystemDejaVu, Temporary(DefaultFontFile),
                                 std::filesystem::copy_options::overwrite_existing);
    }
    SetTextData(&data_);
  }
  ~PageDataSandbox() override {
    ReleaseImageCache();
    ReleaseFontCache();
    ClearGlyphRunCache();
    ReleaseFileDataCache();
  }
  // Tests that draw text need the default face.
  void RequireDefaultFace() {
    if (std::filesystem::exists(SystemDejaVu)) return;
    if (Kestrune::Testing::IsContinuousIntegration()) FAIL() << "missing under CI: fonts-dejavu-core";
    GTEST_SKIP() << "missing: fonts-dejavu-core";
  }

  // A data file of the installer data (in the temporary data folder, where unpacked files are).
  void WriteFile(const std::string& name, const std::string& text) const {
    std::ofstream(Temporary(name), std::ios::binary) << text;
  }
  // A page file of the document (one root element; `page` is the usual one).
  void WritePage(const std::string& name, const std::string& document) const {
    WriteFile(name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + document + "\n");
  }
  // A PNG picture whose pixel (x, y) is paint(x, y), 0xAARRGGBB of straight colour.
  void WritePicture(const std::string& name, int width, int height,
                    const std::function<std::uint32_t(int, int)>& paint) const {
    Window::Surface picture(width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::uint32_t c = paint(x, y);
        picture.Row(y)[x] = Window::PremultipliedPixel(c >> 16 & 0xFF, c >> 8 & 0xFF, c & 0xFF, c >> 24);
      }
    }
    ASSERT_TRUE(Window::WritePngFile(picture, Temporary(name)));
  }
  void WriteSolidPicture(const std::string& name, int width, int height, std::uint32_t colour) const {
    WritePicture(name, width, height, [colour](int, int) { return colour; });
  }
};

// The page data sandbox in the headless window of PageWindowEnvironment, showing the test's own page
// objects.
class PageSandbox : public PageDataSandbox {
 protected:
  PageSandbox() { Backend().SetProcessorCountOverride(6); }

  static Window::HeadlessWindowBackend& Backend() { return PageWindowEnvironment::Backend(); }
  // The test's objects and the page view the main window shows.
  OwnPageObjects& Own() const { return show_->own; }
  PageView& View() const { return show_->own.host.Page(); }
  PageFrontEnd& FrontEnd() const { return show_->frontEnd; }
  std::string CurrentPageName() const { return ShownPageName(View()); }
  Widget* FindWidget(const std::string& label) const { return FindShownWidget(View(), label); }
  // Objects and a page view made anew take the place of the test's, for a case that must not meet what
  // the cases before it left.
  void ShowAfresh() {
    show_.reset();
    show_ = std::make_unique<PageShow>(MakeProcessObjects(), data_);
  }

  // Input as the backend delivers it to the main window.
  void Send(Window::InputEvent::Kind kind, int x, int y, std::uint32_t buttons = 0, std::uint32_t key = 0) const {
    Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.buttons = buttons;
    event.key = key;
    Send(event);
  }
  void Send(const Window::InputEvent& event) const { Own().objects.window.OnInput(event); }
  void Move(int x, int y) const { Send(Window::InputEvent::Kind::PointerMove, x, y); }
  // The left button down and up; `clicks` 2 for the second press of a double click, 3 for a triple's.
  void Press(int x, int y, int clicks = 1) const { SendButton(Window::InputEvent::Kind::ButtonDown, x, y, clicks); }
  void Release(int x, int y, int clicks = 1) const { SendButton(Window::InputEvent::Kind::ButtonUp, x, y, clicks); }
  void Click(int x, int y) const {
    Move(x, y);
    Press(x, y);
    Release(x, y);
  }
  // The pointer moved with the left button held.
  void Drag(int x, int y) const { Send(Window::InputEvent::Kind::PointerMove, x, y, Window::ButtonLeft); }
  void Key(std::uint32_t key, std::uint32_t modifiers = 0) const {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::KeyDown;
    event.key = key;
    event.modifiers = modifiers;
    Send(event);
  }
  // Text typed (committed), or what an input method is composing.
  void Type(const std::string& text, Window::InputEvent::Kind kind = Window::InputEvent::Kind::TextInput) const {
    Window::InputEvent event;
    event.kind = kind;
    event.text = text;
    Send(event);
  }
  void SendButton(Window::InputEvent::Kind kind, int x, int y, int clicks) const {
    Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.buttons = Window::ButtonLeft;
    event.clicks = clicks;
    Send(event);
  }
  // One frame of the frame timer, after the clock moved on by `milliseconds`.
  void Frame(std::uint64_t milliseconds = FrameTimerMilliseconds) const {
    Backend().AdvanceClock(milliseconds);
    Own().objects.window.OnTimer(FrameTimerId);
  }

 private:
  std::unique_ptr<PageShow> show_ = std::make_unique<PageShow>(MakeProcessObjects(), data_);
};

}  // namespace Kestrune::Installer::Testing
