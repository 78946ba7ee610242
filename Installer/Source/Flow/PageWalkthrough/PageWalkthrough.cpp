/*
 * Steps through a scripted list of installer pages and boxes from a small modeless window with
 * Next and Previous buttons. Each line of testui.cfg becomes one TestPage, and a step hides the
 * current entry, moves the index round the list and shows the new one. The entries reach the
 * installer through the TestUIActions given at opening. Window, entries, index and actions share
 * one static state, which CloseTestUI empties again except for the actions.
 */
#include "Installer/Source/Flow/PageWalkthrough/PageWalkthrough.h"

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/TrayNotice/TrayNotice.h"
#include "Source/System/Time/SystemInfo.h"

namespace Kestrune::Installer {

namespace {

constexpr int NextButton = 1101;
constexpr int PreviousButton = 1102;
// The room of each text of an error entry, in characters.
constexpr std::size_t ErrorTextUnits = 255;

// Empty fields are kept and the result has at least one element, so the parser may read fields[0]
// even for an empty line: "a;;b" gives "a", "", "b", and "" gives one empty field.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + 1) {
    fields.push_back(text.substr(start, at - start));
  }
  fields.push_back(text.substr(start));
  return fields;
}

class TestPageXML : public TestPage {
 public:
  TestPageXML(std::string page, std::vector<std::pair<std::string, bool>> conditions)
      : page_(std::move(page)), conditions_(std::move(conditions)) {}
  void Show(const TestUIActions& actions) override {
    if (actions.conditions != nullptr) {
      // Set before the page loads, so that loading it already sees these values. Hide does not
      // restore them: they stay as set for the entries that follow.
      for (const auto& [name, value] : conditions_) actions.conditions->Set(name, value);
    }
    if (actions.loadPage) actions.loadPage(page_);
  }
  void Hide() override {}

 private:
  std::string page_;
  std::vector<std::pair<std::string, bool>> conditions_;
};

enum PopupKind { LicencePopup = 0, InstallPathPopup = 1, CancelPopup = 2 };

class TestPagePopup : public TestPage {
 public:
  explicit TestPagePopup(PopupKind kind) : kind_(kind) {}
  void Show(const TestUIActions& actions) override {
    switch (kind_) {
      case LicencePopup:
        if (actions.showLicence) actions.showLicence();
        break;
      case InstallPathPopup:
        if (actions.chooseInstallFolder) actions.chooseInstallFolder();
        break;
      case CancelPopup:
        ShowResultBox(CancelledStatus(FormatLocalized("{CancelWarning}")), FormatLocalized("{CancelInstall}"),
                      FormatLocalized("{Stop}").c_str(), FormatLocalized("{Resume}").c_str(), 2);
        break;
    }
  }
  void Hide() override {
    // Only the cancel box is opened here directly; the licence and folder dialogs belong to the
    // callbacks, so this entry does not close them.
    if (kind_ == CancelPopup) CloseErrorListBox();
  }

 private:
  PopupKind kind_;
};

class TestPageError : public TestPage {
 public:
  TestPageError(std::string message, std::string title, std::string button)
      : message_(std::move(message)), title_(std::move(title)), button_(std::move(button)) {}
  // The box is modal, so it is posted: the test UI keeps answering while it is open.
  void Show(const TestUIActions&) override {
    struct Box {
      std::string message, title, button;
    };
    // The box gets copies of the texts, since CloseTestUI may destroy this entry before the posted
    // call runs. The limit counts UTF-16 units, so a character outside the basic plane uses two of
    // the 255.
    auto* box = new Box{CutToUtf16Units(message_, ErrorTextUnits), CutToUtf16Units(title_, ErrorTextUnits),
                        CutToUtf16Units(button_, ErrorTextUnits)};
    const bool posted = CallOnUIThread(
        [](void* argument) {
          // Takes over the allocation, which is freed once the box has closed; when posting fails
          // this never runs, and Show deletes it instead.
          std::unique_ptr<Box> shown(static_cast<Box*>(argument));
          ShowResultBox(InstallerStatus(StatusError, shown->message), shown->title, shown->button.c_str(), nullptr, 1);
        },
        box, false);
    if (!posted) delete box;
  }
  void Hide() override { CloseErrorListBox(); }

 private:
  std::string message_, title_, button_;
};

class TestUIDialog : public Dialog {
 public:
  explicit TestUIDialog(Window::WindowBackend& backend) : Dialog(backend, 186, 94) {
    SetTitle("Test UI");
    Add(NextButton, ControlKind::Button, 101, 73, 50, 14, "Next").defaultButton = true;
    Add(PreviousButton, ControlKind::Button, 27, 73, 50, 14, "Previous");
  }
  void OnCommand(int id) override {
    if (id == NextButton) TestUINext();
    if (id == PreviousButton) TestUIPrevious();
  }
  // Ends the dialog only; the object and the entries stay in State() until CloseTestUI releases
  // them.
  void OnCloseRequest() override { End(DialogClosed); }
};

struct TestUIState {
  std::unique_ptr<TestUIDialog> dialog;
  std::vector<std::unique_ptr<TestPage>> entries;
  std::size_t current = 0;
  TestUIActions actions;
};

TestUIState& State() {
  static TestUIState state;
  return state;
}

void Step(bool forward) {
  TestUIState& state = State();
  // With no entries there is nothing to index, and the modulo below would divide by zero.
  if (state.entries.empty()) return;
  state.entries[state.current]->Hide();
  const std::size_t count = state.entries.size();
  // Adding count before subtracting keeps the unsigned index from wrapping below zero: with three
  // entries, Previous from 0 gives (0 + 3 - 1) % 3 = 2, and Next from 2 gives 0.
  state.current = forward ? (state.current + 1) % count : (state.current + count - 1) % count;
  state.entries[state.current]->Show(state.actions);
}

}  // namespace

// Returns null for an unknown kind or a missing required field. Fields are split at each ";"
// without any escape, so no text can contain one, and surplus fields are ignored.
std::unique_ptr<TestPage> ParseTestUILine(const std::string& line) {
  const std::vector<std::string> fields = Split(line, ';');
  const auto field = [&fields](std::size_t index) { return index < fields.size() ? fields[index] : std::string(); };
  if (fields[0] == "TestXML") {
    if (field(1).empty()) return nullptr;
    std::vector<std::pair<std::string, bool>> conditions;
    for (const std::string& pair : Split(field(2), ',')) {
      const std::size_t equals = pair.find('=');
      // A pair without a name, "=" or value is dropped without refusing the line.
      // "A=true,B=yes,C=" sets A to true and B to false, because only the exact text "true"
      // counts, and leaves C out.
      if (equals == std::string::npos || equals == 0 || equals + 1 == pair.size()) continue;
      conditions.emplace_back(pair.substr(0, equals), pair.substr(equals + 1) == "true");
    }
    return std::make_unique<TestPageXML>(field(1), std::move(conditions));
  }
  if (fields[0] == "TestPopup") {
    const std::string kind = field(1);
    if (kind == "Eula") return std::make_unique<TestPagePopup>(LicencePopup);
    if (kind == "InstallPath") return std::make_unique<TestPagePopup>(InstallPathPopup);
    if (kind == "Cancel") return std::make_unique<TestPagePopup>(CancelPopup);
    return nullptr;
  }
  if (fields[0] == "TestError") {
    if (field(1).empty() || field(2).empty() || field(3).empty()) return nullptr;
    return std::make_unique<TestPageError>(field(1), field(2), field(3));
  }
  return nullptr;
}

// Stops at the first line that does not parse, and a blank line is one of those; entries read
// before it remain in the list. An empty file is accepted and adds none.
bool ParseTestUIConfig(const std::string& path, std::vector<std::unique_ptr<TestPage>>* entries) {
  String::DynamicBuffer file;
  if (LoadDiskFile(path, file).GetLevel() >= StatusWarning) return false;
  std::string text(reinterpret_cast<const char*>(file.Data()), file.Capacity());
  if (text.empty()) return true;
  // The line end of the last line ends it; it starts no empty line.
  if (text.back() == '\n') text.pop_back();
  for (std::string line : Split(text, '\n')) {
    // Without this, a file with CRLF line ends would give the kind "Cancel\r", which matches no
    // popup.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::unique_ptr<TestPage> entry = ParseTestUILine(line);
    if (entry == nullptr) return false;
    entries->push_back(std::move(entry));
  }
  return true;
}

void OpenTestUI(Window::WindowBackend& backend, const std::string& path, TestUIActions actions) {
  TestUIState& state = State();
  // Kept for every later step, so whatever the actions refer to, the conditions object included,
  // must stay valid as long as the buttons can be used.
  state.actions = std::move(actions);
  state.dialog = std::make_unique<TestUIDialog>(backend);
  state.dialog->OpenModeless(true);
  // Parsing appends to the list, so CloseTestUI has to come between two openings for the second to
  // start empty.
  if (!ParseTestUIConfig(path, &state.entries)) {
    ShowResultBox(ErrorStatus("Could not read testui.cfg"), "Error", "OK", nullptr, 1);
  }
  state.current = 0;
}

void LoadTestUIConfig(Window::WindowBackend& backend, TestUIActions actions) {
  char folder[260];
  // The file name is appended without a separator, so the folder must end with one. If the folder
  // cannot be found, the bare name is looked up in the current directory.
  if (!File::GetProgramDirectory(folder, sizeof folder)) folder[0] = '\0';
  OpenTestUI(backend, std::string(folder) + "testui.cfg", std::move(actions));
}

void TestUINext() { Step(true); }
void TestUIPrevious() { Step(false); }

void CloseTestUI() {
  TestUIState& state = State();
  state.dialog.reset();
  state.entries.clear();
  state.current = 0;
}

unsigned TestUIWindow() { return State().dialog != nullptr ? State().dialog->WindowId() : 0; }

}  // namespace Kestrune::Installer
