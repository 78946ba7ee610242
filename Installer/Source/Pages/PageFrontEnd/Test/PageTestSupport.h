// The sandbox of the page tests: installer data in a folder of its own (pages, pictures and the default
// face written by the test), the headless window with its virtual clock, made once per process since
// the main window is one per process, and the test program's page host and front end installed into it. Input goes through the
// main window as the backend delivers it. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "Installer/Source/Engine/FileList/InstallContext/InstallStateContext.h"
#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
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

// The headless backend, the main window in it and the page host and front end shown there, for the
// whole test program.
class PageWindowEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    backend_ = Window::MakeHeadlessWindowBackend();
    backend_->UseVirtualClock(1000);
    Window::SetWindowBackend(backend_.get());
    const ProcessObjects& objects = MakeProcessObjects();
    host_ = std::make_unique<ProcessPageHost>(objects);
    frontEnd_ = std::make_unique<PageFrontEnd>(*host_);
    InstallPageFrontEnd(*frontEnd_);
    ASSERT_TRUE(objects.window.CreateMainWindow({*backend_, objects.productData, objects.conditions}));
  }
  void TearDown() override {
    host_->Page().Clear();
    RemovePageFrontEnd(*frontEnd_);
    frontEnd_.reset();
    host_.reset();
  }
  static Window::HeadlessWindowBackend& Backend() { return *backend_; }
  static PageView& View() { return host_->Page(); }
  static PageFrontEnd& FrontEnd() { return *frontEnd_; }

 private:
  static inline std::unique_ptr<Window::HeadlessWindowBackend> backend_;
  static inline std::unique_ptr<ProcessPageHost> host_;
  static inline std::unique_ptr<PageFrontEnd> frontEnd_;
};

// A page host over objects of a test's own: fresh tables, conditions, installer state and install
// controller, with the process's main window, log, conflict manager, progress stack, installer data and system
// services. Its page view is the test's too (the main window shows the program's): pages load,
// build and run their hooks in it, and the flows they start work on the same objects.
struct OwnPageObjects {
  explicit OwnPageObjects(const ProcessObjects& process)
      : engine(state, process.processes),
        operations(OperationTesting::ObjectsOver(symbols, productData, productDefs, pageLocalization,
                                                 installerLocalization, conditions, state)),
        repack{state, engine, process.log, productData, process.conflicts, conditions, symbols, installerLocalization},
        flowContext(operations, process.progressRanges, process.log, process.conflicts, engine, repack),
        objects{process.window,
                state,
                engine,
                installerLocalization,
                pageLocalization,
                pageVisuals,
                conditions,
                productData,
                productDefs,
                process.log,
                symbols,
                process.conflicts,
                process.progressRanges,
                process.processes,
                flowContext,
                process.installerData},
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
  const OperationObjects operations;
  const RepackObjects repack;
  InstallStateContext flowContext;
  const ProcessObjects objects;
  ProcessPageHost host;
};

// The environments of a headless page test program: a temporary data folder, then the page front end
// over a headless main window. Called once, at namespace scope, by each such program.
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

// Installer data of the test's own: pages, pictures and the default face written by the test, shown in
// `view` (which outlives the sandbox).
class PageDataSandbox : public InstallerDataSandbox {
 protected:
  explicit PageDataSandbox(PageView& view) : view_(view) {
    if (std::filesystem::exists(SystemDejaVu)) {
      std::filesystem::copy_file(SystemDejaVu, Temporary(DefaultFontFile),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
  ~PageDataSandbox() override {
    view_.Clear();
    view_.SetRedirect({});
    // A step deferred by this test would otherwise run in the next one's first frame.
    view_.Loads().TakeDeferred();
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

  // The page view the pages are shown in.
  PageView& View() const { return view_; }
  std::string CurrentPageName() const { return ShownPageName(view_); }
  Widget* FindWidget(const std::string& label) const { return FindShownWidget(view_, label); }

 private:
  PageView& view_;
};

// The page data sandbox in the headless window of PageWindowEnvironment.
class PageSandbox : public PageDataSandbox {
 protected:
  PageSandbox() : PageDataSandbox(PageWindowEnvironment::View()) { Backend().SetProcessorCountOverride(6); }

  static Window::HeadlessWindowBackend& Backend() { return PageWindowEnvironment::Backend(); }
  // The test program's page view, for the cases' static helpers and tables too.
  static PageView& View() { return PageWindowEnvironment::View(); }
  static std::string CurrentPageName() { return ShownPageName(View()); }
  static Widget* FindWidget(const std::string& label) { return FindShownWidget(View(), label); }

  // Input as the backend delivers it to the main window.
  static void Send(Window::InputEvent::Kind kind, int x, int y, std::uint32_t buttons = 0, std::uint32_t key = 0) {
    Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.buttons = buttons;
    event.key = key;
    GetInstallerWindow().OnInput(event);
  }
  static void Send(Window::InputEvent event) { GetInstallerWindow().OnInput(event); }
  static void Move(int x, int y) { Send(Window::InputEvent::Kind::PointerMove, x, y); }
  // The left button down and up; `clicks` 2 for the second press of a double click, 3 for a triple's.
  static void Press(int x, int y, int clicks = 1) { SendButton(Window::InputEvent::Kind::ButtonDown, x, y, clicks); }
  static void Release(int x, int y, int clicks = 1) { SendButton(Window::InputEvent::Kind::ButtonUp, x, y, clicks); }
  static void Click(int x, int y) {
    Move(x, y);
    Press(x, y);
    Release(x, y);
  }
  // The pointer moved with the left button held.
  static void Drag(int x, int y) { Send(Window::InputEvent::Kind::PointerMove, x, y, Window::ButtonLeft); }
  static void Key(std::uint32_t key, std::uint32_t modifiers = 0) {
    Window::InputEvent event;
    event.kind = Window::InputEvent::Kind::KeyDown;
    event.key = key;
    event.modifiers = modifiers;
    Send(event);
  }
  // Text typed (committed), or what an input method is composing.
  static void Type(const std::string& text, Window::InputEvent::Kind kind = Window::InputEvent::Kind::TextInput) {
    Window::InputEvent event;
    event.kind = kind;
    event.text = text;
    Send(event);
  }
  static void SendButton(Window::InputEvent::Kind kind, int x, int y, int clicks) {
    Window::InputEvent event;
    event.kind = kind;
    event.x = x;
    event.y = y;
    event.buttons = Window::ButtonLeft;
    event.clicks = clicks;
    Send(event);
  }
  // One frame of the frame timer, after the clock moved on by `milliseconds`.
  static void Frame(std::uint64_t milliseconds = FrameTimerMilliseconds) {
    Backend().AdvanceClock(milliseconds);
    GetInstallerWindow().OnTimer(FrameTimerId);
  }
};

}  // namespace Kestrune::Installer::Testing
