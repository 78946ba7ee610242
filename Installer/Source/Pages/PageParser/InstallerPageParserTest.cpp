// The page vocabulary as authors write it: small generated pages loaded through LoadPage, read back
// from the page view, or the words that reject them.
#include "Installer/Source/Pages/PageParser/InstallerPageParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Source/System/Log/Log.h"
#include "Tests/Support/FileContents.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageSandbox;

namespace {

// Defined at namespace scope so that the call runs during static initialization, before the first
// test starts. The call is what matters here, not the pointer it returns.
const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

// GoogleTest makes a new fixture object for each TEST_F, so the pictures are written again before
// each test. The cases of the big table run inside one test and share one fixture, which is why
// they use condition names of their own (ParserTestOn, ParserTestLater, ParserTestRound).
class InstallerPageParserTest : public PageSandbox {
 protected:
  InstallerPageParserTest() {
    // The sizes differ on purpose: Back.png is 320 by 200, which cannot be mistaken for the 640 by
    // 480 window of a page without a backdrop. A case that names one of these files depends on it
    // being written here first.
    WriteSolidPicture("Button.png", 40, 20, 0xFF2050A0);
    WriteSolidPicture("Wide.png", 80, 20, 0xFF2050A0);
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
  }
  // EXPECT_EQ records a wrong count but does not stop the test, so an empty view returns a static
  // blank widget instead of reading front() of an empty list. With more than one widget the first
  // is returned, after the failure is recorded. The reference belongs to the view, so use it
  // before the next load or Clear.
  const Widget& OnlyWidget() {
    const auto& widgets = View().GetWidgets();
    EXPECT_EQ(widgets.size(), 1u);
    static Widget none;
    return widgets.empty() ? none : *widgets.front();
  }
};

// Each page either loads (the check reads what it built) or is rejected with its words.
struct ParseCase {
  // Shown through SCOPED_TRACE with each failure, because all cases share the same assertion
  // lines.
  const char* what;
  std::string document;
  // Looked for as a part of the status message, so a case can give just the words that matter,
  // such as "It was looked for under".
  std::string message;                         // empty: the page loads without a warning
  // May be left empty as {}; the loop tests it before the call, since calling an empty
  // std::function throws.
  std::function<void(const PageView&)> check;  // what the view holds afterwards, with or without a message
};

// Uses at(0), which throws on an empty view rather than reading past the end. Unlike OnlyWidget it
// accepts further widgets behind the first.
const Widget& First(const PageView& view) { return *view.GetWidgets().at(0); }

// Each case is written to the same file name, loaded into the cleared view and compared by the
// loop below the table. A new element or attribute needs only a new row, not a new test.
TEST_F(InstallerPageParserTest, ElementsAndAttributesBecomeWidgetFieldsOrTheirMessage) {
  const std::vector<ParseCase> cases = {
      {"a page without a page element keeps the default colours and the default window",
       "<then><static_text label=\"Hi\" position=\"10,20\"/></then>", "",
       [](const PageView& view) {
         // The root element here is `then`, with no `if` around it: its content is parsed as if
         // switched on, and the colours come from the parser's three Default constants.
         const Widget& w = First(view);
         EXPECT_EQ(w.type, StaticText);
         EXPECT_EQ(w.position, (Point{10, 20}));
         EXPECT_EQ(w.color, 0xFFFFFF00u);
         EXPECT_EQ(w.colorOver, 0xFFFF0000u);
         EXPECT_EQ(w.colorDown, 0xFFFFFFFFu);
         EXPECT_EQ(w.font, nullptr);
         // With no page element there is no backdrop to take a size from, so the window keeps 640
         // by 480.
         EXPECT_EQ(view.GetWindowWidth(), 640);
         EXPECT_EQ(view.GetWindowHeight(), 480);
       }},
      {"page colours apply to the widgets after it; the alpha byte is always forced",
       "<page color=\"ff8000\" color_over=\"80ff8000\" color_down=\"123\" backdrop=\"Back.png\">"
       "<static_text label=\"x\"/></page>",
       "",
       [](const PageView& view) {
         // Six digits carry no alpha, so FF is put in front: ff8000 becomes FFFF8000.
         EXPECT_EQ(First(view).color, 0xFFFF8000u);
         // The alpha written in the file is replaced, not kept: 80ff8000 also becomes FFFF8000.
         EXPECT_EQ(First(view).colorOver, 0xFFFF8000u);
         // Short values are read as a plain hexadecimal number, not as one digit per channel: 123
         // gives 000123, not 112233.
         EXPECT_EQ(First(view).colorDown, 0xFF000123u);
         // The window takes the size of the backdrop picture, 320 by 200.
         EXPECT_EQ(view.GetWindowWidth(), 320);
         EXPECT_EQ(view.GetWindowHeight(), 200);
       }},
      {"native_control_size is x, y, width, height with inclusive far edges",
       "<page><text_entry native_control_size=\"10,20,30,40\"/></page>", "",
       [](const PageView& view) {
         // The far edges are start plus size minus one: 10 + 30 - 1 = 39 and 20 + 40 - 1 = 59.
         EXPECT_EQ(First(view).bounds, (Rect{10, 20, 39, 59}));
       }},
      {"the mask's regions are top, left, bottom, right, edges included",
       "<page><mask hitvalue=\"ff00ff\" icon_region=\"10,20,30,40\" titlebar_region=\"0,0,5,5\" "
       "sysmenu_position=\"3,4\"/></page>",
       "",
       [](const PageView& view) {
         // The alpha byte is not forced here as it is for the page colours: ff00ff stays 00FF00FF.
         EXPECT_EQ(view.GetMask()->hitValue, 0xFF00FFu);
         EXPECT_EQ(view.GetMask()->menuX, 3);
         // The region 10,20,30,40 means top 10, left 20, bottom 30, right 40, while points are x
         // first. So {20, 10} is the top left corner and {40, 30} the bottom right one, both
         // inside. The other three lie one pixel past the right, top and left edges. Reading the
         // numbers x first would put both corners outside.
         for (const auto& [point, inside] : std::vector<std::pair<Point, bool>>{
                  {{20, 10}, true}, {{40, 30}, true}, {{41, 30}, false}, {{20, 9}, false}, {{19, 20}, false}}) {
           EXPECT_EQ(view.IsInIconRegion(point), inside) << point.x << "," << point.y;
         }
         // The far corner of 0,0,5,5 counts as inside, as in the icon region.
         EXPECT_TRUE(view.IsInTitlebarRegion({5, 5}));
       }},
      {"redirectAfterInstall is true only for 1, and kept without the attribute",
       "<page><cancel_install redirectAfterInstall=\"2\"/><cancel_install/></page>", "",
       [](const PageView& view) {
         // The value "2" turns the flag off, so this is not a test for non-zero; the second widget
         // shows that the flag starts as true.
         EXPECT_FALSE(view.GetWidgets()[0]->redirectAfterInstall);
         EXPECT_TRUE(view.GetWidgets()[1]->redirectAfterInstall);
       }},
      {"widget attributes in document order",
       "<page><page_link label=\"Go\" data=\"B.xml\" image=\"Button.png\" position=\"100,50\" hotkey=\"g\" "
       "escape=\"1\" fade=\"0.5,1,0,1\" fade_loop=\"TRUE\" size=\"20\" text_depress=\"1,2\" clip=\"0,0,10,5\" "
       "downloadAlpha=\"0.5\" maxPixelWidth=\"300\" drop_shadow=\"false\" slide_pacing=\"2.5\"/></page>",
       "",
       [](const PageView& view) {
         const Widget& w = First(view);
         EXPECT_EQ(w.type, PageLink);
         EXPECT_EQ(w.data, "B.xml");
         // The hotkey is stored in upper case, so "g" and "G" in a page name the same key.
         EXPECT_EQ(w.hotkey, 'G');
         EXPECT_TRUE(w.isEscape);
         EXPECT_FLOAT_EQ(w.fade.delay, 0.5f);
         EXPECT_FLOAT_EQ(w.fade.end, 1.0f);
         EXPECT_TRUE(w.fadeLoop);
         EXPECT_EQ(w.fontSize, 20);
         EXPECT_EQ(w.textDepress, (Point{1, 2}));
         // The four clip numbers are stored as they are written, with no one taken off the far
         // edges, unlike native_control_size.
         EXPECT_EQ(w.clip, (Rect{0, 0, 10, 5}));
         // The opacity is scaled to 0..255 and cut, not rounded: 0.5 * 255 = 127.5 gives 127.
         EXPECT_EQ(w.downloadAlpha, 127);
         EXPECT_EQ(w.maxPixelWidth, 300);
         EXPECT_FALSE(w.dropShadow);
         EXPECT_FLOAT_EQ(w.slideshow.pacing, 2.5f);
         // The picture is already loaded when the parse returns; the widget does not just remember
         // its name.
         EXPECT_NE(w.currentImage, nullptr);
         EXPECT_EQ(w.position, (Point{100, 50}));
       }},
      {"the label's mark gives a '*' hotkey its character",
       "<page><page_link label=\"|I|nstall\" hotkey=\"*\"/></page>", "",
       [](const PageView& view) { EXPECT_EQ(First(view).hotkey, 'I'); }},
      {"a label without a mark keeps its hotkey unchecked",
       "<page><page_link label=\"Install\" hotkey=\"X\"/><page_link label=\"Other\" hotkey=\"X\"/></page>", "",
       [](const PageView& view) { EXPECT_EQ(view.GetWidgets().size(), 2u); }},
      {"a password field is one only for true",
       "<page><text_entry password_field=\"True\"/><text_entry password_field=\"false\"/></page>", "",
       [](const PageView& view) {
         // The comparison with "true" ignores case, so "True" makes a password field.
         EXPECT_TRUE(view.GetWidgets()[0]->textField.isPassword);
         EXPECT_FALSE(view.GetWidgets()[1]->textField.isPassword);
       }},
      {"bound_symbol names a symbol and gives it its default",
       "<page><text_entry bound_symbol=\"AccountName=guest\"/><text_entry bound_symbol=\"Password\"/></page>", "",
       [](const PageView& view) {
         // The value is split at the "=": the part before it is the symbol's name, the part after
         // it the default.
         EXPECT_EQ(view.GetWidgets()[0]->textField.boundSymbol, "AccountName");
         EXPECT_EQ(view.Host().Localization().Expand("{AccountName}"), "guest");
         // Without "=" the symbol still exists with an empty default, so its mark expands to
         // nothing instead of staying in the text as {Password}.
         EXPECT_EQ(view.Host().Localization().Expand("{Password}"), "");
       }},
      {"system_button commands ignore case",
       "<page><system_button command=\"Minimize\"/><system_button command=\"CLOSE\"/>"
       "<system_button command=\"togglesound\"/></page>",
       "",
       [](const PageView& view) {
         EXPECT_EQ(view.GetWidgets()[0]->command, CommandMinimize);
         EXPECT_EQ(view.GetWidgets()[1]->command, CommandClose);
         // A slot points at the same widget object that the view's list owns, so it is valid only
         // as long as that widget stays in the list.
         EXPECT_EQ(view.GetSlot(SlotCloseButton), view.GetWidgets()[1].get());
         EXPECT_EQ(view.GetSlot(SlotSoundToggle), view.GetWidgets()[2].get());
       }},
      {"slides join the slideshow opened last",
       "<page><slideshow image=\"Back.png\" loop_slideshow=\"no\"><slide image=\"Button.png\"/>"
       "<slide image=\"Wide.png\" image_text=\"Button.png\"/></slideshow></page>",
       "",
       [](const PageView& view) {
         const Widget& show = First(view);
         // The slideshow's own picture counts as the first slide: Back.png, then Button.png and
         // Wide.png, makes three.
         EXPECT_EQ(show.slideshow.slides.size(), 3u);
         // Only the second slide has an image_text, so there are fewer captions than slides.
         EXPECT_EQ(show.slideshow.captions.size(), 1u);
         // The value "no" does not turn wrapping off.
         EXPECT_TRUE(show.slideshow.wraps);
         EXPECT_EQ(view.GetSlot(SlotSlideshow), &show);
       }},
      {"a radio button's default mark chooses only for a group without a choice",
       "<page><radio_button data=\"mode/full/default\"/><radio_button data=\"mode/lite/default\"/></page>", "",
       [](const PageView& view) {
         // The pages write "mode" and the lookup asks for "MODE": group names ignore case. The
         // first default mark sets "full"; the second finds a choice already made and leaves it.
         EXPECT_EQ(view.GetRadioSelection("MODE"), "full");
         EXPECT_TRUE(view.GetWidgets()[0]->selected);
         EXPECT_FALSE(view.GetWidgets()[1]->selected);
       }},
      {"if, then and else switch regions on and off",
       "<page><set_condition name=\"ParserTestOn\"/><if true_condition=\"ParserTestOn\"><then><static_text "
       "label=\"on\"/></then>"
       "<else><static_text label=\"off\"/></else></if>"
       "<if false_condition=\"ParserTestOn\"><static_text label=\"not\"/></if><static_text label=\"after\"/></page>",
       "",
       [](const PageView& view) {
         // ASSERT guards the indexing below. It leaves only this lambda, so the loop still goes on
         // to the next case.
         ASSERT_EQ(view.GetWidgets().size(), 2u);
         EXPECT_EQ(view.GetWidgets()[0]->label, "on");
         // This widget follows a region that was switched off, so it shows that the closing tag
         // switches parsing on again.
         EXPECT_EQ(view.GetWidgets()[1]->label, "after");
       }},
      {"a condition set by the page is seen by the ifs after it",
       "<page><set_condition name=\"ParserTestLater\"/><if true_condition=\"ParserTestLater\">"
       "<static_text label=\"seen\"/></if><set_one_time_condition name=\"ParserTestRound\"/></page>",
       "",
       [](const PageView& view) {
         // Conditions take effect while the file is read, so a set_condition must stand before the
         // `if` that tests it.
         EXPECT_EQ(First(view).label, "seen");
         EXPECT_TRUE(view.Host().PageConditions().Test("ParserTestRound"));
       }},
      {"an empty show_eula2 parses like any widget", "<page><show_eula2></show_eula2></page>", "",
       [](const PageView& view) { EXPECT_EQ(First(view).type, ShowEula2); }},

      {"an unknown element",
       "<page><bogus/></page>",
       "Unrecognized element \"bogus\". (InstallerPageParser::StartElement)",
       {}},
      {"an unknown attribute",
       "<page><static_text colour=\"ff\"/></page>",
       "Unrecognized attribute \"colour\". (AttributeParser::Parse)",
       {}},
      {"a bad alignment",
       "<page><static_text align=\"middle\"/></page>",
       "Unrecognized alignment type \"middle\".",
       {}},
      {"a bad command",
       "<page><system_button command=\"maximize\"/></page>",
       "Unknown value for system_button command attribute.",
       {}},
      {"a slide without a picture",
       "<page><slideshow image=\"Back.png\"><slide/></slideshow></page>",
       "Slide tags must have an image attribute.",
       {}},
      {"a slide after its slideshow closed",
       "<page><slideshow image=\"Back.png\"></slideshow><slide image=\"Button.png\"/></page>",
       "Slide tags must exist in a slideshow tag.",
       {}},
      {"a slideshow without a picture", "<page><slideshow/></page>", "Slideshow tag must have an image attribute.", {}},
      {"a radio button without a group",
       "<page><radio_button label=\"A\" data=\"\"/></page>",
       "Radio button \"A\" has no group",
       {}},
      {"a radio button without an option",
       "<page><radio_button label=\"A\" data=\"mode\"/></page>",
       "Radio button \"A\" has no option",
       {}},
      {"a check box without a group", "<page><check_box label=\"B\"/></page>", "Check box \"B\" has no group", {}},
      {"a check box without an option",
       "<page><check_box label=\"B\" data=\"opts/\"/></page>",
       "Check box \"B\" has no option",
       {}},
      {"a hotkey that differs from the label's mark",
       "<page><page_link label=\"|I|nstall\" hotkey=\"X\"/></page>",
       "Inconsistent hotkey for \"|I|nstall\": labeled as 'I', XML hotkeyed as 'X'.",
       {}},
      {"a label's mark without a hotkey attribute is reported and the widget stays, with no hotkey",
       "<page><page_link label=\"|Q|uit\"/><page_link label=\"|Q|uiet\"/></page>",
       "Inconsistent hotkey for \"|Q|uiet\": labeled as 'Q', XML hotkeyed as ''.",
       [](const PageView& view) {
         ASSERT_EQ(view.GetWidgets().size(), 2u);
         // A mark in the label does not assign a key by itself. Both widgets stay at 0, so the
         // shared Q is reported as inconsistent and not as a key used twice.
         EXPECT_EQ(view.GetWidgets()[0]->hotkey, 0);
       }},
      {"a hotkey used twice",
       "<page><page_link label=\"|I|nstall\" hotkey=\"*\"/><page_link label=\"|I|nfo\" hotkey=\"*\"/></page>",
       "Hotkey 'I' used multiple times ('|I|nstall' and '|I|nfo').",
       {}},
      {"two program settings on one launch",
       "<page><launch_app_on_page_load regpath=\"a\" data=\"b\"/></page>",
       "Both regpath and data attributes are present in launch_app_on_page_load element!",
       {}},
      {"a missing picture", "<page><static_text image=\"Missing.png\"/></page>", "It was looked for under", {}},
      {"a picture outside the installer data",
       "<page><static_text image=\"..\\Button.png\"/></page>",
       "lies outside the installer data",
       {}},
      {"an overlay outside the installer data",
       "<page><overlay page=\"/etc/Other.xml\" position=\"0,0\"/></page>",
       "lies outside the installer data",
       {}},
      {"a cursor on a drive", "<page cursor_win=\"C:\\Arrow.cur\"/>", "lies outside the installer data", {}},
      {"a negative width",
       "<page><static_text label=\"\" size=\"0\" maxPixelWidth=\"-5\"/></page>",
       "The maxPixelWidth attribute must not be negative (it is \"-5\").",
       {}},
      {"a negative text size",
       "<page><static_text label=\"A\" size=\"-3\"/></page>",
       "The size attribute must not be negative (it is \"-3\").",
       {}},
      {"an opacity that is not a number", "<page><static_text label=\"A\" downloadAlpha=\"nan\"/></page>", "",
       [](const PageView& view) { EXPECT_EQ(First(view).downloadAlpha, 0); }},
      {"an empty text of size 0 in no room", "<page><static_text label=\"\" size=\"0\" maxPixelWidth=\"0\"/></page>",
       "", [](const PageView& view) { EXPECT_EQ(First(view).maxPixelWidth, 0); }},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the view so that what a check reads comes from its own page and not from the case
    // before.
    View().Clear();
    WritePage("Case.xml", c.document);
    const InstallerStatus status = LoadPage(View(), "Case.xml");
    if (c.message.empty()) {
      // Levels are ordered by severity, so everything below a warning passes here. The message is
      // printed to show why a page was rejected.
      EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
      if (c.check) c.check(View());
    } else {
      EXPECT_EQ(status.GetLevel(), StatusError);
      EXPECT_NE(status.GetMessage().find(c.message), std::string::npos) << status.GetMessage();
      // A rejected page can still hold widgets, because the parse goes on after an error, so the
      // check runs here too.
      if (c.check) c.check(View());
    }
  }
}

// A password_field that other flags would take as on makes a plain field; the page still loads without
// a box for the player, and the author finds the slip in the errors log.
TEST_F(InstallerPageParserTest, ANearMissPasswordFieldIsNotedForTheAuthorAndShowsNoBox) {
  WritePage("Case.xml", "<page><text_entry password_field=\"yes\"/></page>");
  const InstallerStatus status = LoadPage(View(), "Case.xml");
  EXPECT_LT(status.GetLevel(), StatusWarning) << status.GetMessage();
  EXPECT_FALSE(OnlyWidget().textField.isPassword);
  // The log is closed before its file is read, so that a line still waiting to be written is not
  // missed.
  Kestrune::Log::CloseAll();
  const std::string log = Kestrune::Testing::ReadFileText(GetInstallerErrorsLogPath());
  EXPECT_NE(log.find("The password_field value \"yes\" is not \"true\": the field shows what is typed in it."),
            std::string::npos)
      << log;
}

// Errors do not stop the parse: the widgets before and after a rejected one are there.
TEST_F(InstallerPageParserTest, ParseGoesOnAfterAnErrorAndKeepsWhatItBuilt) {
  WritePage("Case.xml",
            "<page><static_text label=\"a\"/><bogus/><radio_button data=\"\"/><static_text label=\"b\"/></page>");
  EXPECT_EQ(LoadPage(View(), "Case.xml").GetLevel(), StatusError);
  // Two of the four elements remain: the unknown one makes no widget, and the radio button without
  // a group is rejected before it joins the view.
  ASSERT_EQ(View().GetWidgets().size(), 2u);
  EXPECT_EQ(View().GetWidgets()[1]->label, "b");
}

TEST_F(InstallerPageParserTest, ValuesAreExpandedThroughTheirTables) {
  // ParserX is defined in both tables with different values, so the result tells which one was
  // used. The definitions must come before the load, because values are expanded during the parse.
  Own().pageVisuals.Define("ParserX", "30");
  Own().pageLocalization.Define("ParserLabel", "Play");
  Own().pageLocalization.Define("ParserX", "999");
  WritePage("Case.xml", "<page><static_text label=\"{ParserLabel}\" position=\"{ParserX},5\"/></page>");
  ASSERT_LT(LoadPage(View(), "Case.xml").GetLevel(), StatusWarning);
  EXPECT_EQ(OnlyWidget().label, "Play");
  // The position goes through the page metrics, giving 30; expansion through the page texts would
  // give 999.
  EXPECT_EQ(OnlyWidget().position, (Point{30, 5}));
}

TEST_F(InstallerPageParserTest, OverlayAddsItsWidgetsAtItsPosition) {
  WritePage("Header.xml", "<page><page_link label=\"x\" position=\"5,6\"/></page>");
  WritePage("Case.xml", "<page><overlay page=\"Header.xml\" position=\"100,200\"/></page>");
  ASSERT_LT(LoadPage(View(), "Case.xml").GetLevel(), StatusWarning);
  // The overlay's position is added to the widget's own: 100 + 5 and 200 + 6. OnlyWidget also
  // checks that the overlay element adds no widget for itself.
  EXPECT_EQ(OnlyWidget().position, (Point{105, 206}));
}

TEST_F(InstallerPageParserTest, PreloadActsInsideAFalseBranch) {
  WritePage("Case.xml",
            "<page><if true_condition=\"ParserTestNever\"><preload file=\"Missing.txt\"/>"
            "<static_text label=\"hidden\"/></if></page>");
  // The preload inside the false branch still looks for its file, and so finds it missing.
  const InstallerStatus status = LoadPage(View(), "Case.xml");
  EXPECT_EQ(status.GetLevel(), StatusError);
  EXPECT_NE(status.GetMessage().find("element <preload>"), std::string::npos) << status.GetMessage();
  // The text beside the preload stays out, which shows that the branch really was off and that
  // only the preload ignored it.
  EXPECT_TRUE(View().GetWidgets().empty());
}

// A load asked for while a page is parsed waits for the parse to end, so it never clears a page that is
// still being built.
TEST_F(InstallerPageParserTest, ALoadDuringAParseWaitsForItsEnd) {
  WritePage("First.xml", "<page><static_text label=\"first\"/></page>");
  WritePage("Second.xml", "<page><static_text label=\"second\"/></page>");
  PageView& view = View();
  // Stands in for a parse in progress without needing a page that asks for a load. It must be
  // paired with the EndParse below, or later loads would go on waiting.
  view.Loads().BeginParse();
  // Ok means only that the request was taken; it says nothing yet about whether Second.xml can be
  // loaded.
  EXPECT_EQ(LoadPage(View(), "Second.xml").GetLevel(), StatusOk);
  EXPECT_TRUE(view.GetWidgets().empty());
  view.Loads().EndParse();
  ASSERT_LT(LoadPage(View(), "First.xml").GetLevel(), StatusWarning);
  // First was built, then the waiting load replaced it.
  EXPECT_EQ(CurrentPageName(), "Second.xml");
  EXPECT_EQ(OnlyWidget().label, "second");
}

TEST_F(InstallerPageParserTest, PageNamesThatLeaveTheDataOrDoNotFitAreRefused) {
  WritePage("Fine.xml", "<page/>");
  // The names cover a leading "..", a root, a drive, a ".." in the middle and a name of 304
  // characters. The path a\..\Fine.xml would lead back to a page that exists, yet it is refused:
  // the ".." itself is enough.
  for (const std::string& name : {std::string("../Fine.xml"), std::string("/etc/Fine.xml"), std::string("C:\\Fine.xml"),
                                  std::string("a\\..\\Fine.xml"), std::string(300, 'a') + ".xml"}) {
    const InstallerStatus status = LoadPage(View(), name);
    EXPECT_EQ(status.GetLevel(), StatusError) << name;
  }
  // The same page loads under its plain name, so the refusals come from the names and do not stop
  // later loads.
  EXPECT_LT(LoadPage(View(), "Fine.xml").GetLevel(), StatusWarning);
}

}  // namespace
