// Pointer and keys through the main window on the headless window with its virtual clock: what activates
// a widget, the focus ring and its keys, input dropped during a load or while the page is busy, the wait
// cursor and the drag area.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

TEST_F(PageViewTest, PointerAndKeysActivateOnlyWhatTheyMean) {
  struct Case {
    const char* what;
    std::function<void()> script;
    const char* page;
  };
  const std::vector<Case> cases = {
      {"press and release on a link", [this] { Click(20, 15); }, "B.xml"},
      {"press on one link, release on another",
       [this] {
         Move(20, 15);
         Press(20, 15);
         Move(110, 15);
         Release(110, 15);
       },
       "Start.xml"},
      {"press beside the links, release on one",
       [this] {
         Press(5, 150);
         Move(20, 15);
         Release(20, 15);
       },
       "Start.xml"},
      {"press, leave the window, come back and release",
       [this] {
         Press(20, 15);
         Send(Kestrune::Window::InputEvent::Kind::PointerLeave, 0, 0);
         Release(20, 15);
       },
       "Start.xml"},
      {"the hotkey in lower case", [this] { Key('n'); }, "B.xml"},
      {"the hotkey in upper case", [this] { Key('N'); }, "B.xml"},
      {"Esc finds the escape widget", [this] { Key(Kestrune::Window::KeyEscape); }, "E.xml"},
      {"a key no widget has", [this] { Key('q'); }, "Start.xml"},
      {"a special key", [this] { Key(Kestrune::Window::KeyLeft); }, "Start.xml"},
      {"the right button",
       [this] {
         Send(Kestrune::Window::InputEvent::Kind::ButtonDown, 20, 15, Kestrune::Window::ButtonRight);
         Send(Kestrune::Window::InputEvent::Kind::ButtonUp, 20, 15, Kestrune::Window::ButtonRight);
       },
       "Start.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadStart();
    c.script();
    EXPECT_EQ(CurrentPageName(), c.page);
  }
}

// The focus starts on the page's main button (the first but the escape one); Tab moves a ring from
// button to button in page order (Shift+Tab back), around the end; Enter and Space press the button that
// has it.
TEST_F(PageViewTest, TabMovesTheFocusAndEnterOrSpacePressesIt) {
  const auto key = [this](std::uint32_t key, bool shift = false) {
    Kestrune::Window::InputEvent event;
    event.kind = Kestrune::Window::InputEvent::Kind::KeyDown;
    event.key = key;
    event.modifiers = shift ? std::uint32_t{Kestrune::Window::ModifierShift} : 0u;
    Own().objects.window.OnInput(event);
  };
  using Kestrune::Window::KeyReturn;
  using Kestrune::Window::KeySpace;
  using Kestrune::Window::KeyTab;
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, bool>> keys;
    const char* page;
  };
  const std::vector<Case> cases = {
      {"Tab, Enter", {{KeyTab, false}, {KeyReturn, false}}, "C.xml"},
      {"Tab twice, Space", {{KeyTab, false}, {KeyTab, false}, {KeySpace, false}}, "E.xml"},
      {"Shift+Tab from the main button takes the last", {{KeyTab, true}, {KeyReturn, false}}, "E.xml"},
      {"Tab past the last comes round",
       {{KeyTab, false}, {KeyTab, false}, {KeyTab, false}, {KeyReturn, false}},
       "B.xml"},
      {"Tab, Tab, Shift+Tab", {{KeyTab, false}, {KeyTab, false}, {KeyTab, true}, {KeySpace, false}}, "C.xml"},
      {"Enter on a fresh page presses the main button", {{KeyReturn, false}}, "B.xml"},
      {"Space on a fresh page presses the main button", {{KeySpace, false}}, "B.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LoadStart();
    for (const auto& [code, shift] : c.keys) key(code, shift);
    EXPECT_EQ(CurrentPageName(), c.page);
  }

  // Once keys were used, the ring is drawn inside the focused button (at first the main one), and goes
  // with the focus.
  LoadStart();
  Widget* next = FindWidget("|N|ext");
  ASSERT_NE(next, nullptr);
  const Rect edge = next->ScreenRect();
  const std::uint32_t ring = next->colorOver | 0xFF000000;
  EXPECT_EQ(View().Input().GetKeyFocus(), next);
  EXPECT_EQ(Shown(edge.left + 3, edge.top + 3), ring);
  EXPECT_EQ(Shown(edge.left + 3, edge.bottom - 4), ring);
  key(KeyTab);
  EXPECT_NE(Shown(edge.left + 3, edge.top + 3), ring);

  // A text field takes its turn: it gets the typing, and Enter and Space there press nothing.
  WritePage("Field.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\"/>"
            "<text_entry bound_symbol=\"ViewTestName\" native_control_size=\"10,50,120,20\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Field.xml").GetLevel(), StatusWarning);
  Frame();
  key(KeyTab);
  ASSERT_NE(View().Input().GetFocusedTextEntry(), nullptr);
  EXPECT_EQ(View().Input().GetKeyFocus(), nullptr);
  key(KeyReturn);
  key(KeySpace);
  Kestrune::Window::InputEvent typed;
  typed.kind = Kestrune::Window::InputEvent::Kind::TextInput;
  typed.text = "keeper";
  Own().objects.window.OnInput(typed);
  EXPECT_EQ(CurrentPageName(), "Field.xml");
  EXPECT_EQ(View().Input().GetFocusedTextEntry()->textField.entry->GetText(), "keeper");
  key(KeyTab);
  EXPECT_EQ(View().Input().GetFocusedTextEntry(), nullptr);
  key(KeyReturn);
  EXPECT_EQ(CurrentPageName(), "B.xml");
}

// A double click on a link: the second click comes while the next page loads and is dropped, so it does
// not press the link of the next page in the same place.
TEST_F(PageViewTest, PointerInputQueuedDuringALoadIsDropped) {
  WritePage("Second.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"C.xml\" position=\"10,10\" image=\"Normal.png\"/>"
            "</page>");
  WritePage("First.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"Second.xml\" position=\"10,10\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "First.xml").GetLevel(), StatusWarning);
  Frame();
  using Kind = Kestrune::Window::InputEvent::Kind;
  for (Kind kind : {Kind::PointerMove, Kind::ButtonDown, Kind::ButtonUp, Kind::ButtonDown, Kind::ButtonUp}) {
    Kestrune::Window::InputEvent event;
    event.kind = kind;
    event.x = 20;
    event.y = 15;
    event.buttons = kind == Kind::PointerMove ? 0u : std::uint32_t{Kestrune::Window::ButtonLeft};
    Backend().InjectInput(event);
  }
  Backend().Quit(0);
  EXPECT_EQ(Backend().RunMessageLoop(), 0);
  EXPECT_EQ(CurrentPageName(), "Second.xml");
  // A click after the load reaches the page.
  Click(20, 15);
  EXPECT_EQ(CurrentPageName(), "C.xml");
}

TEST_F(PageViewTest, NothingActsWhileThePageIsBusy) {
  LoadStart();
  View().BeginBusy();
  Click(20, 15);
  Key('n');
  View().EndBusy();
  EXPECT_EQ(CurrentPageName(), "Start.xml");
}

// The install turns the wait cursor on (from its own thread, through the flow's pages): the pointer in the
// window shows it from the next frame, wherever it moves, until the install turns it off.
TEST_F(PageViewTest, ThePointerShowsTheWaitCursorWhileTheInstallAsksForIt) {
  LoadStart();
  Move(20, 15);
  ASSERT_EQ(Backend().GetCurrentCursor(), Kestrune::Window::ArrowCursor);
  std::thread([this] { FrontEnd().ShowWaitCursor(true); }).join();
  Frame();
  EXPECT_EQ(Backend().GetCurrentCursor(), Kestrune::Window::WaitCursor);
  Move(150, 100);
  EXPECT_EQ(Backend().GetCurrentCursor(), Kestrune::Window::WaitCursor);
  FrontEnd().ShowWaitCursor(false);
  Frame();
  EXPECT_EQ(Backend().GetCurrentCursor(), Kestrune::Window::ArrowCursor);
}

TEST_F(PageViewTest, TheMaskIsTheDragArea) {
  WritePicture("Mask.png", 320, 200, [](int, int y) { return y < 20 ? 0xFFFF00FFu : 0xFF000000u; });
  WritePage("Masked.xml", "<page backdrop=\"Back.png\"><mask image=\"Mask.png\" hitvalue=\"ffff00ff\"/></page>");
  ASSERT_LT(LoadPage(View(), "Masked.xml").GetLevel(), StatusWarning);
  for (const auto& [x, y, area] :
       std::vector<std::tuple<int, int, Kestrune::Window::HitArea>>{{5, 5, Kestrune::Window::HitArea::Drag},
                                                                    {300, 19, Kestrune::Window::HitArea::Drag},
                                                                    {5, 20, Kestrune::Window::HitArea::Client},
                                                                    {5, 199, Kestrune::Window::HitArea::Client}}) {
    EXPECT_EQ(Own().objects.window.HitTest(x, y), area) << x << "," << y;
  }
}

}  // namespace
