// The page's text fields on the headless window: typing while focused, editing with keys, clicks and the
// clipboard, scrolling inside the field and an input method's composition.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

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

}  // namespace
