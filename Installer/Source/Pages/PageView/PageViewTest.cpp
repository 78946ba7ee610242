// The page view on the headless window with its virtual clock: scripted pointer and keys through the
// main window, the frame loop's painting, fades by processor count, radio buttons and check boxes,
// dirty rectangles, redirects and page requests.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Flow/InstallFlow/Test/RecordedFlowSounds.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Installer/Source/Window/Sound/Test/StopOnVirtualClock.h"
#include "Source/System/Audio/AudioDevice.h"
#include "Source/System/Window/Test/BoundedModalLoop.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageSandbox;
using Kestrune::Testing::RecordedFlowSounds;

namespace {

const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

constexpr std::uint32_t Normal = 0xFF2050A0;
constexpr std::uint32_t Over = 0xFFE0A030;
constexpr std::uint32_t Down = 0xFFC03020;

class PageViewTest : public PageSandbox {
 protected:
  PageViewTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    WriteSolidPicture("Normal.png", 40, 20, Normal);
    WriteSolidPicture("Over.png", 40, 20, Over);
    WriteSolidPicture("Down.png", 40, 20, Down);
    WriteSolidPicture("Selected.png", 40, 20, 0xFF30C030);
    for (const char* page : {"B.xml", "C.xml", "E.xml"}) WritePage(page, "<page backdrop=\"Back.png\"/>");
    // Three links: A with the hotkey N, C, and the escape link E.
    WritePage("Start.xml",
              "<page backdrop=\"Back.png\">"
              "<page_link label=\"|N|ext\" hotkey=\"*\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" "
              "image_over=\"Over.png\" image_down=\"Down.png\"/>"
              "<page_link data=\"C.xml\" position=\"100,10\" image=\"Normal.png\"/>"
              "<page_link data=\"E.xml\" escape=\"1\" position=\"200,10\" image=\"Normal.png\"/>"
              "</page>");
  }
  void LoadStart() {
    ASSERT_LT(LoadPage(View(), "Start.xml").GetLevel(), StatusWarning);
    Frame();
  }
  static std::uint32_t Shown(int x, int y) { return Backend().GetFrame().Pixel(x, y); }
};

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

// What the person sees: the link's picture and state follow the pointer, and a frame with nothing new
// paints nothing.
TEST_F(PageViewTest, HoverAndPressShowTheirPicturesAndIdleFramesPaintNothing) {
  LoadStart();
  Widget* link = FindWidget("|N|ext");
  ASSERT_NE(link, nullptr);
  // (12, 12) is the link's picture beside its text.
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(Shown(150, 100), 0xFF101010u);
  struct Step {
    std::function<void()> input;
    WidgetState state;
    std::uint32_t pixel;
  };
  const std::vector<Step> steps = {
      {[this] { Move(20, 15); }, StateHovered, Over},
      {[this] { Press(20, 15); }, StatePressed, Down},
      {[this] { Move(300, 150); }, StateNormal, Normal},
      {[this] { Move(21, 16); }, StatePressed, Down},  // the button is still down on it
  };
  for (const Step& step : steps) {
    step.input();
    EXPECT_EQ(link->state, step.state);
    EXPECT_EQ(Shown(12, 12), step.pixel);
  }
  const std::uint64_t presents = Backend().GetPresentCount();
  for (int i = 0; i < 10; ++i) Frame();
  EXPECT_EQ(Backend().GetPresentCount(), presents);
  // Only the link's rectangle was presented for a hover.
  Release(300, 150);
  Move(20, 15);
  EXPECT_EQ(Backend().GetPresentCount(), presents + 2);
}

// A page whose fades have ended presents nothing, frame after frame; a window nobody can see presents
// nothing even while its page fades in, and shows the page as it is now once it can be seen again.
TEST_F(PageViewTest, AnIdlePageAndAnUnseenWindowPresentNothing) {
  WritePage("Idle.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link label=\"in\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,0.5,0,1\"/>"
            "<static_text label=\"words\" position=\"100,100\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Idle.xml").GetLevel(), StatusWarning);
  const auto framesPresenting = [this](int frames) {
    const std::uint64_t before = Backend().GetPresentCount();
    for (int i = 0; i < frames; ++i) Frame();
    return Backend().GetPresentCount() - before;
  };
  EXPECT_GT(framesPresenting(40), 0u) << "the fade is drawn";
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(framesPresenting(100), 0u) << "once the fade has ended";

  ASSERT_LT(LoadPage(View(), "Idle.xml").GetLevel(), StatusWarning);
  Backend().SetVisible(false);
  EXPECT_EQ(framesPresenting(100), 0u) << "minimised, hidden or covered";
  const std::uint64_t before = Backend().GetPresentCount();
  Backend().SetVisible(true);
  EXPECT_EQ(Backend().GetPresentCount(), before + 1) << "seen again";
  EXPECT_EQ(Shown(12, 12), Normal);
  EXPECT_EQ(framesPresenting(100), 0u);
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

TEST(FrameRateTest, TheCoresOfTheMachineSetTheFrameRateWhileFilesAreWritten) {
  const std::pair<std::uint32_t, std::uint64_t> cases[] = {{1, 200}, {2, 100}, {3, 66}, {5, 66}, {6, 33}, {64, 33}};
  for (const auto& [cores, interval] : cases)
    EXPECT_EQ(FrameIntervalMilliseconds(cores), interval) << cores << " cores";
}

TEST_F(PageViewTest, FadesFollowTheClockAndAreSkippedOnOneCore) {
  WritePage("Fade.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link label=\"in\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,1,0,1\"/>"
            "<page_link label=\"over\" position=\"60,10\" image=\"Normal.png\" fade=\"0,1,0,2\"/>"
            "<page_link label=\"plain\" position=\"110,10\" image=\"Normal.png\" fade_loop=\"true\"/>"
            "<page_link label=\"loop\" position=\"160,10\" image=\"Normal.png\" fade=\"0,1,0,1\" fade_loop=\"true\"/>"
            "</page>");
  struct Case {
    std::uint32_t cores;
    double seconds;
    int in, over, plain, loop;
  };
  const std::vector<Case> cases = {
      {6, 0.0, 0, 0, 255, 0},      {6, 0.5, 127, 255, 255, 127}, {6, 1.5, 255, 255, 255, 127},
      {3, 0.25, 63, 127, 255, 63}, {2, 0.5, 127, 255, 255, 127}, {1, 0.5, 255, 255, 255, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores at " + std::to_string(c.seconds));
    Backend().SetProcessorCountOverride(c.cores);
    ASSERT_LT(LoadPage(View(), "Fade.xml").GetLevel(), StatusWarning);
    const PageView& view = View();
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("in"), c.seconds), c.in);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("over"), c.seconds), c.over);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("plain"), c.seconds), c.plain);
    EXPECT_EQ(view.GetFadeAlpha(*FindWidget("loop"), c.seconds), c.loop);
  }
}

TEST_F(PageViewTest, AWidgetFadedOutCannotBeClickedButTheCancelButtonNeverFades) {
  WritePage("Faded.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,0.5,1,0\"/>"
            "<cancel_install position=\"100,10\" image=\"Normal.png\" fade=\"0,0.5,1,0\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Faded.xml").GetLevel(), StatusWarning);
  Frame(1000);
  EXPECT_EQ(View().GetWidgets()[0]->alpha, 0);
  EXPECT_EQ(View().GetWidgets()[1]->alpha, 255);
  EXPECT_EQ(Shown(20, 15), 0xFF101010u);
  EXPECT_EQ(Shown(110, 15), Normal);
  Click(20, 15);
  EXPECT_EQ(CurrentPageName(), "Faded.xml");
}

// The main page starts a fresh run (the last attempt's outcome goes and the options count as changed),
// unless an install is still running; other pages keep the run as it is.
TEST_F(PageViewTest, TheMainPageStartsAFreshRunUnlessAnInstallRuns) {
  struct Case {
    const char* page;
    bool installing;
    bool reset;
  };
  const Case cases[] = {
      {"MainPage.xml", false, true},
      {"MainPage.xml", true, false},
      {"Other.xml", false, false},
  };
  InstallerEngine& engine = Own().engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + (c.installing ? " while installing" : ""));
    WritePage(c.page, "<page backdrop=\"Back.png\"/>");
    Own().conditions.Set("OptionsChanged", false);
    engine.SetInstallSucceeded(true);
    engine.SetInstallRunning(c.installing);
    EXPECT_LT(LoadPage(View(), c.page).GetLevel(), StatusWarning);
    engine.SetInstallRunning(false);
    EXPECT_EQ(engine.HasInstallSucceeded(), !c.reset);
    EXPECT_EQ(Own().conditions.Test("OptionsChanged"), c.reset);
  }
}

// While an install runs, the page animates only when the progress shows in the main window; in the
// progress dialog's form it stands still.
TEST_F(PageViewTest, AnInstallAnimatesThePageOnlyInTheMainWindowForm) {
  WritePage("Fading.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" fade=\"0,1,0,1\"/>"
            "</page>");
  for (const bool mainWindow : {true, false}) {
    SCOPED_TRACE(mainWindow ? "main window" : "progress dialog");
    ShowAfresh();
    InstallerEngine& engine = Own().engine;
    if (mainWindow) Own().productData.Define("ProgressBarInMainWindow", "1");
    ASSERT_LT(LoadPage(View(), "Fading.xml").GetLevel(), StatusWarning);
    Frame();
    const std::uint32_t before = Shown(20, 15);
    engine.SetInstallRunning(true);
    Frame(500);
    engine.SetInstallRunning(false);
    EXPECT_EQ(Shown(20, 15) != before, mainWindow) << std::hex << before;
  }
}

TEST_F(PageViewTest, RadioButtonsChooseOneAndCheckBoxesToggleTheirCondition) {
  Own().conditions.Set("ViewTestBox", false);
  // The group's choice outlives pages: start without one, so the default applies.
  View().SelectRadio("viewmode", "");
  WritePage(
      "Options.xml",
      "<page backdrop=\"Back.png\">"
      "<radio_button data=\"viewmode/full/default\" position=\"10,10\" image=\"Normal.png\" "
      "image_selected=\"Selected.png\"/>"
      "<radio_button data=\"viewmode/lite\" position=\"10,40\" image=\"Normal.png\" image_selected=\"Selected.png\"/>"
      "<check_box data=\"opts/ViewTestBox\" position=\"10,70\" image=\"Normal.png\" image_selected=\"Selected.png\"/>"
      "</page>");
  ASSERT_LT(LoadPage(View(), "Options.xml").GetLevel(), StatusWarning);
  Frame();
  const auto& widgets = View().GetWidgets();
  EXPECT_TRUE(widgets[0]->selected);
  EXPECT_EQ(Shown(20, 15), 0xFF30C030u);
  Click(20, 45);
  EXPECT_EQ(View().GetRadioSelection("viewmode"), "lite");
  EXPECT_FALSE(widgets[0]->selected);
  EXPECT_TRUE(widgets[1]->selected);
  EXPECT_EQ(Shown(20, 15), Normal);
  EXPECT_EQ(Shown(20, 45), 0xFF30C030u);
  // The chosen one is no longer clickable; choosing it again changes nothing.
  Click(20, 45);
  EXPECT_EQ(View().GetRadioSelection("viewmode"), "lite");

  Click(20, 75);
  EXPECT_TRUE(Own().conditions.Test("ViewTestBox"));
  EXPECT_TRUE(Own().conditions.Test("ViewTestBoxHasChanged"));
  EXPECT_TRUE(Own().conditions.Test("OptionsChanged"));
  EXPECT_EQ(Shown(20, 75), 0xFF30C030u);
  Move(300, 150);
  Click(20, 75);
  EXPECT_FALSE(Own().conditions.Test("ViewTestBox"));
  // Choices stay across pages.
  ASSERT_LT(LoadPage(View(), "Options.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(View().GetWidgets()[1]->selected);
}

// A choice is a condition at once (the file list, read on the folder page before Install is pressed, is
// read with it), in place of the group's earlier choice; a change asks for the file list again.
TEST_F(PageViewTest, ARadioChoiceIsAConditionInPlaceOfTheGroupsEarlierOne) {
  Conditions& conditions = Own().conditions;
  for (const char* name : {"deDE", "frFR", "OptionsChanged"}) conditions.Set(name, false);
  View().SelectRadio("ViewTestLanguage", "");
  WritePage("Language.xml",
            "<page backdrop=\"Back.png\">"
            "<radio_button data=\"ViewTestLanguage/enUS/default\" position=\"10,10\" image=\"Normal.png\"/>"
            "<radio_button data=\"ViewTestLanguage/deDE\" position=\"10,40\" image=\"Normal.png\"/>"
            "<radio_button data=\"ViewTestLanguage/frFR\" position=\"10,70\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Language.xml").GetLevel(), StatusWarning);
  Frame();
  Click(20, 45);
  EXPECT_TRUE(conditions.Test("deDE"));
  EXPECT_TRUE(conditions.Test("OptionsChanged"));
  conditions.Set("OptionsChanged", false);
  Move(300, 150);
  Click(20, 75);
  EXPECT_FALSE(conditions.Test("deDE"));
  EXPECT_TRUE(conditions.Test("frFR"));
  EXPECT_TRUE(conditions.Test("OptionsChanged"));
  for (const char* name : {"frFR", "OptionsChanged"}) conditions.Set(name, false);
  View().SelectRadio("ViewTestLanguage", "");
}

TEST_F(PageViewTest, ACheckBoxThatNamesItsPageBuildsItAgainSoTheLinesUnderItFollowTheBox) {
  Own().conditions.Set("ViewTestLine", false);
  const std::string box =
      "<check_box label=\"Box\" data=\"opts/ViewTestLine\" position=\"10,70\" image=\"Normal.png\" "
      "image_selected=\"Selected.png\"";
  const std::string lines =
      "<if true_condition=\"ViewTestLine\"><then><static_text label=\"on\" position=\"10,120\"/>"
      "</then><else><static_text label=\"off\" position=\"10,120\"/></else></if>";
  WritePage("Following.xml",
            "<page backdrop=\"Back.png\">" + box + " next_page=\"Following.xml\"/>" + lines + "</page>");
  WritePage("Staying.xml", "<page backdrop=\"Back.png\">" + box + "/>" + lines + "</page>");
  const auto shows = [this](const char* line) { return FindWidget(line) != nullptr; };
  ASSERT_LT(LoadPage(View(), "Following.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(shows("off"));
  Click(20, 75);
  EXPECT_TRUE(Own().conditions.Test("ViewTestLine"));
  EXPECT_TRUE(FindWidget("Box")->selected);
  EXPECT_TRUE(shows("on"));
  EXPECT_FALSE(shows("off"));
  EXPECT_EQ(Shown(20, 75), 0xFF30C030u);
  Click(20, 75);
  EXPECT_FALSE(Own().conditions.Test("ViewTestLine"));
  EXPECT_TRUE(shows("off"));
  // Without a next page the box keeps its page, and the page its lines.
  ASSERT_LT(LoadPage(View(), "Staying.xml").GetLevel(), StatusWarning);
  Widget* staying = FindWidget("Box");
  Click(20, 75);
  EXPECT_EQ(FindWidget("Box"), staying);
  EXPECT_TRUE(staying->selected);
  EXPECT_TRUE(shows("off"));
  Own().conditions.Set("ViewTestLine", false);
}

TEST_F(PageViewTest, TextFieldsTakeTypingWhileFocusedAndTheirTextReachesTheBoundSymbols) {
  WritePage(
      "Fields.xml",
      "<page backdrop=\"Back.png\">"
      "<text_entry native_control_size=\"10,10,150,24\" bound_symbol=\"ViewTestName\" color=\"ffffff\"/>"
      "<text_entry native_control_size=\"10,50,150,24\" bound_symbol=\"ViewTestPassword=\" password_field=\"true\"/>"
      "<page_link label=\"|L|ogin\" hotkey=\"*\" data=\"B.xml\" position=\"200,150\" image=\"Normal.png\"/>"
      "</page>");
  ASSERT_LT(LoadPage(View(), "Fields.xml").GetLevel(), StatusWarning);
  Type("ignored");  // no field has the focus
  Click(20, 20);
  Type("gu");
  Type("est");
  Key(Kestrune::Window::KeyBackspace);
  Key('l');  // types into the field (its text came as text input), not the login hotkey
  EXPECT_EQ(CurrentPageName(), "Fields.xml");
  Click(20, 60);
  Type("s3cret");
  const Widget* password = View().Input().GetFocusedTextEntry();
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(password->textField.entry->GetDisplayText(), "\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF");
  Click(300, 100);  // beside everything: no field has the focus
  Key('l');
  EXPECT_EQ(CurrentPageName(), "B.xml");
  EXPECT_EQ(Own().symbols.Expand("{ViewTestName}"), "gues");
  EXPECT_EQ(Own().symbols.Expand("{ViewTestPassword}"), "s3cret");
}

// The fields of a login page edit as text fields do: keys with Shift and Control, clicks that place the
// caret, double clicks and drags that select, the clipboard (never taking a password); the selection
// and the caret are drawn, and what the fields hold reaches the bound symbols.
TEST_F(PageViewTest, TextFieldsEditWithKeysClicksAndTheClipboard) {
  namespace W = Kestrune::Window;
  WritePage(
      "Login.xml",
      "<page backdrop=\"Back.png\">"
      "<text_entry native_control_size=\"10,10,200,26\" bound_symbol=\"ViewTestName\" size=\"16\" color=\"ffffff\"/>"
      "<text_entry native_control_size=\"10,50,200,26\" bound_symbol=\"ViewTestPassword=\" password_field=\"true\" "
      "size=\"16\" color=\"ffffff\"/>"
      "<page_link label=\"|L|ogin\" hotkey=\"*\" data=\"B.xml\" position=\"250,150\" image=\"Normal.png\"/>"
      "</page>");
  const auto name = [this] { return View().Input().GetFocusedTextEntry()->textField.entry->GetText(); };
  ASSERT_LT(LoadPage(View(), "Login.xml").GetLevel(), StatusWarning);
  Backend().SetClipboardText("");
  Click(20, 20);
  Type("shfal");
  Key(W::KeyHome);
  Type("A");
  Key(W::KeyEnd);
  Type("l");
  EXPECT_EQ(name(), "Ashfall");
  Key(W::KeyLeft);
  Key(W::KeyLeft);
  Key(W::KeyEnd, W::ModifierShift);
  Key(W::KeyDelete);
  EXPECT_EQ(name(), "Ashfa");
  Key('l');  // a letter types into the field (as text), so it is not the login hotkey
  EXPECT_EQ(CurrentPageName(), "Login.xml");
  Key('a', W::ModifierControl);
  Type("Kestrel Rider");
  // A press at the field's left edge puts the caret before the text.
  Press(12, 20);
  Release(12, 20);
  Type("<");
  EXPECT_EQ(name(), "<Kestrel Rider");
  // A double click on the first word selects it, drawn in the highlight; copy takes it.
  const Widget& field = *View().Input().GetFocusedTextEntry();
  const int firstWord = 14 + MeasureText(field.font, "<Kes", field.fontSize).first;
  Press(firstWord, 20, 2);
  Release(firstWord, 20, 2);
  Key('c', W::ModifierControl);
  EXPECT_EQ(Backend().GetClipboardText(), "Kestrel");
  Frame();
  const int lineHeight = MeasureText(field.font, "", field.fontSize).second;
  EXPECT_EQ(Shown(firstWord, 10 + (26 - lineHeight) / 2 + lineHeight - 1), 0xFF3399FFu);  // below the letters
  // A drag from the start of the text to the right end selects it all; cut empties the field.
  Press(12, 20);
  Drag(205, 20);
  Release(205, 20);
  Key('x', W::ModifierControl);
  EXPECT_EQ(name(), "");
  EXPECT_EQ(Backend().GetClipboardText(), "<Kestrel Rider");
  Key('v', W::ModifierControl);
  Key(W::KeyLeft, W::ModifierControl);
  Key(W::KeyBackspace);
  EXPECT_EQ(name(), "<KestrelRider");
  // The password takes a paste, but neither copy nor cut gives it away.
  Click(20, 60);
  Key('v', W::ModifierControl);
  Type("!");
  Key('a', W::ModifierControl);
  Key('c', W::ModifierControl);
  Key('x', W::ModifierControl);
  Key(W::KeyDelete, W::ModifierShift);
  EXPECT_EQ(Backend().GetClipboardText(), "<Kestrel Rider");
  Click(300, 100);  // beside everything: no field has the focus
  Key('l');
  EXPECT_EQ(CurrentPageName(), "B.xml");
  EXPECT_EQ(Own().symbols.Expand("{ViewTestName}"), "<KestrelRider");
  EXPECT_EQ(Own().symbols.Expand("{ViewTestPassword}"), "<Kestrel Rider!");
}

// A text longer than its field stays inside it: the field scrolls to keep the caret in view, and what is
// beside the field keeps the page's look.
TEST_F(PageViewTest, ALongTextScrollsInsideItsField) {
  WritePage(
      "Name.xml",
      "<page backdrop=\"Back.png\">"
      "<text_entry native_control_size=\"10,10,100,26\" bound_symbol=\"ViewTestName\" size=\"16\" color=\"ffffff\"/>"
      "</page>");
  ASSERT_LT(LoadPage(View(), "Name.xml").GetLevel(), StatusWarning);
  Click(20, 20);
  const auto inkIn = [](int left, int right) {
    int ink = 0;
    for (int y = 10; y < 36; ++y) {
      for (int x = left; x < right; ++x) ink += Shown(x, y) != 0xFF101010u;
    }
    return ink;
  };
  Type("a name much longer than the field is wide");
  Frame();
  EXPECT_EQ(inkIn(106, 320), 0);  // nothing past the field's right margin
  EXPECT_GT(inkIn(90, 106), 0);   // the end of the text and the caret show at its right end
  const class TextEntry& entry = *View().Input().GetFocusedTextEntry()->textField.entry;
  EXPECT_GT(entry.GetScroll(), 0);
  Key(Kestrune::Window::KeyHome);
  Frame();
  EXPECT_EQ(entry.GetScroll(), 0);
  EXPECT_EQ(inkIn(106, 320), 0);
}

// An input method's composition shows at the caret before it is committed, and only the commit is kept.
TEST_F(PageViewTest, ATextFieldShowsACompositionUntilItIsCommitted) {
  namespace W = Kestrune::Window;
  WritePage(
      "Name.xml",
      "<page backdrop=\"Back.png\">"
      "<text_entry native_control_size=\"10,10,200,26\" bound_symbol=\"ViewTestName\" size=\"16\" color=\"ffffff\"/>"
      "</page>");
  ASSERT_LT(LoadPage(View(), "Name.xml").GetLevel(), StatusWarning);
  Click(20, 20);
  Type("a");
  Frame();
  const W::Surface before = Backend().GetFrame();
  Type("\xE3\x81\x8B", W::InputEvent::Kind::TextEditing);  // HIRAGANA KA, being composed
  Frame();
  const class TextEntry& entry = *View().Input().GetFocusedTextEntry()->textField.entry;
  EXPECT_EQ(entry.GetText(), "a");
  EXPECT_EQ(entry.GetComposition(), "\xE3\x81\x8B");
  int changed = 0;
  for (int y = 10; y < 36; ++y) {
    for (int x = 10; x < 210; ++x) changed += before.Pixel(x, y) != Shown(x, y);
  }
  EXPECT_GT(changed, 0);  // the composition is drawn
  Type("\xE6\xBC\xA2");
  EXPECT_EQ(entry.GetText(), "a\xE6\xBC\xA2");
  EXPECT_EQ(entry.GetComposition(), "");
}

// The page's sounds go to the installer's sounds (which do nothing until the sound device is there).
TEST_F(PageViewTest, HoverAndClickSounds) {
  LoadStart();
  RecordedFlowSounds sounds;
  SetFlowSounds(&sounds);
  // The seam never outlives the recorder, whatever way the test ends.
  const std::unique_ptr<RecordedFlowSounds, void (*)(RecordedFlowSounds*)> restore(
      &sounds, [](RecordedFlowSounds*) { SetFlowSounds(nullptr); });
  struct Step {
    const char* what;
    std::function<void()> input;
    std::vector<std::string> played;
  };
  const std::vector<Step> steps = {
      {"onto a link", [this] { Move(20, 15); }, {"Audio\\Hover.wav@35"}},
      {"within it", [this] { Move(22, 16); }, {}},
      {"pressed", [this] { Press(22, 16); }, {}},
      {"off it, and back",
       [this] {
         Move(300, 150);
         Move(20, 15);
       },
       {"Audio\\Hover.wav@35"}},
      {"released on it: the page link", [this] { Release(20, 15); }, {"Audio\\PageLink.wav@40"}},
  };
  for (const Step& step : steps) {
    sounds.played.clear();
    step.input();
    EXPECT_EQ(sounds.played, step.played) << step.what;
  }
}

TEST(DirtyRectsTest, OverlappingAndNearRectanglesMergeDistantOnesStay) {
  struct Case {
    const char* what;
    std::vector<Rect> rects;
    std::vector<Rect> merged;
  };
  const std::vector<Case> cases = {
      {"two overlapping", {{0, 0, 50, 50}, {40, 40, 90, 90}}, {{0, 0, 90, 90}}},
      {"two small distant", {{0, 0, 10, 10}, {300, 300, 310, 310}}, {{0, 0, 10, 10}, {300, 300, 310, 310}}},
      {"side by side with a small gap", {{0, 0, 100, 20}, {102, 0, 200, 20}}, {{0, 0, 200, 20}}},
      {"a chain through a middle one", {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 0, 25, 10}}, {{0, 0, 30, 10}}},
      {"one inside another", {{10, 10, 20, 20}, {0, 0, 100, 100}}, {{0, 0, 100, 100}}},
      {"touching edges are near neighbours", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Rect> rects = c.rects;
    MergeDirtyRects(rects);
    EXPECT_EQ(rects, c.merged) << c.what;
  }
}

TEST_F(PageViewTest, AChangedWidgetAloneIsDirtyAndOnlyItsRectangleIsRepainted) {
  WritePage("Stack.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link position=\"10,10\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "<static_text position=\"30,15\" image=\"Normal.png\"/>"
            "<static_text position=\"250,150\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Stack.xml").GetLevel(), StatusWarning);
  Frame();
  PageView& view = View();
  view.MarkDirty(*view.GetWidgets()[0]);
  // The widget over it is drawn again within the link's rectangle, so it need not be repainted whole.
  EXPECT_FALSE(view.GetWidgets()[1]->dirty);
  EXPECT_FALSE(view.GetWidgets()[2]->dirty);
  EXPECT_EQ(view.Painter().CollectDirtyRects(), (std::vector<Rect>{{10, 10, 50, 30}}));
  view.Painter().ClearDirtyFlags();
}

// A change draws the back buffer again only where it is presented, with what lies over the changed
// widget drawn over it again; what a person sees is what a full draw of the page shows.
TEST_F(PageViewTest, AChangeIsDrawnOnlyWhereItIsPresentedAndShowsWhatAFullDrawShows) {
  WritePage("Stack.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link position=\"10,10\" image=\"Normal.png\" image_over=\"Over.png\"/>"
            "<static_text position=\"30,15\" image=\"Selected.png\"/>"
            "<static_text position=\"250,150\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Stack.xml").GetLevel(), StatusWarning);
  Frame();
  Kestrune::Window::Surface& backBuffer = Own().objects.window.GetBackBuffer();
  constexpr std::uint32_t Untouched = 0xFF00FF00;
  backBuffer.Row(100)[200] = Untouched;
  Move(20, 15);
  EXPECT_EQ(backBuffer.Pixel(200, 100), Untouched) << "drawn beyond the change";
  EXPECT_EQ(backBuffer.Clip(), backBuffer.Bounds()) << "the clip outlives the paint";
  EXPECT_EQ(Shown(12, 12), Over);
  EXPECT_EQ(Shown(35, 20), 0xFF30C030u) << "the widget over the link stays over it";
  Kestrune::Window::Surface full(backBuffer.Width(), backBuffer.Height());
  View().Painter().Draw(full, full.Bounds());
  const Kestrune::Window::Surface& shown = Backend().GetFrame();
  ASSERT_EQ(shown.Width(), full.Width());
  ASSERT_EQ(shown.Height(), full.Height());
  std::size_t different = 0;
  for (int y = 0; y < full.Height(); ++y) {
    for (int x = 0; x < full.Width(); ++x) different += shown.Pixel(x, y) != full.Pixel(x, y);
  }
  EXPECT_EQ(different, 0u);
}

TEST_F(PageViewTest, APageWithoutABackgroundDrawsNothing) {
  WritePage("Bare.xml", "<page><static_text position=\"10,10\" image=\"Normal.png\"/></page>");
  ASSERT_LT(LoadPage(View(), "Bare.xml").GetLevel(), StatusWarning);
  Own().objects.window.GetBackBuffer().Fill({0, 0, 640, 480}, 0xFF00FF00);
  Frame();
  EXPECT_EQ(Own().objects.window.GetClientWidth(), 640);
  EXPECT_EQ(Own().objects.window.GetBackBuffer().Pixel(20, 15), 0xFF00FF00u);
}

TEST_F(PageViewTest, ARedirectLoadsOnTheNextFrame) {
  WritePage("Hop.xml", "<page backdrop=\"Back.png\"><page_redirect_on_page_load page=\"C.xml\"/></page>");
  ASSERT_LT(LoadPage(View(), "Hop.xml").GetLevel(), StatusWarning);
  EXPECT_EQ(CurrentPageName(), "Hop.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
  // Redirects and requests wait while a page is parsed.
  View().SetRedirect("B.xml");
  View().Loads().BeginParse();
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
  View().Loads().EndParse();
  Frame();
  EXPECT_EQ(CurrentPageName(), "B.xml");
}

// An automatic install loads its progress page before the first page's redirect had its tick: the
// progress page stays, with its cancel button, rather than the page the first one named.
TEST_F(PageViewTest, APageLoadedBeforeTheRedirectTickDropsTheRedirect) {
  WritePage("Hop.xml", "<page backdrop=\"Back.png\"><page_redirect_on_page_load page=\"C.xml\"/></page>");
  ASSERT_LT(LoadPage(View(), "Hop.xml").GetLevel(), StatusWarning);
  ASSERT_LT(LoadPage(View(), "B.xml").GetLevel(), StatusWarning);
  Frame();
  Frame();
  EXPECT_EQ(CurrentPageName(), "B.xml");
  EXPECT_EQ(View().GetRedirect(), "");
}

TEST_F(PageViewTest, OnlyTheNewestRequestLoadsAndEveryWaiterIsReleased) {
  LoadStart();
  EXPECT_EQ(RequestPageLoad(View(), "B.xml", false).GetLevel(), StatusOk);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_EQ(RequestPageLoad(View(), "C.xml", true).GetLevel(), StatusOk);
    released = true;
  });
  // The waiting request is queued by the other thread; frames serve it once it is there (on a loaded
  // machine the thread may start late: the bound is of time, not of frames).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CurrentPageName() != "C.xml" && std::chrono::steady_clock::now() < until) {
    Frame();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(CurrentPageName(), "C.xml");

  PageView closing(View().Host());
  EXPECT_FALSE(closing.Requests().Process(true));
  EXPECT_FALSE(closing.Requests().Queue("B.xml", true));  // refused at once, even with wait
}

// Closing the window while an install runs asks whether to stop it; the window stays either way.
class ScriptedBox : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList& statuses, const std::string&, const char*, const char*, int) override {
    ++shown;
    if (!statuses.empty()) lastMessage = statuses[0].GetMessage();
    return answer;
  }
  void CloseErrorDialog() override {}
  int answer = 2;
  int shown = 0;
  std::string lastMessage;
};

TEST_F(PageViewTest, ClosingDuringAnInstallAsksToCancel) {
  LoadStart();
  ScriptedBox box;
  SetErrorListDialog(&box);
  InstallerEngine& engine = Own().engine;
  engine.SetInstallRunning(true);
  Own().objects.window.OnClose();
  EXPECT_EQ(box.shown, 1);
  EXPECT_EQ(box.lastMessage, "<CancelWarning>");
  EXPECT_FALSE(engine.IsCancelRequested());  // Resume
  box.answer = 1;
  Own().objects.window.OnClose();
  EXPECT_TRUE(engine.IsCancelRequested());
  EXPECT_TRUE(Own().objects.window.Exists());
  Own().objects.window.OnClose();  // a cancel already asked for is not asked again
  EXPECT_EQ(box.shown, 2);
  engine.SetInstallRunning(false);
  SetErrorListDialog(nullptr);
}

// A box that loads a page while it shows, as a page action inside a modal dialog could.
class LoadingBox : public ScriptedBox {
 public:
  explicit LoadingBox(PageView& view) : view_(view) {}
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char* first,
                    const char* second, int preset) override {
    loaded = LoadPage(view_, "C.xml");
    pageDuringTheBox = Kestrune::Installer::Testing::ShownPageName(view_);
    return ScriptedBox::ShowErrorList(statuses, title, first, second, preset);
  }
  InstallerStatus loaded;
  std::string pageDuringTheBox;

 private:
  PageView& view_;
};

TEST_F(PageViewTest, ALoadWhileABoxShowsWaitsForTheBox) {
  LoadStart();
  LoadingBox box(View());
  SetErrorListDialog(&box);
  ShowResultBox(WarningStatus("look"), "Title", "OK", nullptr, 1);
  SetErrorListDialog(nullptr);
  EXPECT_EQ(box.loaded.GetLevel(), StatusOk);
  EXPECT_EQ(box.pageDuringTheBox, "Start.xml");
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
}

// Nobody waits for the status of a requested or deferred load: a page that cannot be shown is told in the
// load-failure box, as a click's would be, and the page shown stays.
TEST_F(PageViewTest, ARequestedOrDeferredPageThatCannotBeShownIsTold) {
  LoadStart();
  ScriptedBox box;
  SetErrorListDialog(&box);
  EXPECT_EQ(RequestPageLoad(View(), "Missing.xml", false).GetLevel(), StatusOk);
  Frame();
  EXPECT_EQ(box.shown, 1);
  EXPECT_NE(box.lastMessage, "");
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  View().Loads().BeginParse();
  EXPECT_EQ(LoadPage(View(), "Missing.xml").GetLevel(), StatusOk);  // deferred until the parse ends
  View().Loads().EndParse();
  Frame();
  EXPECT_EQ(box.shown, 2);
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  SetErrorListDialog(nullptr);
}

// A load asked for inside a dialog's modal loop (from another thread's request, or an action of the dialog)
// waits until the dialog has its answer.
TEST_F(PageViewTest, ALoadWhileAModalDialogRunsWaitsForTheDialog) {
  LoadStart();
  Kestrune::Window::WindowBackend& backend = Own().host.Backend();
  InstallerStatus loaded(StatusError, "not asked");
  std::string pageDuringTheDialog;
  backend.Post([&] {
    loaded = LoadPage(View(), "C.xml");
    pageDuringTheDialog = CurrentPageName();
    backend.EndModalDialog();
  });
  Kestrune::Window::Testing::RunBoundedModalLoop(backend, "the dialog to be ended", [] { return false; });
  EXPECT_EQ(loaded.GetLevel(), StatusOk);
  EXPECT_EQ(pageDuringTheDialog, "Start.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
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

// A still picture shown on load has nothing more to show, so it counts as finished: the widget's own
// picture takes its place from the first frame on.
TEST_F(PageViewTest, AStillOnLoadPictureGivesWayToTheWidgetsPicture) {
  constexpr std::uint32_t OnLoad = 0xFFC02020;
  WriteSolidPicture("OnLoad.png", 40, 20, OnLoad);
  WritePage("OnLoad.xml",
            "<page backdrop=\"Back.png\">"
            "<page_link data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" image_onload=\"OnLoad.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "OnLoad.xml").GetLevel(), StatusWarning);
  Frame();
  EXPECT_EQ(Shown(20, 15), Normal) << "the on-load picture stays";
  Frame(5000);
  EXPECT_EQ(Shown(20, 15), Normal);
}

TEST_F(PageViewTest, EachSlideShowsForItsPacingWithItsCaptionAndTheSlideButtonsStopAtTheEnds) {
  constexpr std::uint32_t First = 0xFFC02020;
  constexpr std::uint32_t Second = 0xFF2020C0;
  constexpr std::uint32_t FirstCaption = 0xFFE0D080;
  WriteSolidPicture("First.png", 40, 20, First);
  WriteSolidPicture("Second.png", 40, 20, Second);
  WriteSolidPicture("FirstCaption.png", 60, 10, FirstCaption);
  // The second slide has no caption: nothing is drawn where the first one's was.
  WritePage("Show.xml",
            "<page backdrop=\"Back.png\">"
            "<slideshow position=\"10,60\" image=\"First.png\" image_text=\"FirstCaption.png\" slide_pacing=\"2\">"
            "<slide image=\"Second.png\"/></slideshow>"
            "<slide_text position=\"10,100\"/>"
            "<prev_slide position=\"100,60\" image=\"Normal.png\"/>"
            "<next_slide position=\"150,60\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Show.xml").GetLevel(), StatusWarning);
  constexpr std::uint32_t Hidden = 0xFF101010;
  struct Step {
    const char* what;
    std::function<void()> script;
    std::uint32_t slide, caption, previous, next;
  };
  const std::vector<Step> steps = {
      {"just before the pacing time", [this] { Frame(1990); }, First, FirstCaption, Hidden, Normal},
      {"just after it", [this] { Frame(20); }, Second, Hidden, Normal, Hidden},
      {"long after: the last slide stays", [this] { Frame(5000); }, Second, Hidden, Normal, Hidden},
      {"next at the last slide does nothing",
       [this] {
         Click(160, 65);
         Frame();
       },
       Second, Hidden, Normal, Hidden},
      {"previous steps back",
       [this] {
         Click(110, 65);
         Frame();
       },
       First, FirstCaption, Hidden, Normal},
      {"the stepped-to slide keeps its full pacing", [this] { Frame(1900); }, First, FirstCaption, Hidden, Normal},
      {"and then moves on", [this] { Frame(200); }, Second, Hidden, Normal, Hidden},
  };
  for (const Step& step : steps) {
    step.script();
    EXPECT_EQ(Shown(20, 65), step.slide) << step.what;
    EXPECT_EQ(Shown(65, 105), step.caption) << step.what;
    EXPECT_EQ(Shown(110, 65), step.previous) << step.what;
    EXPECT_EQ(Shown(160, 65), step.next) << step.what;
  }
}

// Records what the page's timed launch asks for, at which time since the page load.
class RecordedLaunches : public LaunchTarget {
 public:
  explicit RecordedLaunches(bool starts) : starts_(starts) {}
  bool Launch(const std::string& programs, const std::string& arguments) override {
    calls.push_back("launch " + programs + " " + arguments);
    return starts_;
  }
  void Quit() override { calls.push_back("quit"); }
  std::vector<std::string> calls;

 private:
  bool starts_;
};

TEST_F(PageViewTest, ATimedLaunchStartsAtItsDelayAndQuitsOnlyAfterItStarted) {
  WritePage("Launch.xml",
            "<page backdrop=\"Back.png\">"
            "<launch_app_on_page_load regpath=\"Game\\Path\" args=\"-play\" delay=\"3\" quitdelay=\"1\" quit=\"1\"/>"
            "</page>");
  struct Case {
    const char* what;
    bool starts;
    std::vector<std::string> atThree;
  };
  const std::vector<Case> cases = {
      {"the program starts: the quit follows at once, the quit delay being below the launch delay",
       true,
       {"launch Game\\Path -play", "quit"}},
      {"the program fails to start: no quit", false, {"launch Game\\Path -play"}},
  };
  LaunchTarget* const installed = View().GetLaunchTarget();
  InstallerEngine& engine = Own().engine;
  for (const Case& c : cases) {
    RecordedLaunches launches(c.starts);
    View().SetLaunchTarget(&launches);
    EXPECT_LT(LoadPage(View(), "Launch.xml").GetLevel(), StatusWarning) << c.what;
    Frame(2990);
    EXPECT_TRUE(launches.calls.empty()) << c.what;
    Frame(20);
    EXPECT_EQ(launches.calls, c.atThree) << c.what;
    Frame(5000);
    EXPECT_EQ(launches.calls, c.atThree) << c.what << ": once only";
    View().Clear();
  }
  // An install in the progress dialog keeps the page still, but not the timed launch.
  RecordedLaunches launches(true);
  View().SetLaunchTarget(&launches);
  EXPECT_LT(LoadPage(View(), "Launch.xml").GetLevel(), StatusWarning);
  engine.SetInstallRunning(true);
  Frame(3010);
  engine.SetInstallRunning(false);
  EXPECT_EQ(launches.calls, (std::vector<std::string>{"launch Game\\Path -play", "quit"}));
  View().Clear();
  View().SetLaunchTarget(installed);
}

// A movie that records what it was told.
class RecordedMovie : public Image {
 public:
  std::pair<int, int> GetSize() const override { return {1, 1}; }
  const void* GetPixels() const override { return &pixel_; }
  int GetBitsPerPixel() const override { return 32; }
  bool IsFinished() const override { return false; }
  void Restart() override {}
  bool Update() override { return false; }
  void Stop() override { stopped = true; }
  bool Acquire() override { return true; }
  void Release() override {}
  void Mute() override { muted = true; }
  void Unmute() override { muted = false; }
  bool IsMuted() const override { return muted; }
  bool muted = false;
  bool stopped = false;

 private:
  std::uint32_t pixel_ = 0;
};

TEST_F(PageViewTest, TheSoundToggleMutesTheCaptionMovieAndShowsTheMuteAndAPageChangeStopsTheMovie) {
  constexpr std::uint32_t MutedOver = 0xFF606060;
  WriteSolidPicture("MutedOver.png", 40, 20, MutedOver);
  WritePage("Sound.xml",
            "<page backdrop=\"Back.png\">"
            "<slideshow position=\"10,60\" image=\"Normal.png\"/>"
            "<slide_text position=\"10,100\"/>"
            "<system_button command=\"togglesound\" position=\"100,10\" image=\"Normal.png\" image_over=\"Over.png\" "
            "image2=\"Selected.png\" image_over2=\"MutedOver.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Sound.xml").GetLevel(), StatusWarning);
  RecordedMovie caption;
  View().GetSlot(SlotSlideCaption)->currentImage = &caption;
  struct Step {
    const char* what;
    bool muted;
    std::uint32_t toggle;
  };
  const std::vector<Step> steps = {
      {"muted by the toggle", true, MutedOver},
      {"sound again", false, Over},
  };
  Move(110, 15);
  for (const Step& step : steps) {
    Click(110, 15);
    EXPECT_EQ(caption.muted, step.muted) << step.what;
    EXPECT_EQ(Own().engine.IsSoundMuted(), step.muted) << step.what;
    Frame();
    EXPECT_EQ(Shown(110, 15), step.toggle) << step.what;
  }
  EXPECT_FALSE(caption.stopped);
  ASSERT_LT(LoadPage(View(), "B.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(caption.stopped);
}

// Counts the install-folder dialogs asked for, answering each with a cancel.
class CountedFolderDialogs : public FlowFolderDialogs {
 public:
  std::string ChooseInstallFolder(const InstallFolderRequest&) override {
    ++asked;
    return {};
  }
  int asked = 0;
};

TEST_F(PageViewTest, AnInstallFolderThatFailsItsCheckDisablesBeginInstallAndOpensTheFolderChoice) {
  const std::string usable = Temporary("Game");
  WritePage("FindInstall.xml",
            "<page backdrop=\"Back.png\">"
            "<begin_install position=\"10,10\" image=\"Normal.png\" image_disabled=\"Selected.png\"/>"
            "<begin_install data=\"NoCheckDiskSpace\" position=\"100,10\" image=\"Normal.png\" "
            "image_disabled=\"Selected.png\"/>"
            "</page>");
  struct Case {
    const char* what;
    std::string installPath;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"a usable folder", usable, false},
      {"a path too short to be a folder", "C:", true},
      {"a path with a wildcard", "C:\\Games\\*", true},
  };
  CountedFolderDialogs dialogs;
  SetFlowFolderDialogs(&dialogs);
  for (const Case& c : cases) {
    Own().state.Paths().SetInstallPath(c.installPath);
    dialogs.asked = 0;
    EXPECT_LT(LoadPage(View(), "FindInstall.xml").GetLevel(), StatusWarning) << c.what;
    Frame();
    const auto& widgets = View().GetWidgets();
    EXPECT_EQ(widgets.size(), 2u) << c.what;
    if (widgets.size() != 2) continue;
    EXPECT_EQ(widgets[0]->state == StateDisabled, c.fails) << c.what;
    EXPECT_EQ(Shown(20, 15), c.fails ? 0xFF30C030u : Normal) << c.what;
    EXPECT_NE(widgets[1]->state, StateDisabled) << c.what << ": the page asked for no check";
    EXPECT_EQ(dialogs.asked, c.fails ? 1 : 0) << c.what;
    EXPECT_FALSE(View().IsBusy()) << c.what << ": the cancelled choice ends the busy period";
    if (!c.fails) continue;
    // Hovered and clicked, the disabled button stays disabled and does nothing.
    Move(20, 15);
    Frame();
    EXPECT_EQ(widgets[0]->state, StateDisabled) << c.what << ": hovered";
    EXPECT_EQ(Shown(20, 15), 0xFF30C030u) << c.what << ": hovered";
    Click(20, 15);
    Frame();
    EXPECT_EQ(widgets[0]->state, StateDisabled) << c.what << ": clicked";
    EXPECT_EQ(Shown(20, 15), 0xFF30C030u) << c.what << ": clicked";
    EXPECT_EQ(dialogs.asked, 1) << c.what << ": the click asked again";
    EXPECT_EQ(CurrentPageName(), "FindInstall.xml") << c.what;
    EXPECT_FALSE(Own().engine.IsInstallRunning()) << c.what;
    Move(300, 300);
  }
  SetFlowFolderDialogs(nullptr);
}

// A stream player that records when it is started again: the page's sounds reach the sound module.
class SilentStream : public SoundStreamPlayer {
 public:
  explicit SilentStream(std::vector<std::string>& events) : events_(events) {}
  void Update() override {}
  bool IsFinished() override { return true; }
  void Restart() override { events_.push_back("restart"); }
  void Stop() override {}
  void SetLooping(bool) override {}
  void SetVolume(int) override {}
  void Mute() override {}
  void Unmute() override {}

 private:
  std::vector<std::string>& events_;
};

// The sound card may still be opening when the first page shows: its first frame is drawn all the same,
// and its sound plays once the card is there. A watchdog lets the open go after a bound, so a frame that
// waited for it would end only after that.
TEST_F(PageViewTest, TheFirstFrameDoesNotWaitForTheSoundCardAndItsSoundPlaysOnceItOpens) {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  const auto release = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    changed.notify_all();
  };
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; })) {
      lock.unlock();
      release();
    }
  });
  std::atomic<Kestrune::Audio::SilentAudioDevice*> opened{nullptr};
  auto device = Kestrune::Audio::OpenAudioDeviceInBackground(
      [&]() -> std::unique_ptr<Kestrune::Audio::AudioDevice> {
        {
          std::unique_lock<std::mutex> lock(mutex);
          changed.wait(lock, [&] { return released; });
        }
        auto silent = Kestrune::Audio::MakeSilentAudioDevice();
        opened.store(silent.get());
        return silent;
      },
      std::chrono::seconds(60));
  ASSERT_NE(device, nullptr);
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  // 50 ms of a stereo WAV at 22050 Hz, looped and faded in as a main page's theme.
  const char header[] = "RIFF....WAVEfmt \x10\0\0\0\x01\0\x02\0\x22\x56\0\0\x88\x58\x01\0\x04\0\x10\0data";
  std::string wav(header, sizeof header - 1);
  const std::uint32_t bytes = 1102 * 4;
  for (int shift = 0; shift < 32; shift += 8) wav += static_cast<char>((bytes >> shift) & 0xff);
  wav += std::string(bytes, '\x20');
  const std::uint32_t riff = static_cast<std::uint32_t>(wav.size() - 8);
  for (int i = 0; i < 4; ++i) wav[4 + i] = static_cast<char>((riff >> (8 * i)) & 0xff);
  WriteFile("Theme.wav", wav);
  WritePage("Music.xml",
            "<page backdrop=\"Back.png\"><sound_play file=\"Theme.wav\" loop=\"true\" start_volume=\"0\" "
            "volume=\"70\" fadein_duration=\"200\"/></page>");
  EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning);
  const std::uint64_t presents = Backend().GetPresentCount();
  Frame();
  bool releasedBeforeTheFrame = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    releasedBeforeTheFrame = released;
  }
  EXPECT_FALSE(releasedBeforeTheFrame) << "the first frame waited for the sound card";
  EXPECT_GT(Backend().GetPresentCount(), presents) << "the first frame was not drawn";
  release();
  watchdog.join();
  const auto playing = [&] {
    if (opened.load() == nullptr) return false;
    for (const auto& event : opened.load()->GetVoiceLog())
      if (event.kind == Kestrune::Audio::VoiceEvent::Kind::PlayLooping) return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!playing() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(playing()) << "the page's sound did not play once the card opened";
  View().Clear();
  StopAllSounds();
  ReleaseSoundCaches();
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
}

TEST_F(PageViewTest, ASoundWidgetPlaysOnTheFirstFrameOfItsPageAndAgainWhenThePageLoadsAgain) {
  const auto device = Kestrune::Audio::MakeSilentAudioDevice();
  device->UseVirtualTime(0);
  Kestrune::Audio::SetAudioDevice(device.get());
  ASSERT_TRUE(InitSound());
  std::vector<std::string> opened;
  SetSoundStreamOpener([&opened](const std::string& path) -> std::unique_ptr<SoundStreamPlayer> {
    opened.push_back(path.substr(path.find_last_of("\\/") + 1));
    return std::make_unique<SilentStream>(opened);
  });
  WriteFile("Theme.ogg", "not played: the opener stands in");
  WritePage("Music.xml", "<page backdrop=\"Back.png\"><sound_play file=\"Theme.ogg\" volume=\"80\"/></page>");
  struct Step {
    const char* what;
    std::function<void()> script;
    std::vector<std::string> opened;
  };
  const std::vector<Step> steps = {
      {"the page is built", [this] { EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning); }, {}},
      {"its first frame", [this] { Frame(); }, {"Theme.ogg"}},
      {"the frames after",
       [this] {
         Frame();
         Frame();
       },
       {"Theme.ogg"}},
      {"the page loads again: the opened stream starts again",
       [this] {
         EXPECT_LT(LoadPage(View(), "Music.xml").GetLevel(), StatusWarning);
         Frame();
       },
       {"Theme.ogg", "restart"}},
  };
  for (const Step& step : steps) {
    step.script();
    EXPECT_EQ(opened, step.opened) << step.what;
  }
  View().Clear();
  Kestrune::Testing::StopAllSoundsOnVirtualClock(*device);
  ReleaseSoundCaches();
  SetSoundStreamOpener(nullptr);
  Kestrune::Audio::SetAudioDevice(nullptr);
  InitSound();
}

TEST_F(PageViewTest, AVsyncPictureGlidesFromItsStartToItsEndOnTheClock) {
  WritePage("Glide.xml",
            "<page backdrop=\"Back.png\">"
            "<vsync image=\"Normal.png\" start_position=\"0,100\" end_position=\"200,100\" duration=\"2000\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Glide.xml").GetLevel(), StatusWarning);
  constexpr std::uint32_t Back = 0xFF101010;
  struct Step {
    const char* what;
    std::uint64_t milliseconds;
    std::uint32_t at10, at120, at170;  // the colours shown at x = 10, 120 and 170 on the glide's row
  };
  const std::vector<Step> steps = {
      {"at its start", 0, Normal, Back, Back},
      {"half way: x = 100", 1000, Back, Normal, Back},
      {"three quarters: x = 150, the old place drawn over", 500, Back, Back, Normal},
  };
  for (const Step& step : steps) {
    Frame(step.milliseconds);
    EXPECT_EQ(Shown(10, 110), step.at10) << step.what;
    EXPECT_EQ(Shown(120, 110), step.at120) << step.what;
    EXPECT_EQ(Shown(170, 110), step.at170) << step.what;
  }
}
