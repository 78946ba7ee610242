/*
 * Checks the text field by replaying short lists of user steps and comparing the state they leave.
 * The tables describe each case as data: RunSteps turns a step into a call of Insert, HandleKey or
 * SetCaret, and the loop below a table compares text, caret, selection or clipboard with the
 * expected values. Each case gets a field of its own, so rows do not depend on their order.
 * Clipboard cases use an in-memory clipboard that also counts writes. The remaining tests cover
 * the bullets of a password field, display prefixes and the reading of the password flag.
 */
#include "Installer/Source/Pages/TextEntry/TextEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kestrune::Installer {
namespace {

// A clipboard in memory. `text` is public so that a test can preset it without going through
// SetText, which would count as a write.
class StringClipboard : public TextClipboard {
 public:
  void SetText(const std::string& utf8) override {
    text = utf8;
    // The count tells an untouched clipboard from one that was overwritten with the same text.
    ++writes;
  }
  std::string GetText() override { return text; }
  std::string text;
  int writes = 0;
};

// One thing the user does in a field: types text, presses a key (with Shift or not) or clicks at a
// character index.
struct Step {
  // The kind decides which fields count: Type reads `text`, Key reads `key` and `shift`, Click
  // reads `index` and `shift`.
  enum class Kind { Type, Key, Click } kind = Kind::Type;
  std::string text;
  TextEntryKey key = TextEntryKey::Left;
  bool shift = false;
  std::size_t index = 0;
};
// This helper and those below fill Step by position, so the order of its fields must stay in step
// with them.
Step Type(std::string text) { return {Step::Kind::Type, std::move(text)}; }
Step Press(TextEntryKey key) { return {Step::Kind::Key, {}, key}; }
Step ShiftPress(TextEntryKey key) { return {Step::Kind::Key, {}, key, true}; }
// The Left here is only a filler to reach the later fields; RunSteps does not look at the key of a
// click.
Step Click(std::size_t index) { return {Step::Kind::Click, {}, TextEntryKey::Left, false, index}; }
Step ShiftClick(std::size_t index) { return {Step::Kind::Click, {}, TextEntryKey::Left, true, index}; }

// Drops the results of Insert and HandleKey; a test that needs one makes that last call itself.
// `clipboard` may be null, which HandleKey accepts.
void RunSteps(TextEntry& entry, const std::vector<Step>& steps, TextClipboard* clipboard) {
  for (const Step& step : steps) {
    switch (step.kind) {
      case Step::Kind::Type: entry.Insert(step.text); break;
      case Step::Kind::Key: entry.HandleKey(step.key, step.shift, clipboard); break;
      case Step::Kind::Click: entry.SetCaret(step.index, step.shift); break;
    }
  }
}

using Key = TextEntryKey;

// The caret is listed apart from the selection because it may sit at either end: Shift+Home from
// index 3 gives caret 0 and selection 0 to 3, while Shift+End leaves the caret at the selection's
// end.
struct EditCase {
  const char* name;
  std::size_t limit;
  std::vector<Step> steps;
  std::string text;
  std::size_t caret;
  std::size_t selectionStart;
  std::size_t selectionEnd;
};

// Indexes in the table count code points, not bytes. In the "help!" row the caret goes from 5 to 3
// with the anchor at 5, so "lo" is replaced by "p!" and the caret ends at 3 + 2 = 5.
TEST(TextEntryTest, EditsTextCaretAndSelection) {
  const EditCase cases[] = {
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
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntry entry(false, c.limit);
    // No row here presses Copy, Cut or Paste, so a null clipboard is enough.
    RunSteps(entry, c.steps, nullptr);
    EXPECT_EQ(entry.GetText(), c.text);
    // A plain field displays its own text, so both getters must agree.
    EXPECT_EQ(entry.GetDisplayText(), c.text);
    EXPECT_EQ(entry.GetCaret(), c.caret);
    EXPECT_EQ(entry.GetSelectionStart(), c.selectionStart);
    EXPECT_EQ(entry.GetSelectionEnd(), c.selectionEnd);
    // Some rows end with a live selection, so this also checks that Clear resets the anchor
    // together with the caret.
    entry.Clear();
    EXPECT_EQ(entry.GetText(), "");
    EXPECT_EQ(entry.GetCaret(), 0u);
    EXPECT_FALSE(entry.HasSelection());
  }
}

// The result matters apart from the final text: a key that has no effect, such as Left at the
// start, must report false.
TEST(TextEntryTest, ReportsWhetherAnEditChangedAnything) {
  struct Case {
    const char* name;
    std::vector<Step> before;
    Step step;
    bool changed;
  };
  // The full-field row types 32767 characters first, which leaves no room, so one more must report
  // no change.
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
    // Brings the field to its starting state; only the step after it is judged.
    RunSteps(entry, c.before, &clipboard);
    // Anything but Type goes to HandleKey, so a Click step in this table would run as a press of
    // Left. Rows may only hold typing and key presses.
    const bool changed = c.step.kind == Step::Kind::Type ? entry.Insert(c.step.text)
                                                         : entry.HandleKey(c.step.key, c.step.shift, &clipboard);
    EXPECT_EQ(changed, c.changed);
  }
}

// `text` is what the field holds at the end, `clipboardAfter` what the clipboard holds; both are
// strings side by side, so swapped values would still compile.
struct ClipboardCase {
  const char* name;
  bool password;
  std::string clipboardBefore;
  std::vector<Step> steps;
  std::string text;
  std::string clipboardAfter;
  int writes;
};

// Pasting reads without writing, hence 0 writes in those rows. The clipboard also keeps its full
// content when the field takes only part of it, as with "name\nsecond", of which "name" goes in.
TEST(TextEntryTest, CopiesCutsAndPastesThroughTheClipboard) {
  const ClipboardCase cases[] = {
      {"CopyTakesTheSelection", false, "", {Type("ashfall"), Click(3), ShiftPress(Key::End), Press(Key::Copy)},
       "ashfall", "fall", 1},
      {"CutTakesAndRemovesIt", false, "", {Type("ashfall"), Click(3), ShiftPress(Key::End), Press(Key::Cut)},
       "ash", "fall", 1},
      {"CopyWithoutASelectionLeavesTheClipboard", false, "old", {Type("ashfall"), Press(Key::Copy), Press(Key::Cut)},
       "ashfall", "old", 0},
      {"CopyOfMultiByteText", false, "", {Type("\xC3\xA9t\xC3\xA9"), Press(Key::SelectAll), Press(Key::Copy)},
       "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 1},
      {"PasteInsertsAtTheCaret", false, "fall", {Type("ash"), Press(Key::Paste)}, "ashfall", "fall", 0},
      {"PasteReplacesTheSelection", false, "X", {Type("abc"), Press(Key::SelectAll), Press(Key::Paste)}, "X", "X", 0},
      {"PasteTakesTheFirstLineOnly", false, "name\nsecond", {Press(Key::Paste)}, "name", "name\nsecond", 0},
      {"PasteOfMalformedTextKeepsTheRest", false, "a\xFF" "b", {Press(Key::Paste)}, "ab", "a\xFF" "b", 0},
      // A password never leaves its field, but one may be pasted in.
      {"APasswordIsNotCopied", true, "old", {Type("s3cret"), Press(Key::SelectAll), Press(Key::Copy)},
       "s3cret", "old", 0},
      {"APasswordIsNotCut", true, "old", {Type("s3cret"), Press(Key::SelectAll), Press(Key::Cut)}, "s3cret", "old", 0},
      {"APasswordMayBePasted", true, "s3cret", {Press(Key::Paste)}, "s3cret", "s3cret", 0},
  };
  for (const ClipboardCase& c : cases) {
    SCOPED_TRACE(c.name);
    StringClipboard clipboard;
    // Set directly, so that `writes` still starts at 0.
    clipboard.text = c.clipboardBefore;
    TextEntry entry(c.password);
    RunSteps(entry, c.steps, &clipboard);
    EXPECT_EQ(entry.GetText(), c.text);
    EXPECT_EQ(clipboard.text, c.clipboardAfter);
    EXPECT_EQ(clipboard.writes, c.writes);
  }
}

TEST(TextEntryTest, WithoutAClipboardCopyCutAndPasteDoNothing) {
  TextEntry entry(false);
  entry.Insert("keep");
  // With a selection in place, the missing clipboard is the only reason left for Copy and Cut to
  // refuse.
  entry.HandleKey(Key::SelectAll, false, nullptr);
  for (const Key key : {Key::Copy, Key::Cut, Key::Paste}) EXPECT_FALSE(entry.HandleKey(key, false, nullptr));
  // A cut that went ahead would have emptied the field, since the whole text is selected.
  EXPECT_EQ(entry.GetText(), "keep");
}

TEST(TextEntryTest, APasswordFieldShowsOneBulletPerCharacterAndNeverItsText) {
  // The UTF-8 form of PasswordBullet, written out in bytes so that the expected text does not come
  // from the code under test.
  const std::string bullet = "\xE2\x97\x8F";
  struct Case {
    const char* name;
    std::string typed;
    std::size_t characters;
  };
  // `characters` counts code points: the MultiByte row is 12 bytes long but has 6 characters, so
  // it must show 6 bullets.
  const Case cases[] = {
      {"Plain", "hunter2", 7},
      {"MultiByte", "p\xC3\xA4ss\xE2\x82\xAC\xF0\x9F\x94\x91", 6},
      {"TypedBullets", "\xE2\x97\x8F" "x", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextEntry entry(true);
    entry.Insert(c.typed);
    EXPECT_EQ(entry.GetText(), c.typed);  // the bound symbol still gets it
    std::string bullets;
    for (std::size_t i = 0; i < c.characters; ++i) bullets += bullet;
    EXPECT_EQ(entry.GetDisplayText(), bullets);
    // Needs at least two characters in each row; for TypedBullets this is already the whole
    // display text.
    EXPECT_EQ(entry.GetDisplayTextBefore(2), bullet + bullet);
    for (const char letter : c.typed) {
      // The search goes byte by byte, and a typed byte may also occur in the bullet: the euro sign
      // starts with E2, as the bullet does. Such bytes prove nothing and are skipped.
      if (bullet.find(letter) == std::string::npos) {
        EXPECT_EQ(entry.GetDisplayText().find(letter), std::string::npos);
      }
    }
  }
}

TEST(TextEntryTest, DisplayTextBeforeTheCaretOfAPlainField) {
  TextEntry entry(false);
  // Three characters in five bytes, so a prefix counted in bytes would split the first one.
  entry.Insert("\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(entry.GetDisplayTextBefore(0), "");
  EXPECT_EQ(entry.GetDisplayTextBefore(1), "\xC3\xA9");
  EXPECT_EQ(entry.GetDisplayTextBefore(2), "\xC3\xA9t");
  // A count beyond the end is cut to the three characters there are.
  EXPECT_EQ(entry.GetDisplayTextBefore(99), "\xC3\xA9t\xC3\xA9");
}

TEST(TextEntryTest, OnlyTrueMakesAPasswordField) {
  struct Case {
    const char* value;
    bool password;
    StatusLevel level;
  };
  // "truest" shows that the whole value is compared, not its beginning. "1" and "yes" are the
  // values that must warn.
  const Case cases[] = {
      {"true", true, StatusOk},   {"TRUE", true, StatusOk},    {"True", true, StatusOk},
      {"1", false, StatusWarning}, {"yes", false, StatusWarning}, {"YES", false, StatusWarning},
      {"false", false, StatusOk}, {"0", false, StatusOk},      {"", false, StatusOk},
      {"no", false, StatusOk},    {"truest", false, StatusOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // A new status for each value, so a warning from an earlier row cannot carry over.
    InstallerStatus status;
    EXPECT_EQ(ReadPasswordFieldFlag(c.value, status), c.password);
    EXPECT_EQ(status.GetLevel(), c.level);
    if (c.level == StatusWarning) {
      // Looks for the value in its original case: "yes" would not be found if the message quoted
      // "YES".
      EXPECT_NE(status.GetMessage().find(c.value), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
