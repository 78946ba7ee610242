/*
 * Turns clicks on page widgets into work: starting programs, opening links, logging in, beginning
 * or stopping the install and opening dialogs. InstallPageActions ties widget types to functions
 * that get the PageHost and the clicked widget, and reach the view, engine, flow and sounds
 * through the host. Programs start through StartProgram and addresses open through OpenAddress;
 * both leave a notice where there is no desktop. Questions about stopping go through
 * AskToStopInstall, which holds the install while the user decides. RefreshCurrentPage builds the
 * page again when the conditions behind it may have changed.
 */
#include "Installer/Source/Pages/PageActions/PageActions.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "Installer/Source/Engine/FileList/Firewall/Firewall.h"
#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/InstallFlow/InstallFlow.h"
#include "Installer/Source/Flow/Login/LoginRequest.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/ProductRegistry/ProductRegistry.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Escaping.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/Pages/PageActions/internal/LicencePage.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Product/InstallLocation/InstallLocation.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/System/File/File.h"
#include "Source/System/Process/Process.h"
#include "Source/System/Shell/ShellLinks.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

constexpr char FirewallDisplayName[] = "Kestrune Launcher";

std::string WithBackslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Without a desktop there is nobody to show an address to; what was asked is kept instead.
bool IsWithoutDesktop(PageHost& host) {
  return dynamic_cast<Window::HeadlessWindowBackend*>(&host.Backend()) != nullptr;
}

void ShowCouldNotOpenFile(const LocalizationTable& messages, const std::string& path) {
  ShowResultBox(ErrorStatus(FormatLocalized(messages, "{CouldntOpenFile%s}", WithBackslashes(path).c_str())),
                FormatLocalized(messages, "{UnableToLoadData}"), FormatLocalized(messages, "{OK}").c_str(), nullptr, 1);
}

// Without a desktop the launch is recorded but still carried out, unlike in OpenAddress, where the
// notice replaces the opening. An empty command line gives no arguments.
bool StartProgram(PageHost& host, const std::string& program, const std::string& commandLine,
                  Process::ExitCallback onExit, void* argument) {
  const std::vector<std::string> arguments = SplitWindowsCommandLine(commandLine);
  std::string notice = "launch " + program;
  for (const std::string& argument : arguments) notice += " [" + argument + "]";
  if (IsWithoutDesktop(host)) host.SystemShell().RecordNotice(notice);
  return Process::LaunchProcessWithArguments(host.Processes(), program.c_str(), arguments, onExit, argument);
}

bool OpenAddress(PageHost& host, const std::string& address) {
  // Tested before anything else, so an address of another scheme is neither recorded nor opened.
  if (!IsOpenableAddress(address)) return false;
  if (IsWithoutDesktop(host)) return host.SystemShell().RecordNotice("open-url " + address);
  return Process::OpenInBrowser(host.Processes(), address.c_str());
}

// The argument is the host that LaunchAndWaitAction passed, which must still exist when the
// program ends. The page is rebuilt while it is still busy; EndBusy then closes the period begun
// at the launch.
void OnLaunchedProgramExit(void* argument) {
  PageHost& host = *static_cast<PageHost*>(argument);
  RefreshCurrentPage(host);
  host.Page().EndBusy();
}

// The value of the symbol; empty when it is not defined (its placeholder is no value).
std::string SymbolValue(SymbolTable& symbols, const std::string& name) {
  return symbols.Has(name) ? symbols.Expand("{" + name + "}") : std::string();
}

// Sets name1, name2, ... (as far as the localization has them) to the lines key1, key2, ... (empty
// without a key, or where the key has no such line). True when a value changed.
bool SetIndexedMessages(LocalizationTable& localization, const std::string& name, const char* key) {
  bool changed = false;
  // Counting stops at the first missing number: with name1, name2 and name4 defined, only the
  // first two are set.
  for (int i = 1; localization.Has(name + std::to_string(i)); ++i) {
    const std::string symbol = name + std::to_string(i);
    const std::string line = key != nullptr ? key + std::to_string(i) : std::string();
    const std::string value = key != nullptr && localization.Has(line)
                                  ? FormatLocalized(localization, ("{" + line + "}").c_str())
                                  : std::string();
    // Unchanged lines are skipped, so the result tells the caller whether the page has to be
    // parsed again.
    if (localization.Expand("{" + symbol + "}") == value) continue;
    localization.Set(symbol, value);
    changed = true;
  }
  return changed;
}

// The page's texts took the symbols' values when it was parsed: it is parsed again to show new ones.
void ShowChangedSymbols(PageView& page) {
  const std::string current = page.GetCurrentPage();
  if (!current.empty())
    IgnoreStatus(ParsePage(page, current), "a page that parsed before is built as far as the new parse went");
}

bool LaunchAndQuitAction(PageHost& host, Widget& widget) { return LaunchAndQuit(host, widget.data, widget.options); }

bool LaunchBootstrapAction(PageHost& host, Widget& widget) {
  const std::string path = GetBootstrapPath() + widget.data;
  if (path.empty()) {
    // There is nothing to start, so the page is rebuilt, and false says that it was.
    RefreshCurrentPage(host);
    return false;
  }
  // The installer quits only once the program has started; otherwise it stays open and names the
  // path it could not open.
  if (StartProgram(host, path, {}, nullptr, nullptr)) {
    QuitInstaller();
  } else {
    ShowCouldNotOpenFile(host.Localization(), path);
  }
  return true;
}

// Unlike the launches that quit, this keeps the installer open and the page busy until
// OnLaunchedProgramExit runs. The busy period begins only after a successful start, because a
// failed one has no exit to end it.
bool LaunchAndWaitAction(PageHost& host, Widget& widget) {
  const std::string path = ReadPathFromRegistry(widget.data, ProductRegistryLocalMachineOnly);
  if (path.empty()) {
    RefreshCurrentPage(host);
    return false;
  }
  if (StartProgram(host, path, {}, &OnLaunchedProgramExit, &host)) {
    host.Page().BeginBusy();
  } else {
    ShowCouldNotOpenFile(host.Localization(), path);
  }
  return true;
}

bool BeginInstallAction(PageHost& host, Widget& widget) {
  if (widget.state == StateDisabled) return true;
  // A sound that cannot be played is only silence (and said in the log): the install starts all the same.
  IgnoreStatus(host.Sounds().Play("Audio\\BeginInstall.wav", 40), "a sound that cannot play leaves the page silent");
  // Gathered before LoadNextPage, while the page on which the user made the choices is still the
  // current one.
  const std::string conditions = BeginInstallConditions(widget.data, host.Page().GetRadioChoices());
  // The install begins only if the next page could be loaded.
  if (LoadNextPage(host.Page(), widget)) BeginInstallFlow(host.Flow(), conditions);
  return false;
}

// The next page is loaded whether or not the address opened; a failure only adds a warning box and
// leaves out the link sound.
bool UrlLinkAction(PageHost& host, Widget& widget) {
  if (OpenAddress(host, widget.data)) {
    PlayLinkSound(host);
  } else {
    const LocalizationTable& messages = host.Localization();
    ShowResultBox(WarningStatus(FormatLocalized(messages, "{CouldntOpenURL%s}", widget.data.c_str())),
                  FormatLocalized(messages, "{UnableToOpenURL}"), FormatLocalized(messages, "{OK}").c_str(), nullptr,
                  1);
  }
  LoadNextPage(host.Page(), widget);
  return true;
}

// "BrokenExtensionHint" and the upper-cased extension, when the localization has a text for it.
std::string BrokenExtensionHint(const LocalizationTable& messages, const std::string& path) {
  const std::size_t name = path.find_last_of("\\/");
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "my.dir\readme" has no extension and so
  // no hint.
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return {};
  std::string key = "BrokenExtensionHint" + path.substr(dot + 1);
  // 19 is the length of "BrokenExtensionHint", so only the extension is changed: "manual.pdf"
  // looks up "BrokenExtensionHintPDF".
  std::transform(key.begin() + 19, key.end(), key.begin() + 19, [](unsigned char c) { return std::toupper(c); });
  return LocalizedTextOr(messages, key, "");
}

// The linked files come from an archive, which must be unpacked before the file can be looked up.
// An unpacking error ends the action on the same page, while a file that will not open gives a
// warning and still goes on to the next page.
bool FileLinkAction(PageHost& host, Widget& widget) {
  const InstallerStatus unpacked =
      UnpackDataItem(host.ProductDefs(), host.Processes(), "ExternalLinks", DataArchiveKind::Default);
  if (unpacked.GetLevel() >= StatusError) {
    ShowLoadFailureBox(host.Localization(), unpacked);
    return true;
  }
  InstallerStatus located;
  const std::string path = FindInstallerDataFile(widget.data, located, true);
  std::string url = path;
  std::replace(url.begin(), url.end(), '\\', '/');
  // The tests run from left to right: a path must have been found and must exist before the
  // browser is tried. The status in located is not consulted.
  const bool opened = !path.empty() && File::GetTypeOfPath(path.c_str()) != File::FileTypeMissing &&
                      OpenAddress(host, "file://" + EscapeUrl(url));
  if (opened) {
    PlayLinkSound(host);
  } else {
    // When no path was found, the name from the widget is shown, so the message still says which
    // file was meant.
    const std::string shown = path.empty() ? widget.data : path;
    const LocalizationTable& messages = host.Localization();
    ShowResultBox(WarningStatus(FormatLocalized(messages, "{CouldntOpenFile%s} ", WithBackslashes(shown).c_str()) +
                                BrokenExtensionHint(messages, shown)),
                  FormatLocalized(messages, "{UnableToLoadData}"), FormatLocalized(messages, "{OK}").c_str(), nullptr,
                  1);
  }
  LoadNextPage(host.Page(), widget);
  return true;
}

// Loads the next page once the account service accepted the name and password; otherwise the page's
// "loginError" lines tell why. False when the page was loaded or parsed again.
bool LoginAction(PageHost& host, Widget& widget) {
  LocalizationTable& localization = host.Localization();
  // Clears the lines of an earlier attempt and remembers whether there were any to clear.
  bool changed = SetIndexedMessages(localization, "loginError", nullptr);
  const std::string name = SymbolValue(host.Symbols(), "VdrkAccountName");
  const std::string password = SymbolValue(host.Symbols(), "VdrkAccountPassword");
  // The service is asked only when both values are present, and the call blocks this thread
  // meanwhile. A warning or worse counts as refusal, so no answer and a wrong password give the
  // same message.
  const char* error =
      name.empty()       ? "AccountNameRequired"
      : password.empty() ? "PasswordRequired"
      : SendLoginRequest(host.ProductData(), name, password, LoginWaitMilliseconds).GetLevel() >= StatusWarning
          ? "InvaildAccountNameOrPassword"
          : nullptr;
  // The call stands to the left of || so that it runs even when clearing the old lines already set
  // changed.
  if (error != nullptr) changed = SetIndexedMessages(localization, "loginError", error) || changed;
  if (error == nullptr && !widget.nextPage.empty()) {
    LoadNextPage(host.Page(), widget);
    return false;
  }
  // Reached after an error, or after a success with no next page. The page is parsed again only if
  // some line differs.
  if (changed) ShowChangedSymbols(host.Page());
  return !changed;
}

// Asks first while an install runs; Stop cancels it and quits.
void QuitUnlessResumed(PageHost& host) {
  InstallerEngine& engine = host.Engine();
  // Once a cancel has been requested the user is not asked again; closing quits at once.
  if (!engine.IsInstallRunning() || engine.IsCancelRequested()) {
    QuitInstaller();
  } else if (AskToStopInstall(engine, host.Localization())) {
    QuitInstaller();
  }
}

// The button has two roles. Once the install is complete and the page does not redirect
// afterwards, it launches the program and quits; before that it asks whether to stop, and does
// nothing while a cancel is already pending.
bool CancelInstallAction(PageHost& host, Widget& widget) {
  InstallerEngine& engine = host.Engine();
  if (!host.Page().IsRedirectAfterInstall() && host.PageConditions().Test("InstallComplete")) {
    return LaunchAndQuit(host, widget.data, widget.options);
  }
  if (!engine.IsCancelRequested()) {
    PlayLinkSound(host);
    if (AskToStopInstall(engine, host.Localization())) QuitInstaller();
  }
  return true;
}

bool SystemButtonAction(PageHost& host, Widget& widget) {
  if (widget.command != CommandToggleSound) PlayLinkSound(host);
  switch (widget.command) {
    case CommandMinimize: host.Backend().Minimise(); break;
    case CommandClose: QuitUnlessResumed(host); break;
    case CommandToggleSound: ToggleSound(host.Engine()); break;
    case NoCommand: break;
  }
  return true;
}

// The dialogs hold the page's busy period; their flows end it (loading the page after the dialog).
void ChooseFolderAction(PageView& view, const std::string& nextPage) {
  view.SetPageAfterDialog(nextPage);
  view.BeginBusy();
  ChooseInstallLocation(view.Host().Flow(), true);
}

void ShowEulaAction(PageView& view, const std::string& nextPage) {
  view.SetPageAfterDialog(nextPage);
  view.BeginBusy();
  // If the licence page fails to start, no flow is left to end the busy period, so the next page
  // and the busy state are both taken back here.
  if (StartLicencePage(view.Host().Flow()).GetLevel() >= StatusError) {
    view.SetPageAfterDialog({});
    view.EndBusy();
  }
}

bool ChooseFolderWidgetAction(PageHost& host, Widget& widget) {
  PlayClickSound(host);
  ChooseFolderAction(host.Page(), widget.nextPage);
  return false;
}

bool BrowseFolderAction(PageHost& host, Widget& widget) {
  PlayClickSound(host);
  // The only difference from ChooseFolderWidgetAction; the condition is set before the dialog
  // starts.
  host.PageConditions().Set("FindInstall", true);
  ChooseFolderAction(host.Page(), widget.nextPage);
  return false;
}

bool ShowEulaWidgetAction(PageHost& host, Widget& widget) {
  IgnoreStatus(host.Sounds().Play("Audio\\Eula.wav", 40), "a sound that cannot play leaves the page silent");
  ShowEulaAction(host.Page(), widget.nextPage);
  return false;
}

// The same as ShowEulaWidgetAction, but without the sound.
bool ShowEula2Action(PageHost& host, Widget& widget) {
  ShowEulaAction(host.Page(), widget.nextPage);
  return false;
}

// A slide button moves the page's slideshow one slide on or back, round its ends when it wraps; at the
// end of one that does not wrap the button is disabled and does nothing.
bool SlideButtonAction(PageHost& host, Widget& widget) {
  PageView& view = host.Page();
  // Step tells whether the slide moved, so a button at the end of a slideshow makes no click.
  if (view.Slides().Step(widget.type == NextSlide ? SlideButton::Next : SlideButton::Previous,
                         view.SecondsSincePageLoad())) {
    PlayClickSound(host);
  }
  return true;
}

}  // namespace

// Registers the actions by widget type, not by widget. Both slide buttons share one function,
// which tells them apart by the widget's type. A new type handled here needs its own row in the
// table.
void InstallPageActions(PageView& view, LaunchTarget& launchTarget) {
  view.SetLaunchTarget(&launchTarget);
  const std::pair<WidgetType, WidgetAction> actions[] = {
      {LaunchAppAndQuit, &LaunchAndQuitAction},
      {LaunchAppBootstrapAndQuit, &LaunchBootstrapAction},
      {LaunchAppAndWait, &LaunchAndWaitAction},
      {BeginInstall, &BeginInstallAction},
      {UrlLink, &UrlLinkAction},
      {FileLink, &FileLinkAction},
      {LoginButton, &LoginAction},
      {CancelInstall, &CancelInstallAction},
      {SystemButton, &SystemButtonAction},
      {ChooseFolder, &ChooseFolderWidgetAction},
      {BrowseFolder, &BrowseFolderAction},
      {ShowEula, &ShowEulaWidgetAction},
      {ShowEula2, &ShowEula2Action},
      {PrevSlide, &SlideButtonAction},
      {NextSlide, &SlideButtonAction},
  };
  for (const auto& [type, action] : actions) SetWidgetAction(type, action);
}

// Takes the first entry of a comma-separated list that the registry resolves to a path: for "A,B"
// with A not found, B is started. An empty field ends the search, so in "A,,B" the entry B is not
// reached. When nothing resolves the result is false without a message; a box appears only when a
// found program fails to start.
bool LaunchFromRegistry(PageHost& host, const std::string& programs, const std::string& arguments) {
  std::string program;
  for (std::size_t i = 0; program.empty(); ++i) {
    const std::string field = GetDelimitedField(programs, ',', i);
    if (field.empty()) return false;
    program = ReadPathFromRegistry(field, ProductRegistryLocalMachineOnly);
  }
  WindowsFirewall firewall(host.Flow().context.Objects().firewall);
  // The firewall entry is asked for before the program starts. Its outcome is not looked at, so a
  // firewall that cannot be reached or refuses does not stop the launch.
  if (firewall.Connect()) {
    bool present = false;
    bool enabled = false;
    firewall.SetApplicationAuthorization(&present, &enabled, program, FirewallDisplayName, true);
  }
  if (StartProgram(host, program, arguments, nullptr, nullptr)) return true;
  ShowCouldNotOpenFile(host.Localization(), program);
  return false;
}

bool LaunchAndQuit(PageHost& host, const std::string& programs, const std::string& arguments) {
  PageView& view = host.Page();
  if (Widget* caption = view.GetSlot(SlotSlideCaption); caption != nullptr && caption->currentImage != nullptr) {
    caption->currentImage->Stop();
  }
  PlayClickSound(host);
  // The launch-on-load setting is emptied before the attempt, so it is already gone when a failed
  // launch parses the page again below.
  view.SetLaunchOnPageLoad({}, {}, 0, 0, false);
  if (LaunchFromRegistry(host, programs, arguments)) {
    QuitInstaller();
    return true;
  }
  RefreshCurrentPage(host);
  return false;
}

// The conditions are updated first because the page is then parsed against them. Warnings from the
// parse pass silently; errors are shown in a box.
void RefreshCurrentPage(PageHost& host) {
  host.Decisions().UpdateFrontEndConditions();
  const std::string current = host.Page().GetCurrentPage();
  const InstallerStatus status = ParsePage(host.Page(), current);
  if (status.GetLevel() >= StatusError) ShowLoadFailureBox(host.Localization(), status);
}

// Meant to be called often: it returns at once when nothing is watched, and otherwise checks no
// more than once per interval. The time of the last check is shared by all hosts.
void PollLaunchedPrograms(PageHost& host) {
  static std::uint64_t lastCheck = 0;
  if (!Process::IsWatchingLaunchedPrograms()) return;
  const std::uint64_t now = host.Backend().GetMilliseconds();
  // A clock that has gone back does not hold up the check: with 5000 stored and 100 read, it runs
  // and counts on from 100.
  if (now - lastCheck < Process::LaunchWatchIntervalMilliseconds && now >= lastCheck) return;
  lastCheck = now;
  Process::CheckLaunchedPrograms();
}

// Returns 1 for Stop. While an error dialog is open no second box is shown, and the 0 returned
// then reads as a wish to go on.
int ConfirmCancelInstall(const LocalizationTable& messages) {
  if (IsErrorDialogOpen()) return 0;
  return ShowResultBox(CancelledStatus(FormatLocalized(messages, "{CancelWarning}")),
                       FormatLocalized(messages, "{CancelInstall}"), FormatLocalized(messages, "{Stop}").c_str(),
                       FormatLocalized(messages, "{Resume}").c_str(), 1);
}

// Holds the install for as long as the question is open. True means the cancel has been requested;
// quitting is left to the caller.
bool AskToStopInstall(InstallerEngine& engine, const LocalizationTable& messages) {
  if (!engine.HoldInstall()) {
    // The files are moving into place: a Stop offered now could not be kept.
    if (!IsErrorDialogOpen()) {
      ShowResultBox(InstallerStatus(StatusInformation, FormatLocalized(messages, "{InstallCannotBeStopped}")),
                    FormatLocalized(messages, "{CancelInstall}"), FormatLocalized(messages, "{OK}").c_str(), nullptr,
                    1);
    }
    // No hold was obtained, so there is none to lift.
    return false;
  }
  const bool stop = ConfirmCancelInstall(messages) == 1;
  // The cancel comes before the hold is lifted: what was held sees the stop, never a moment of going on.
  if (stop) engine.RequestCancel();
  // Runs after either answer: a held install must be released even to notice that it was
  // cancelled.
  engine.ResumeInstall();
  return stop;
}

// Joins the widget's conditions and the chosen radio values with commas, in the order of the group
// names. "Full" with the choices "English" and an empty one gives "Full,English"; without any data
// there is no leading comma.
std::string BeginInstallConditions(const std::string& data,
                                   const std::map<std::string, std::string, CaseInsensitiveLess>& choices) {
  std::string conditions = data;
  for (const auto& [group, value] : choices) {
    if (value.empty()) continue;
    if (!conditions.empty()) conditions += ',';
    conditions += value;
  }
  return conditions;
}

// Splits a command line by the Windows quoting rules, in one pass. Quotes may open and close in
// the middle of an argument: a"b c"d is the single argument ab cd.
std::vector<std::string> SplitWindowsCommandLine(std::string_view text) {
  std::vector<std::string> arguments;
  std::string argument;
  // Kept apart from the text collected, so that "" counts as an argument, though an empty one.
  bool inArgument = false;
  bool quoted = false;
  const auto isBreak = [](char c) { return c == '\n' || c == '\r'; };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Spaces and tabs separate only outside quotes. A line break separates inside them too, and
    // closes the open quote.
    if (isBreak(c) || (!quoted && (c == ' ' || c == '\t'))) {
      if (inArgument) arguments.push_back(std::exchange(argument, {}));
      inArgument = false;
      quoted = quoted && !isBreak(c);
      ++i;
      continue;
    }
    inArgument = true;
    if (c == '\\') {
      // Backslashes are special only before a quote, where each pair gives one. Elsewhere the run
      // is kept whole, so C:\dir comes through unchanged.
      const std::size_t run = text.find_first_not_of('\\', i) == std::string_view::npos
                                  ? text.size() - i
                                  : text.find_first_not_of('\\', i) - i;
      i += run;
      const bool beforeQuote = i < text.size() && text[i] == '"';
      argument.append(beforeQuote ? run / 2 : run, '\\');
      // An odd one left over makes the quote literal: three backslashes and a quote give one
      // backslash and a quote. After an even run the quote is left for the next pass, which opens
      // or closes with it.
      if (beforeQuote && run % 2 == 1) {
        argument += '"';
        ++i;
      }
    } else if (c == '"') {
      // Inside quotes, a doubled quote stands for one and the quoting goes on: "a""b" gives a"b.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        argument += '"';
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else {
      argument += c;
      ++i;
    }
  }
  // The last argument has no separator behind it; an unclosed quote simply ends with the text.
  if (inArgument) arguments.push_back(argument);
  return arguments;
}

bool IsOpenableAddress(std::string_view address) {
  for (std::string_view scheme : {"http://", "https://", "file://"}) {
    if (address.size() > scheme.size() && std::equal(scheme.begin(), scheme.end(), address.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

}  // namespace Kestrune::Installer
