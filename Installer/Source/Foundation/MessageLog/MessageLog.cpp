#include "Installer/Source/Foundation/MessageLog/MessageLog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "Installer/Source/Foundation/CommandLine/CommandLine.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Symbols/BuiltInMessages.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/System/LocalTime/LocalTime.h"

namespace Kestrune::Installer {

namespace {

// The default dialog: nothing to show on, so the box goes to standard error.
class StandardErrorDialog : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char*, const char*,
                    int preset) override;
  void CloseErrorDialog() override {}
};

StandardErrorDialog standardErrorDialog;
std::atomic<ErrorListDialog*> installedDialog{nullptr};
std::atomic<ErrorReporter> installedReporter{nullptr};
std::atomic<bool> errorDialogOpen{false};

ErrorListDialog& ShownDialog() {
  ErrorListDialog* dialog = installedDialog.load();
  return dialog != nullptr ? *dialog : standardErrorDialog;
}

// Held from opening the message log to closing it, so each box lands whole.
std::mutex messageLogLock;
// Guarded by messageLogLock.
InstallerStatus messageLogStatus;
InstallerStatus firstErrorShown;

void RememberFirstError(const InstallerStatusList& statuses) {
  std::lock_guard lock(messageLogLock);
  if (firstErrorShown.IsError()) return;
  for (const InstallerStatus& status : statuses) {
    if (status.IsError() && !status.GetMessage().empty()) {
      firstErrorShown = status;
      return;
    }
  }
}

std::string StatusLines(const InstallerStatusList& statuses, const char* lineEnd) {
  std::string lines;
  for (const InstallerStatus& status : statuses)
    lines += std::string(MessageLogLevelName(status.GetLevel())) + ": " + status.GetMessage() + lineEnd;
  return lines;
}

int StandardErrorDialog::ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char*,
                                       const char*, int preset) {
  const std::string text = title + "\n" + StatusLines(statuses, "\n");
  std::fputs(text.c_str(), stderr);
  return preset;
}

// Whether the message shows the key `name` as a text that is not there renders it: "<InstallSuccessful>",
// or for a key with directives its text around them ("<File%sIsCorrupt>" shows as "<Filea.vdaIsCorrupt>").
bool ShowsKey(const std::string& message, const std::string& name) {
  const std::size_t first = name.find('%');
  if (first == std::string::npos) return message.find("<" + name + ">") != std::string::npos;
  const std::size_t conversion = name.find_first_of("cdinopsuxXeEfFgGaAS", name.rfind('%') + 1);
  const std::string head = "<" + name.substr(0, first);
  const std::string tail = name.substr(conversion == std::string::npos ? name.size() : conversion + 1) + ">";
  const std::size_t at = message.find(head);
  return at != std::string::npos && message.find(tail, at + head.size()) != std::string::npos;
}

// Whether the message shows the installer's own text of `name` in the place of a refused one: its longest
// run of words between directives is there.
bool ShowsBuiltInText(const std::string& message, const std::string& name) {
  const std::string_view* text = FindBuiltInMessage(name);
  if (text == nullptr) return false;
  std::string_view longest;
  std::size_t start = 0;
  while (start <= text->size()) {
    const std::size_t directive = std::min(text->find('%', start), text->size());
    if (directive - start > longest.size()) longest = text->substr(start, directive - start);
    if (directive == text->size()) break;
    const std::size_t conversion = text->find_first_of("cdinopsuxXeEfFgGaAS", directive + 1);
    if (conversion == std::string_view::npos) break;
    start = conversion + 1;
  }
  return !longest.empty() && message.find(longest) != std::string::npos;
}

// The box's statuses, then a warning for each message text that the tables lack, or that a message
// refused because its %-directives do not fit, and that the box shows as its key: the author needs to
// know which text to add or correct.
InstallerStatusList WithMissingTexts(InstallerStatusList statuses) {
  const InstallerStatusList shown = statuses;
  LocalizationTable& messages = GetInstallerLocalization();
  const auto warn = [&](const std::vector<std::string>& names, bool builtInCounts, const char* text) {
    for (const std::string& name : names) {
      if (std::any_of(shown.begin(), shown.end(), [&](const InstallerStatus& status) {
            return ShowsKey(status.GetMessage(), name) ||
                   (builtInCounts && ShowsBuiltInText(status.GetMessage(), name));
          }))
        statuses.push_back(WarningStatus(FormatString(text, name)));
    }
  };
  warn(messages.TakeMissingNames(), false,
       "The message text \"%s\" is missing from the message table (Localization.xml).");
  warn(messages.TakeRefusedNames(), true,
       "The message text \"%s\" of the message table (Localization.xml) was not used: its %%-directives do not fit "
       "its message. Give it the directives of its name (a percent sign itself is written %%%%).");
  return statuses;
}

std::string CurrentLocalTime() {
  Time::DateTime date{};
  Time::LocalDateFromTimestamp(date, Time::GetTimestamp());
  return Time::FormatCalendarTime(date);
}

std::string MessageLogEntry(const InstallerStatusList& statuses, const char* firstButton, const char* secondButton,
                            int preset) {
  const char* clicked = preset == 1 ? firstButton : secondButton;
  return "\r\n====  Message Log " + CurrentLocalTime() + "  ====\r\n" + StatusLines(statuses, "\r\n") +
         "CLICKED: " + (clicked != nullptr ? clicked : "") + "\r\n";
}

// The message log open for appending, made when missing.
InstallerStatus OpenForAppending(LineWriter& log, const std::string& path) {
  InstallerStatus status = log.OpenForAppend(path);
  if (!status.IsError()) return status;
  IgnoreStatus(log.Close(), "the file that did not open is made anew");
  return log.Create(path);
}

// Appends the box in one write; a failure is reported on standard error and kept for the start-up.
void AppendToMessageLog(const std::string& path, const std::string& entry) {
  std::lock_guard lock(messageLogLock);
  LineWriter log;
  InstallerStatus status = OpenForAppending(log, path);
  if (!status.IsError()) {
    status.MergeWorse(log.Write(entry));
    status.MergeWorse(log.Close());
  }
  if (!status.IsError()) return;
  std::fprintf(stderr, "installer: the message log \"%s\" could not be written: %s\n", path.c_str(),
               status.GetMessage().c_str());
  if (!messageLogStatus.IsError()) messageLogStatus = status;
}

}  // namespace

void SetErrorListDialog(ErrorListDialog* dialog) { installedDialog = dialog; }

void SetErrorReporter(ErrorReporter reporter) { installedReporter = reporter; }

const char* MessageLogLevelName(StatusLevel level) {
  switch (level) {
    case StatusOk: return "SUCCESS";
    case StatusInformation: return "MESSAGE";
    case StatusWarning: return "WARNING";
    case StatusError: return "  ERROR";
    case StatusCancelled: return " CANCEL";
  }
  return "UNKNOWN";
}

int ShowStatusMessages(const InstallerStatusList& statuses, const std::string& title, const char* firstButton,
                       const char* secondButton, int preset) {
  RememberFirstError(statuses);
  const std::string logPath = GetCommandLineOption(CommandLineOption::Errors);
  if (!logPath.empty()) {
    AppendToMessageLog(logPath, MessageLogEntry(WithMissingTexts(statuses), firstButton, secondButton, preset));
    return preset;
  }
  if (statuses.size() == 1 && statuses[0].GetLevel() == StatusCancelled && statuses[0].GetMessage().empty() &&
      secondButton == nullptr)
    return 1;
  CloseErrorListBox();
  errorDialogOpen = true;
  const int button = ShownDialog().ShowErrorList(statuses, title, firstButton, secondButton, preset);
  errorDialogOpen = false;
  const ErrorReporter reporter = installedReporter.load();
  if (reporter != nullptr && !statuses.empty() && !statuses[0].GetMessage().empty()) reporter(statuses[0].GetMessage());
  return button;
}

std::string FirstLineShown(const InstallerStatusList& statuses) {
  for (const InstallerStatus& status : statuses) {
    const std::string& message = status.GetMessage();
    if (!message.empty()) return message.substr(0, message.find_first_of("\r\n"));
  }
  return {};
}

int ShowResultBox(const InstallerStatus& status, const std::string& title, const char* firstButton,
                  const char* secondButton, int preset) {
  return ShowStatusMessages(InstallerStatusList{status}, title, firstButton, secondButton, preset);
}

bool IsErrorDialogOpen() { return errorDialogOpen; }

void CloseErrorListBox() {
  if (errorDialogOpen) ShownDialog().CloseErrorDialog();
}

InstallerStatus CheckMessageLogWritable() {
  const std::string path = GetCommandLineOption(CommandLineOption::Errors);
  if (path.empty()) return InstallerStatus();
  std::lock_guard lock(messageLogLock);
  LineWriter log;
  InstallerStatus status = OpenForAppending(log, path);
  status.MergeWorse(log.Close());
  return status;
}

InstallerStatus GetMessageLogStatus() {
  std::lock_guard lock(messageLogLock);
  return messageLogStatus;
}

InstallerStatus GetFirstErrorShown() {
  std::lock_guard lock(messageLogLock);
  return firstErrorShown;
}

void ForgetErrorsShown() {
  std::lock_guard lock(messageLogLock);
  firstErrorShown = InstallerStatus();
}

}  // namespace Kestrune::Installer
