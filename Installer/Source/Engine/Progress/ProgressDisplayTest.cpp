/*
 * Checks the percentage arithmetic, the status line's format, the routing from range stack and
 * poster to a display, and the exact bytes the headless display writes. For the bytes,
 * DriveDisplay plays one fixed sequence of calls with standard error redirected, once to a
 * pseudo-terminal and once to a pipe, and then writes an end mark. ReadUpToEndMark collects what
 * came before the mark, so both tests compare the complete output.
 */
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Foundation/ProgressRangeStack/ProgressRangeStack.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Source/System/Console/ConsolePlatform.h"

using namespace Kestrune::Installer;

namespace {

TEST(ProgressPercent, RoundsJustBelowOneHalfUpAndShowsAtLeastOne) {
  struct Case {
    float fraction;
    int percent;
  };
  // 0.0149 gives 1.49 + 0.499999 = 1.989999, cut to 1, while 0.0151 gives 2.009999, cut to 2.
  // 0.0001 would be cut to 0 and is raised to 1.
  const std::vector<Case> cases = {
      {0.0001f, 1}, {0.005f, 1}, {0.0149f, 1}, {0.0151f, 2}, {0.5f, 50}, {0.995f, 99}, {0.996f, 100}, {1.0f, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(GetProgressPercent(c.fraction), c.percent) << c.fraction;
}

TEST(ProgressPercent, TextIsForcedOnChangeAndAtTheEnd) {
  InstallPercentText text;
  EXPECT_FALSE(text.Next(0.0f).has_value());  // no progress yet: nothing to show
  struct Step {
    float fraction;
    int percent;
    bool force;
  };
  // The order matters, as each step is compared with the one before: 0.501 still rounds to 50 and
  // is not forced, and the second 1.0 is unchanged but forced because it is 100.
  const std::vector<Step> steps = {
      {0.5f, 50, true}, {0.501f, 50, false}, {0.51f, 51, true}, {1.0f, 100, true}, {1.0f, 100, true}};
  for (const Step& step : steps) {
    const auto update = text.Next(step.fraction);
    ASSERT_TRUE(update.has_value()) << step.fraction;
    EXPECT_EQ(update->percent, step.percent) << step.fraction;
    EXPECT_EQ(update->force, step.force) << step.fraction;
  }
  EXPECT_FALSE(text.Next(0.0f).has_value());
}

class ProgressLocalizationTest : public ::testing::Test {
 protected:
  // The format "{Installing%s}" used below finds this entry by the key between its braces.
  ProgressLocalizationTest() { messages_.Define("Installing%s", "Installing %s"); }

  MessageTable messages_;
};

TEST_F(ProgressLocalizationTest, StatusLineFillsTheLocalizedFormat) {
  EXPECT_EQ(FormatProgressStatusLine(messages_, "Data\\common.vda", ""), "Data\\common.vda");
  EXPECT_EQ(FormatProgressStatusLine(messages_, "Data\\common.vda", "{Installing%s}"), "Installing Data\\common.vda");
  // A percent sign in the text is data, never a conversion.
  EXPECT_EQ(FormatProgressStatusLine(messages_, "100%s", "{Installing%s}"), "Installing 100%s");
}

// Keeps what it receives for the test to compare. It has no lock, so reports must come from the
// test's own thread.
class RecordingDisplay : public ProgressDisplay {
 public:
  void SetInstallProgress(float fraction, ProgressItems items) override {
    fractions.push_back(fraction);
    lastItems = items;
  }
  void SetStatusText(const std::string& text, const std::string& format, bool force) override {
    statusLines.push_back(text + "|" + format + (force ? "|forced" : ""));
  }
  std::vector<float> fractions;
  ProgressItems lastItems;
  std::vector<std::string> statusLines;
};

TEST(ConnectProgressDisplay, RoutesStackReportsAndStatusLinesToTheDisplay) {
  RecordingDisplay display;
  MessageTable messages;
  InstallerState state(messages);
  ProgressRangeStack ranges;
  ProgressDisplaySlot slot;
  slot.Set(&display);
  ConnectProgressDisplay(ranges, state, slot);
  state.Counters().SetOperationCounters(3, 7);
  ranges.SetProgress(0.5f);
  PostProgressStatusText("Data\\common.vda", "{Installing%s}", false);
  // A null format must arrive as an empty string, which gives the "||forced" entry below.
  PostProgressStatusText("", nullptr, true);
  // Clears the slot but not the connection: the next report still runs the callback, and the
  // recorded fractions must stay at one.
  slot.Set(nullptr);
  ranges.SetProgress(0.9f);  // the stand-in display takes it now

  ASSERT_EQ(display.fractions.size(), 1u);
  EXPECT_NEAR(display.fractions[0], 0.501f, 1e-6);
  EXPECT_EQ(display.lastItems.current, 3);
  EXPECT_EQ(display.lastItems.count, 7);
  EXPECT_EQ(display.statusLines, (std::vector<std::string>{"Data\\common.vda|{Installing%s}", "||forced"}));
  // The poster is global while the slot is local to this test; left in place, a later post would
  // reach a slot that is gone.
  SetStatusLinePoster(nullptr);
}

// Standard error redirected to `target` for the object's lifetime.
class StandardErrorRedirect {
 public:
  // The initializer duplicates the old standard error before dup2 replaces it, so the destructor
  // can put it back.
  explicit StandardErrorRedirect(int target) : saved_(dup(STDERR_FILENO)) { dup2(target, STDERR_FILENO); }
  ~StandardErrorRedirect() {
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

constexpr char EndMark[] = "<end>";

// Everything readable from `fd` up to the end mark (which is left out).
std::string ReadUpToEndMark(int fd) {
  std::string text;
  char buffer[512];
  // Searches the whole text each time, as the mark may be split over two reads.
  while (text.find(EndMark) == std::string::npos) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 10000) <= 0) break;  // a lost end mark fails the comparison, not the run
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  // Without a mark, find gives npos and the whole text is returned, so the comparison shows what
  // did arrive.
  return text.substr(0, text.find(EndMark));
}

// The display's life, as an install drives it, with standard error at `target`.
void DriveDisplay(const LocalizationTable& messages, int target) {
  // Must precede the display, whose constructor looks at standard error once to choose between
  // terminal and plain lines.
  StandardErrorRedirect redirect(target);
  {
    HeadlessProgressDisplay display(messages);
    display.SetInstallProgress(0.0f, {0, 4});  // nothing to show yet
    display.SetInstallProgress(0.25f, {1, 4});
    display.SetStatusText("Données\\commun.vda", "{Installing%s}", false);
    display.SetStatusText("Données\\commun.vda", "{Installing%s}", true);  // unchanged: not drawn again
    // Still 25 percent with the same counters, so nothing is drawn.
    display.SetInstallProgress(0.2501f, {1, 4});
    display.SetStatusText("two\nlines", "", false);
    display.SetStatusText("", "", true);
    display.SetInstallProgress(1.0f, {4, 4});
  }
  // Written after the block has destroyed the display, so the newline that ends an open line comes
  // before the mark, and while the redirect still holds.
  Kestrune::Console::Platform::WriteStandardError(EndMark);
}

TEST_F(ProgressLocalizationTest, TerminalGetsOneLineRedrawnInPlaceAndCutToItsWidth) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  termios mode{};
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  cfmakeraw(&mode);  // the bytes as written, no "\r\n" for "\n"
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
  winsize size{};
  // 30 columns leave 29 to fill: 11 for " 25% [1/4] ", 11 for "Installing " and 7 for "Données",
  // so the cut falls just before the backslash.
  size.ws_col = 30;
  size.ws_row = 24;
  ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);

  DriveDisplay(messages_, terminal);
  const std::string shown = ReadUpToEndMark(master);
  close(terminal);
  close(master);

  // 29 characters at most (the last column stays free, so the line never wraps); "é" is one of them.
  EXPECT_EQ(shown,
            "\r 25% [1/4]\x1b[K"
            "\r 25% [1/4] Installing Données\x1b[K"
            "\r 25% [1/4] two lines\x1b[K"
            "\r 25% [1/4]\x1b[K"
            "\r100% [4/4]\x1b[K"
            "\n");
}

TEST_F(ProgressLocalizationTest, PipeGetsAPlainLineForEachChange) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  DriveDisplay(messages_, ends[1]);
  // The last write end: once it is closed, a lost mark shows as end of file instead of waiting out
  // the poll.
  close(ends[1]);
  const std::string shown = ReadUpToEndMark(ends[0]);
  close(ends[0]);

  // Eight calls give five lines, since the zero progress, the repeated status line and 0.2501
  // change nothing shown. The long name stays whole, as a pipe has no width to cut to.
  EXPECT_EQ(shown,
            " 25% [1/4]\n"
            " 25% [1/4] Installing Données\\commun.vda\n"
            " 25% [1/4] two lines\n"
            " 25% [1/4]\n"
            "100% [4/4]\n");
}

}  // namespace
