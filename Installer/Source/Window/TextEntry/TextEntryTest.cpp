/*
 * Checks the editing rules of a text field by playing scripted user actions into it and comparing
 * text, caret, selection and clipboard with expected values. Most tests walk a table of cases, and
 * a case that needs a field builds its own, so no state carries from one row to the next. Scripts
 * come at two levels: a Step calls the field's own methods with character indices, while an Input
 * goes through the key mapping and the pointer helper with key codes and pixel positions. A fake
 * clipboard and a fixed letter width stand in for the desktop and the font, so the expected
 * numbers can be worked out by hand. Carets and selections are counted in code points throughout,
 * never in bytes.
 */
#include "Installer/Source/Window/TextEntry/TextEntry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Installer {
namespace {

// Keeps the clipboard in a plain string that a test can fill and read directly. Setting `text` by
// hand does not count as a write, so `writes` holds just the calls made through SetText.
class StringClipboard : public TextClipboard {
 public:
  void SetText(const std::string& utf8) override {
    text = utf8;
    // Counted because the text alone cannot show that a copy was refused: writing back the same
    // string would look like no write at all.
    ++writes;
  }
  std::string GetText() override { return text; }
  std::string text;
  int writes = 0;
};

// One thing the user does in a field: types text, presses a key (with Shift or not) or clicks at a
// character index.
struct Step {
  // Decides which of the fields below are read: Type uses `text`, Key uses `key` and `shift`,
  // Click uses `index` and `shift`. The others keep their defaults and are ignored.
  enum class Kind { Type, Key, Click } kind = Kind::Type;
  std::string text;
  TextEntryKey key = TextEntryKey::Left;
  bool shift = false;
  std::size_t index = 0;
};
// The builders fill Step by position, so reordering its members would change what they set.
// Members left off the end take their default initializers, which is how a plain key press gets
// `shift` false.
Step Type(std::string text) { return {Step::Kind::Type, std::move(text)}; }
Step Press(TextEntryKey key) { return {Step::Kind::Key, {}, key}; }
Step ShiftPress(TextEntryKey key) { return {Step::Kind::Key, {}, key, true}; }
// The key is only a filler to reach the members after it; a Click step never reads it.
Step Click(std::size_t index) { return {Step::Kind::Click, {}, TextEntryKey::Left, false, index}; }
Step ShiftClick(std::size_t index) { return {Step::Kind::Click, {}, TextEntryKey::Left, true, index}; }

// Plays the steps in order on one field, so each acts on the caret and selection the step before
// left. The results of Insert and HandleKey are dropped here; ReportsWhetherAnEditChangedAnything
// checks them. `clipboard` may be null when no step copies, cuts or pastes.
void RunSteps(TextEntry& entry, const std::vector<Step>& steps, TextClipboard* clipboard) {
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::Type: entry.Insert(step.text); break;
      case Step::Kind::Key: entry.HandleKey(step.key, step.shift, clipboard); break;
      // Shift on a click keeps the selection's fixed end: after Click(4), ShiftClick(1) leaves the
      // caret at 1 and selects 1 to 4.
      case Step::Kind::Click: entry.SetCaret(step.index, step.shift); break;
    }
  }
}

using Key = TextEntryKey;

// The expected state after the steps. The caret is one end of the selection, so it equals
// `selectionStart` when the selection was made leftwards and `selectionEnd` when it was made
// rightwards; with nothing selected all three numbers are equal.
struct EditCase {
  const char* name;
  std::size_t limit;
  std::vector<Step> steps;
  std::string text;
  std::size_t caret;
  std::size_t selectionStart;
  std::size_t selectionEnd;
};

TEST(TextEntryTest, EditsTextCaretAndSelection) {
  // In TypingReplacesTheSelection two Shift+Left steps from 5 select "lo", and "p!" takes its
  // place, giving "help!" with the caret at 5. In ReplacingASelectionFreesItsRoom the limit is 4:
  // removing "bc" leaves two characters, so only "XY" of "XYZ" fits. Some byte strings are split
  // into adjacent literals because a hex escape takes in every hex digit after it: "\x01" followed
  // directly by c would read as one longer escape.
  const EditCase cases[] = {
      // clang-format off
      {"TypingAppends", TextEntry::DefaultLimit, {Type("ash"), Type("fall")}, "ashfall", 7, 7, 7},
      {"TypingAtAClickInserts", TextEntry::DefaultLimit, {Type("keep"), Click(2), Type("XY")}, "keXYep", 4, 4, 4},
      {"AClickBeyondTheEndStopsAtIt", TextEntry::DefaultLimit, {Type("ab"), Click(9), Type("c")}, "abc", 3, 3, 3},
      {"TypingReplacesTheSelection", TextEntry::DefaultLimit,
       {Type("hello"), ShiftPress(Key::Left), ShiftPress(Key::Left), Type("p!")}, "help!", 5, 5, 5},
      {"ShiftHomeSelectsToTheStart", TextEntry::DefaultLimit, {Type("tower"), Click(3), ShiftPress(Key::Home)},
       "tower", 0, 0, 3},
      {"ShiftEndSelectsToTheEnd", TextEntry::DefaultLimit, {Type("tower"), Click(1), ShiftPress(Key::End)},
       "tower", 5, 1, 5},
      {"ShiftClickExtendsFromTheAnchor", TextEntry::DefaultLimit, {Type("beacon"), Click(4), ShiftClick(1)},
       "beacon", 1, 1, 4},
      {"LeftGivesUpASelectionAtItsStart", TextEntry::DefaultLimit,
       {Type("beacon"), Click(1), ShiftPress(Key::End), Press(Key::Left)}, "beacon", 1, 1, 1},
      {"RightGivesUpASelectionAtItsEnd", TextEntry::DefaultLimit,
       {Type("beacon"), Click(4), ShiftPress(Key::Home), Press(Key::Right)}, "beacon", 4, 4, 4},
      {"LeftAndRightStopAtTheEnds", TextEntry::DefaultLimit,
       {Type("ab"), Press(Key::Right), Press(Key::Home), Press(Key::Left), Type("<")}, "<ab", 1, 1, 1},
      {"BackspaceRemovesBeforeTheCaret", TextEntry::DefaultLimit, {Type("keep"), Click(2), Press(Key::Backspace)},
       "kep", 1, 1, 1},
      {"BackspaceAtTheStartKeepsAll", TextEntry::DefaultLimit, {Type("keep"), Press(Key::Home), Press(Key::Backspace)},
       "keep", 0, 0, 0},
      {"DeleteRemovesAfterTheCaret", TextEntry::DefaultLimit, {Type("keep"), Click(1), Press(Key::Delete)}, "kep", 1, 1, 1},
      {"DeleteAtTheEndKeepsAll", TextEntry::DefaultLimit, {Type("keep"), Press(Key::Delete)}, "keep", 4, 4, 4},
      {"BackspaceRemovesTheSelectionOnly", TextEntry::DefaultLimit,
       {Type("ashfall"), Click(1), ShiftClick(4), Press(Key::Backspace)}, "aall", 1, 1, 1},
      {"SelectAllAndDeleteEmpties", TextEntry::DefaultLimit, {Type("ashfall"), Press(Key::SelectAll), Press(Key::Delete)},
       "", 0, 0, 0},
      // Code points, not bytes: é is two bytes, € three, the emoji four.
      {"BackspaceRemovesAWholeCodePoint", TextEntry::DefaultLimit, {Type("a\xC3\xA9\xE2\x82\xAC"), Press(Key::Backspace)},
       "a\xC3\xA9", 2, 2, 2},
      {"CaretStepsOverAFourByteCodePoint", TextEntry::DefaultLimit,
       {Type("a\xF0\x9F\x94\xA5" "b"), Press(Key::Left), Press(Key::Left), Press(Key::Delete)}, "ab", 1, 1, 1},
      {"InsertingBetweenMultiByteCodePoints", TextEntry::DefaultLimit,
       {Type("\xC3\xA9\xC3\xA9"), Press(Key::Left), Type("-")}, "\xC3\xA9-\xC3\xA9", 2, 2, 2},
      // The limit counts characters and cuts on their boundaries.
      {"TypingStopsAtTheLimit", 4, {Type("abcdef"), Type("g")}, "abcd", 4, 4, 4},
      {"TheLimitCountsCodePoints", 3, {Type("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}, "\xC3\xA9\xC3\xA9\xC3\xA9", 3, 3, 3},
      {"ReplacingASelectionFreesItsRoom", 4, {Type("abcd"), Click(1), ShiftClick(3), Type("XYZ")}, "aXYd", 3, 3, 3},
      {"ALimitOfZeroTakesNothing", 0, {Type("a")}, "", 0, 0, 0},
      // A single line: what follows a line break is left out, control characters are dropped.
      {"OnlyTheFirstLineIsTaken", TextEntry::DefaultLimit, {Type("one\r\ntwo")}, "one", 3, 3, 3},
      {"ControlCharactersAreDropped", TextEntry::DefaultLimit, {Type("a\tb\x01" "c\x7F" "d\xC2\x85" "e")}, "abcde", 5, 5, 5},
      // Malformed UTF-8 never becomes part of the text.
      {"AStrayContinuationByteIsDropped", TextEntry::DefaultLimit, {Type("a\x80" "b")}, "ab", 2, 2, 2},
      {"ACutSequenceIsDropped", TextEntry::DefaultLimit, {Type("a\xE2\x82"), Type("b")}, "ab", 2, 2, 2},
      {"AnOverlongFormIsDropped", TextEntry::DefaultLimit, {Type("a\xC0\xAF\xE0\x80\xAF" "b")}, "ab", 2, 2, 2},
      {"AnEncodedSurrogateIsDropped", TextEntry::DefaultLimit, {Type("a\xED\xA0\x80" "b")}, "ab", 2, 2, 2},
      {"AValueAboveTheLastCodePointIsDropped", TextEntry::DefaultLimit, {Type("a\xF4\x90\x80\x80" "b")}, "ab", 2, 2, 2},
      {"ShiftLeftSelectsOneCharacter", TextEntry::DefaultLimit, {Type("abc"), ShiftPress(Key::Left)}, "abc", 2, 2, 3},
      // clang-format on
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntry entry(false, c.limit);
    // None of these cases uses a clipboard key, so no clipboard is given.
    RunSteps(entry, c.steps, nullptr);
    EXPECT_EQ(entry.GetText(), c.text);
    // A plain field shows its text unchanged; only a password field's display differs.
    EXPECT_EQ(entry.GetDisplayText(), c.text);
    EXPECT_EQ(entry.GetCaret(), c.caret);
    EXPECT_EQ(entry.GetSelectionStart(), c.selectionStart);
    EXPECT_EQ(entry.GetSelectionEnd(), c.selectionEnd);
    // Clearing is tried from every end state in the table, with carets in the middle and with live
    // selections. It must bring both ends of the selection back to 0, or HasSelection would still
    // be true.
    entry.Clear();
    EXPECT_EQ(entry.GetText(), "");
    EXPECT_EQ(entry.GetCaret(), 0u);
    EXPECT_FALSE(entry.HasSelection());
  }
}

// A caret or selection change counts as a change just as an edit does: Left inside "ab" reports
// true, while Left at the start, where the caret cannot move, reports false.
TEST(TextEntryTest, ReportsWhetherAnEditChangedAnything) {
  struct Case {
    const char* name;
    std::vector<Step> before;
    // `before` only sets the scene and its results are ignored; the return value of `step` alone
    // is tested.
    Step step;
    bool changed;
  };
  // TypingAtTheLimitOfAFullField first fills the field with exactly DefaultLimit letters, so there
  // is no room for one more and Insert must report false.
  const Case cases[] = {
      {"TypingText", {}, Type("a"), true},
      {"TypingOnlyALineBreak", {}, Type("\n"), false},
      {"TypingAtTheLimitOfAFullField", {Type(std::string(TextEntry::DefaultLimit, 'x'))}, Type("y"), false},
      {"LeftAtTheStart", {Type("ab"), Press(Key::Home)}, Press(Key::Left), false},
      {"LeftInTheText", {Type("ab")}, Press(Key::Left), true},
      {"BackspaceInAnEmptyField", {}, Press(Key::Backspace), false},
      {"DeleteAtTheEnd", {Type("ab")}, Press(Key::Delete), false},
      {"DeleteInTheText", {Type("ab"), Press(Key::Home)}, Press(Key::Delete), true},
      {"SelectAllOfAnEmptyField", {}, Press(Key::SelectAll), false},
      {"SelectAllOfText", {Type("ab")}, Press(Key::SelectAll), true},
      {"CopyWithoutASelection", {Type("ab")}, Press(Key::Copy), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringClipboard clipboard;
    TextEntry entry(false);
    RunSteps(entry, c.before, &clipboard);
    // Only Type and Key steps fit here. SetCaret returns nothing to compare, and a Click step
    // would fall into the second branch and be played as its filler key, Left.
    const bool changed = c.step.kind == Step::Kind::Type ? entry.Insert(c.step.text)
                                                         : entry.HandleKey(c.step.key, c.step.shift, &clipboard);
    EXPECT_EQ(changed, c.changed);
  }
}

// `clipboardAfter` and `writes` are checked together: a refused copy must leave the old content
// and also make no call to SetText.
struct ClipboardCase {
  const char* name;
  bool password;
  std::string clipboardBefore;
  std::vector<Step> steps;
  std::string text;
  std::string clipboardAfter;
  int writes;
};

TEST(TextEntryTest, CopiesCutsAndPastesThroughTheClipboard) {
  // For the cut, Click(3) and Shift+End select characters 3 to 7 of "ashfall", so "fall" goes to
  // the clipboard and "ash" stays. Pasting only reads: even when just the first line of
  // "name\nsecond" is taken in, the clipboard keeps both lines and `writes` stays 0.
  const ClipboardCase cases[] = {
      {"CopyTakesTheSelection",
       false,
       "",
       {Type("ashfall"), Click(3), ShiftPress(Key::End), Press(Key::Copy)},
       "ashfall",
       "fall",
       1},
      {"CutTakesAndRemovesIt",
       false,
       "",
       {Type("ashfall"), Click(3), ShiftPress(Key::End), Press(Key::Cut)},
       "ash",
       "fall",
       1},
      {"CopyWithoutASelectionLeavesTheClipboard",
       false,
       "old",
       {Type("ashfall"), Press(Key::Copy), Press(Key::Cut)},
       "ashfall",
       "old",
       0},
      {"CopyOfMultiByteText",
       false,
       "",
       {Type("\xC3\xA9t\xC3\xA9"), Press(Key::SelectAll), Press(Key::Copy)},
       "\xC3\xA9t\xC3\xA9",
       "\xC3\xA9t\xC3\xA9",
       1},
      {"PasteInsertsAtTheCaret", false, "fall", {Type("ash"), Press(Key::Paste)}, "ashfall", "fall", 0},
      {"PasteReplacesTheSelection", false, "X", {Type("abc"), Press(Key::SelectAll), Press(Key::Paste)}, "X", "X", 0},
      {"PasteTakesTheFirstLineOnly", false, "name\nsecond", {Press(Key::Paste)}, "name", "name\nsecond", 0},
      {"PasteOfMalformedTextKeepsTheRest",
       false,
       "a\xFF"
       "b",
       {Press(Key::Paste)},
       "ab",
       "a\xFF"
       "b",
       0},
      // A password never leaves its field, but one may be pasted in.
      {"APasswordIsNotCopied",
       true,
       "old",
       {Type("s3cret"), Press(Key::SelectAll), Press(Key::Copy)},
       "s3cret",
       "old",
       0},
      {"APasswordIsNotCut", true, "old", {Type("s3cret"), Press(Key::SelectAll), Press(Key::Cut)}, "s3cret", "old", 0},
      {"APasswordMayBePasted", true, "s3cret", {Press(Key::Paste)}, "s3cret", "s3cret", 0},
  };
  for (const ClipboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringClipboard clipboard;
    // Filled directly and not through SetText, so that `writes` starts at 0 and counts only what
    // the field does.
    clipboard.text = c.clipboardBefore;
    TextEntry entry(c.password);
    RunSteps(entry, c.steps, &clipboard);
    // Read with GetText, which returns the real characters even for a password field, so these
    // cases can tell that a refused cut left the password in place.
    EXPECT_EQ(entry.GetText(), c.text);
    EXPECT_EQ(clipboard.text, c.clipboardAfter);
    EXPECT_EQ(clipboard.writes, c.writes);
  }
}

TEST(TextEntryTest, WithoutAClipboardCopyCutAndPasteDoNothing) {
  TextEntry entry(false);
  entry.Insert("keep");
  // The selection matters: without one, copy and cut would report false anyway and the loop below
  // would not show that the missing clipboard is what stops them.
  entry.HandleKey(Key::SelectAll, false, nullptr);
  for (const Key key : {Key::Copy, Key::Cut, Key::Paste}) EXPECT_FALSE(entry.HandleKey(key, false, nullptr));
  EXPECT_EQ(entry.GetText(), "keep");
}

TEST(TextEntryTest, APasswordFieldShowsOneBulletPerCharacterAndNeverItsText) {
  // The UTF-8 bytes of TextEntry::PasswordBullet, U+25CF.
  const std::string bullet = "\xE2\x97\x8F";
  struct Case {
    const char* name;
    std::string typed;
    // Counted in code points, the number of bullets expected. The MultiByte password has 12 bytes
    // but 6 characters, so it must show 6 bullets.
    std::size_t characters;
  };
  const Case cases[] = {
      {"Plain", "hunter2", 7},
      {"MultiByte", "p\xC3\xA4ss\xE2\x82\xAC\xF0\x9F\x94\x91", 6},
      {"TypedBullets",
       "\xE2\x97\x8F"
       "x",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntry entry(true);
    entry.Insert(c.typed);
    EXPECT_EQ(entry.GetText(), c.typed);  // the bound symbol still gets it
    std::string bullets;
    for (std::size_t i = 0; i < c.characters; ++i) bullets += bullet;
    EXPECT_EQ(entry.GetDisplayText(), bullets);
    // The range counts characters, not bytes: 0 to 2 gives two whole bullets, which are six bytes.
    // Every case needs at least two characters for this to hold.
    EXPECT_EQ(entry.GetDisplayText(0, 2), bullet + bullet);
    // Looks for each byte of the password in the display text. Bytes that also occur in the bullet
    // are skipped, since they are there in any case: the euro sign begins with E2 as the bullet
    // does, so only its 82 and AC are looked for.
    for (const char letter : c.typed) {
      if (bullet.find(letter) == std::string::npos) {
        EXPECT_EQ(entry.GetDisplayText().find(letter), std::string::npos);
      }
    }
  }
}

// The text is three characters in five bytes, so an index mistaken for a byte offset would cut an
// accented letter in half and fail here.
TEST(TextEntryTest, DisplayTextBeforeTheCaretOfAPlainField) {
  TextEntry entry(false);
  entry.Insert("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(entry.GetDisplayText(0, 0), "");
  EXPECT_EQ(entry.GetDisplayText(0, 1), "\xC3\xA9");
  EXPECT_EQ(entry.GetDisplayText(0, 2), "\xC3\xA9t");
  // An end beyond the text is clamped to its length, 3, and gives the whole text.
  EXPECT_EQ(entry.GetDisplayText(0, 99), "\xC3\xA9t\xC3\xA9");
}

// What a person does to a field through the window: keys with their modifiers, typed and composed text,
// presses (with the click count) and drags at pixel positions. Each character is 10 pixels wide here.
struct Input {
  // Only Key reads `key`; Key and Press read `modifiers`, Type and Compose read `text`, Press and
  // Drag read `x`, and only Press reads `clicks`.
  enum class Kind { Key, Type, Compose, Press, Drag, Release } kind = Kind::Key;
  std::uint32_t key = 0;
  std::uint32_t modifiers = 0;
  std::string text;
  int x = 0;
  int clicks = 1;
};
// Takes a named key or a character such as 'a', which converts to its code. As with Step, these
// builders fill the members by position, so they depend on the order in Input.
Input KeyIn(std::uint32_t key, std::uint32_t modifiers = 0) { return {Input::Kind::Key, key, modifiers, {}, 0, 1}; }
Input Typed(std::string text) { return {Input::Kind::Type, 0, 0, std::move(text), 0, 1}; }
Input Composed(std::string text) { return {Input::Kind::Compose, 0, 0, std::move(text), 0, 1}; }
Input PressAt(int x, int clicks = 1, std::uint32_t modifiers = 0) {
  return {Input::Kind::Press, 0, modifiers, {}, x, clicks};
}
Input DragTo(int x) { return {Input::Kind::Drag, 0, 0, {}, x, 1}; }
Input Release() { return {Input::Kind::Release, 0, 0, {}, 0, 1}; }

constexpr int LetterWidth = 10;
// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 is one per code point. A
// two-byte é adds 1 for C3 and nothing for A9, so it is 10 pixels wide like any ASCII letter, and
// a caret index times 10 is its x position.
int MeasureMonospace(const std::string& utf8) {
  int letters = 0;
  for (const char c : utf8) letters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return letters * LetterWidth;
}

TEST(TextEntryTest, KeysAndClicksEditTheFieldAsAPersonExpects) {
  namespace W = Kestrune::Window;
  // Used both to build the inputs in the table and, in the loop below, to tell a Shift press from
  // a plain one.
  const std::uint32_t shift = W::ModifierShift;
  const std::uint32_t control = W::ModifierControl;
  struct Case {
    const char* name;
    bool password;
    std::string clipboardBefore;
    std::vector<Input> inputs;
    std::string text;
    std::size_t caret;
    std::size_t selectionStart;
    std::size_t selectionEnd;
    std::string clipboardAfter;
  };
  // 17 characters, as each doubled backslash is one. The words start at 0, 3 ("Games"), 9 ("Ash")
  // and 13 ("fall"), which gives the numbers below: Control+Left from the end stops at 13 and then
  // 9, and Control+Right from the start stops at 3 and then 9.
  const std::string path = "C:\\Games\\Ash fall";
  // Pixel positions go to the nearest letter boundary: 21 gives index 2, 27 gives 3, and 300 stops
  // at the end of the text. A double click at 108 in the path goes to index 11, inside "Ash", and
  // selects 9 to 12. In "ab, cd" one at 22 goes to index 2 and selects the comma and blank
  // together, 2 to 4.
  const Case cases[] = {
      {"HomeThenTypingInsertsAtTheStart",
       false,
       "",
       {Typed("games"), KeyIn(W::KeyHome), Typed("my ")},
       "my games",
       3,
       3,
       3,
       ""},
      {"EndAfterHomeAppends",
       false,
       "",
       {Typed("ab"), KeyIn(W::KeyHome), KeyIn(W::KeyEnd), Typed("c")},
       "abc",
       3,
       3,
       3,
       ""},
      {"LeftAndRightMoveByALetter",
       false,
       "",
       {Typed("abcd"), KeyIn(W::KeyLeft), KeyIn(W::KeyLeft), KeyIn(W::KeyRight), Typed("-")},
       "abc-d",
       4,
       4,
       4,
       ""},
      {"ShiftEndSelectsToTheEndAndDeleteRemovesIt",
       false,
       "",
       {Typed("Ashfall"), KeyIn(W::KeyHome), KeyIn(W::KeyRight), KeyIn(W::KeyRight), KeyIn(W::KeyRight),
        KeyIn(W::KeyEnd, shift), KeyIn(W::KeyDelete)},
       "Ash",
       3,
       3,
       3,
       ""},
      {"ShiftHomeSelectsToTheStart",
       false,
       "",
       {Typed("tower"), KeyIn(W::KeyLeft), KeyIn(W::KeyHome, shift)},
       "tower",
       0,
       0,
       4,
       ""},
      {"ShiftLeftGrowsAndShiftRightShrinks",
       false,
       "",
       {Typed("abcd"), KeyIn(W::KeyLeft, shift), KeyIn(W::KeyLeft, shift), KeyIn(W::KeyRight, shift)},
       "abcd",
       3,
       3,
       4,
       ""},
      {"ControlAThenTypingReplacesAll",
       false,
       "",
       {Typed("old text"), KeyIn('a', control), Typed("new")},
       "new",
       3,
       3,
       3,
       ""},
      {"BackspaceAndDeleteAroundTheCaret",
       false,
       "",
       {Typed("abcde"), KeyIn(W::KeyLeft), KeyIn(W::KeyLeft), KeyIn(W::KeyBackspace), KeyIn(W::KeyDelete)},
       "abe",
       2,
       2,
       2,
       ""},
      // Words: a path's marks and the blanks part them.
      {"ControlLeftStepsToTheStartOfAWord", false, "", {Typed(path), KeyIn(W::KeyLeft, control)}, path, 13, 13, 13, ""},
      {"ControlLeftTwiceSkipsTheMarks",
       false,
       "",
       {Typed(path), KeyIn(W::KeyLeft, control), KeyIn(W::KeyLeft, control)},
       path,
       9,
       9,
       9,
       ""},
      {"ControlRightStepsOverAWordAndTheMarksAfterIt",
       false,
       "",
       {Typed(path), KeyIn(W::KeyHome), KeyIn(W::KeyRight, control), KeyIn(W::KeyRight, control)},
       path,
       9,
       9,
       9,
       ""},
      {"ControlShiftLeftSelectsAWord",
       false,
       "",
       {Typed(path), KeyIn(W::KeyLeft, control | shift)},
       path,
       13,
       13,
       17,
       ""},
      {"APasswordsWordStepsGoToTheEnds",
       true,
       "",
       {Typed("my secret"), KeyIn(W::KeyLeft, control), Typed("<")},
       "<my secret",
       1,
       1,
       1,
       ""},
      // The clipboard keys.
      {"ControlCCopiesTheSelection",
       false,
       "",
       {Typed("Ashfall"), KeyIn(W::KeyLeft, control | shift), KeyIn('c', control)},
       "Ashfall",
       0,
       0,
       7,
       "Ashfall"},
      {"ControlXCutsAndControlVPastes",
       false,
       "",
       {Typed("ab"), KeyIn(W::KeyLeft, shift), KeyIn('x', control), KeyIn(W::KeyHome), KeyIn('v', control)},
       "ba",
       1,
       1,
       1,
       "b"},
      {"ShiftDeleteCutsAndShiftInsertPastes",
       false,
       "",
       {Typed("ab"), KeyIn(W::KeyLeft, shift), KeyIn(W::KeyDelete, shift), KeyIn(W::KeyHome),
        KeyIn(W::KeyInsert, shift)},
       "ba",
       1,
       1,
       1,
       "b"},
      {"ControlInsertCopies",
       false,
       "",
       {Typed("ab"), KeyIn('a', control), KeyIn(W::KeyInsert, control)},
       "ab",
       2,
       0,
       2,
       "ab"},
      {"APasswordIsNeitherCopiedNorCut",
       true,
       "kept",
       {Typed("s3cret"), KeyIn('a', control), KeyIn('c', control), KeyIn('x', control), KeyIn(W::KeyDelete, shift)},
       "s3cret",
       6,
       0,
       6,
       "kept"},
      {"APasswordTakesAPaste", true, "s3cret", {KeyIn('v', control)}, "s3cret", 6, 6, 6, "s3cret"},
      // The pointer: a press places the caret at the nearer boundary, Shift extends, a drag selects.
      {"APressPlacesTheCaret", false, "", {Typed("abcdef"), PressAt(21), Typed("X")}, "abXcdef", 3, 3, 3, ""},
      {"APressNearTheRightOfALetterGoesAfterIt", false, "", {Typed("abcdef"), PressAt(27)}, "abcdef", 3, 3, 3, ""},
      {"APressBeyondTheTextGoesToItsEnd", false, "", {Typed("abc"), PressAt(300)}, "abc", 3, 3, 3, ""},
      {"APressBeforeTheTextGoesToItsStart", false, "", {Typed("abc"), PressAt(-5)}, "abc", 0, 0, 0, ""},
      {"AShiftPressExtendsFromTheCaret",
       false,
       "",
       {Typed("abcdef"), PressAt(10), PressAt(40, 1, shift)},
       "abcdef",
       4,
       1,
       4,
       ""},
      {"ADragSelects", false, "", {Typed("abcdef"), PressAt(10), DragTo(52), Release()}, "abcdef", 5, 1, 5, ""},
      {"ADragBackwardsSelects", false, "", {Typed("abcdef"), PressAt(50), DragTo(10)}, "abcdef", 1, 1, 5, ""},
      {"AMoveAfterTheReleaseSelectsNothing",
       false,
       "",
       {Typed("abcdef"), PressAt(10), Release(), DragTo(50)},
       "abcdef",
       1,
       1,
       1,
       ""},
      {"ADoubleClickSelectsTheWordUnderThePointer",
       false,
       "",
       {Typed(path), PressAt(108), PressAt(108, 2)},
       path,
       12,
       9,
       12,
       ""},
      {"ADoubleClickOnTheRightHalfOfALetterKeepsItsWord", false, "", {Typed(path), PressAt(48, 2)}, path, 8, 3, 8, ""},
      {"ADoubleClickOnMarksSelectsTheMarks", false, "", {Typed("ab, cd"), PressAt(22, 2)}, "ab, cd", 4, 2, 4, ""},
      {"ADoubleClickThenTypingReplacesTheWord",
       false,
       "",
       {Typed("old word"), PressAt(12, 2), Typed("new")},
       "new word",
       3,
       3,
       3,
       ""},
      {"ATripleClickSelectsTheLine", false, "", {Typed(path), PressAt(50, 3)}, path, 17, 0, 17, ""},
      {"ADoubleClickInAPasswordSelectsAll", true, "", {Typed("my secret"), PressAt(12, 2)}, "my secret", 9, 0, 9, ""},
      // Multi-byte letters: the caret never stands inside one.
      {"APressAmongMultiByteLetters",
       false,
       "",
       {Typed("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\xA5"), PressAt(19), Typed("|")},
       "\xC3\xA9\xE2\x82\xAC|\xF0\x9F\x94\xA5",
       3,
       3,
       3,
       ""},
      {"ShiftLeftOverAFourByteLetterCopiesItWhole",
       false,
       "",
       {Typed("a\xF0\x9F\x94\xA5"), KeyIn(W::KeyLeft, shift), KeyIn('c', control)},
       "a\xF0\x9F\x94\xA5",
       1,
       1,
       2,
       "\xF0\x9F\x94\xA5"},
      // An input method's composition is shown, not kept, until it commits.
      {"ACompositionIsNotText", false, "", {Typed("ab"), Composed("\xE3\x81\x8B")}, "ab", 2, 2, 2, ""},
      {"ACommitEndsTheComposition",
       false,
       "",
       {Typed("ab"), KeyIn(W::KeyLeft), Composed("\xE3\x81\x8B"), Typed("\xE6\xBC\xA2")},
       "a\xE6\xBC\xA2"
       "b",
       2,
       2,
       2,
       ""},
      // Keys the field does not take are left for the page: letters, Tab, Enter, Alt with anything.
      {"OtherKeysChangeNothing",
       false,
       "",
       {Typed("ab"), KeyIn('q'), KeyIn(W::KeyTab), KeyIn(W::KeyReturn), KeyIn(W::KeyLeft, W::ModifierAlt),
        KeyIn(W::KeyInsert)},
       "ab",
       2,
       2,
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringClipboard clipboard;
    clipboard.text = c.clipboardBefore;
    TextEntry entry(c.password);
    // Lives as long as the case, since it remembers between inputs whether the button is held.
    // That is what makes DragTo(50) after Release leave the caret at 1, where the press at 10 had
    // put it.
    TextEntryPointer pointer;
    for (const Input& input : c.inputs) {
      // Built for every input but handed on only for Key; the other kinds call the field or the
      // pointer directly.
      W::InputEvent event;
      event.kind = W::InputEvent::Kind::KeyDown;
      event.key = input.key;
      event.modifiers = input.modifiers;
      switch (input.kind) {
        // Whether the key was taken is not looked at here; the test after this one checks that.
        case Input::Kind::Key: HandleTextEntryKey(entry, event, &clipboard); break;
        case Input::Kind::Type: entry.Insert(input.text); break;
        // The composition is kept apart from the text, so GetText below must not contain it until
        // a Typed input commits it.
        case Input::Kind::Compose: entry.SetComposition(input.text); break;
        case Input::Kind::Press:
          pointer.Press(entry, input.x, input.clicks, (input.modifiers & shift) != 0, MeasureMonospace);
          break;
        case Input::Kind::Drag: pointer.Drag(entry, input.x, MeasureMonospace); break;
        case Input::Kind::Release: pointer.Release(); break;
      }
    }
    EXPECT_EQ(entry.GetText(), c.text);
    EXPECT_EQ(entry.GetCaret(), c.caret);
    EXPECT_EQ(entry.GetSelectionStart(), c.selectionStart);
    EXPECT_EQ(entry.GetSelectionEnd(), c.selectionEnd);
    EXPECT_EQ(clipboard.text, c.clipboardAfter);
  }
}

// Taking a key is not the same as changing something. The field here is empty and has no
// clipboard, yet Left, Delete and Control+V must still count as taken, so that they do not also
// act on the page around the field.
TEST(TextEntryTest, TheKeysTheFieldTakesAreLeftToNothingElse) {
  namespace W = Kestrune::Window;
  struct Case {
    std::uint32_t key;
    std::uint32_t modifiers;
    bool taken;
  };
  // The modifier decides for a letter: 'a' is taken with Control, as select all, but left alone
  // without it, since typed text reaches the field through Insert. Insert likewise is an editing
  // key only together with Shift or Control.
  const Case cases[] = {
      {W::KeyLeft, 0, true},           {W::KeyHome, W::ModifierShift, true},
      {W::KeyDelete, 0, true},         {'a', W::ModifierControl, true},
      {'v', W::ModifierControl, true}, {'a', 0, false},
      {W::KeyTab, 0, false},           {W::KeyReturn, 0, false},
      {W::KeyEscape, 0, false},        {'f', W::ModifierAlt, false},
      {W::KeyInsert, 0, false},        {W::KeyUp, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    TextEntry entry(false);
    W::InputEvent event;
    event.kind = W::InputEvent::Kind::KeyDown;
    event.key = c.key;
    event.modifiers = c.modifiers;
    EXPECT_EQ(HandleTextEntryKey(entry, event, nullptr), c.taken);
  }
}

// The field scrolls as little as keeps the caret in view, and never further than its text needs.
TEST(TextEntryTest, ScrollsJustEnoughToShowTheCaret) {
  struct Case {
    const char* name;
    int scrollBefore;  // reached by showing a caret at this x first
    int caretX;
    int textWidth;
    int scroll;
  };
  // The field is 100 pixels wide, and the caret needs a pixel column of its own. With the caret at
  // 150 the scroll becomes 51, which puts it in the last visible column, 99. From there a caret at
  // 120 is still in view and changes nothing, while one at 20 pulls the scroll back to 20. When
  // the text shrinks to 100, the caret would still show, but text and caret need a scroll of only
  // 1.
  const Case cases[] = {
      {"AShortTextStays", 0, 50, 50, 0},
      {"ACaretPastTheRightEdgeScrollsIt", 0, 150, 150, 51},
      {"ACaretStillInViewKeepsTheScroll", 150, 120, 150, 51},
      {"ACaretLeftOfTheViewScrollsBack", 150, 20, 150, 20},
      {"AShorterTextScrollsBackToFit", 150, 100, 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntry entry(false);
    // Brings the field to its starting scroll, as there is no direct setter. The width is raised
    // to at least `scrollBefore` so that the text reaches as far as that caret:
    // AShorterTextScrollsBackToFit starts from a width of 150, not 100.
    entry.ScrollToShowCaret(c.scrollBefore, std::max(c.scrollBefore, c.textWidth), 100);
    // This second call is the one under test; it starts from the scroll the first call left in the
    // field.
    EXPECT_EQ(entry.ScrollToShowCaret(c.caretX, c.textWidth, 100), c.scroll);
  }
}

TEST(TextEntryTest, OnlyTrueMakesAPasswordField) {
  struct Case {
    const char* value;
    bool password;
    // Whether a note to the page's author is expected. Only values that read as a yes elsewhere
    // earn one; "false", "0", "no", an empty value and an unknown word such as "truest" turn the
    // password field off silently.
    bool noted;
  };
  const Case cases[] = {
      {"true", true, false}, {"TRUE", true, false}, {"True", true, false},    {"1", false, true},
      {"yes", false, true},  {"YES", false, true},  {"false", false, false},  {"0", false, false},
      {"", false, false},    {"no", false, false},  {"truest", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starts empty for each value, so any text found in it afterwards was put there by this call.
    std::string note;
    EXPECT_EQ(ReadPasswordFieldFlag(c.value, note), c.password);
    if (c.noted) {
      // The note must quote the value just as the author wrote it, so "YES" has to appear in
      // capitals and not in a lower-case form made for the comparison.
      EXPECT_NE(note.find(std::string("\"") + c.value + "\" is not \"true\""), std::string::npos) << note;
    } else {
      EXPECT_EQ(note, "");
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
