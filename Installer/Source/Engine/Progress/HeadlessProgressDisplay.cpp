#include "Installer/Source/Engine/Progress/HeadlessProgressDisplay.h"

#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/Console/ConsolePlatform.h"

namespace Kestrune::Installer {
namespace {

namespace Console = Kestrune::Console::Platform;

// Width assumed when the terminal does not say.
constexpr int DefaultColumns = 80;

// The first `columns` characters of UTF-8 text (never a partial character).
std::string CutToColumns(const std::string& text, int columns) {
  int seen = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const bool startsCharacter = (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    if (startsCharacter && seen++ == columns) return text.substr(0, at);
  }
  return text;
}

}  // namespace

HeadlessProgressDisplay::HeadlessProgressDisplay(const LocalizationTable& messages)
    : messages_(messages),
      terminal_(Console::IsStandardErrorTerminal()),
      columns_(Console::GetStandardErrorColumns()) {}

HeadlessProgressDisplay::~HeadlessProgressDisplay() { Finish(); }

void HeadlessProgressDisplay::SetInstallProgress(float fraction, ProgressItems items) {
  std::lock_guard<std::mutex> hold(lock_);
  const std::optional<InstallPercentText::Update> update = percentText_.Next(fraction);
  if (!update) return;
  percent_ = update->percent;
  items_ = items;
  Draw();
}

void HeadlessProgressDisplay::SetStatusText(const std::string& text, const std::string& format, bool) {
  // A forced repost of the same line adds nothing here: every change is drawn anyway.
  std::lock_guard<std::mutex> hold(lock_);
  status_ = FormatProgressStatusLine(messages_, text, format);
  Draw();
}

void HeadlessProgressDisplay::Finish() {
  std::lock_guard<std::mutex> hold(lock_);
  if (lineOpen_) Console::WriteStandardError("\n");
  lineOpen_ = false;
  lastLine_.clear();
}

void HeadlessProgressDisplay::Draw() {
  std::string line = percent_ > 0 ? FormatString("%3d%%", percent_) : std::string("    ");
  if (items_.count > 0) line += FormatString(" [%d/%d]", items_.current, items_.count);
  if (!status_.empty()) line += " " + status_;
  // Status texts come from data: a line break in one would break the line in two.
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (terminal_) line = CutToColumns(line, (columns_ > 1 ? columns_ : DefaultColumns) - 1);
  if (line == lastLine_) return;
  lastLine_ = line;
  if (terminal_) {
    // Back to the line's start, the new text, then clear what a longer earlier text left.
    Console::WriteStandardError("\r" + line + "\x1b[K");
    lineOpen_ = true;
  } else {
    Console::WriteStandardError(line + "\n");
  }
}

}  // namespace Kestrune::Installer
