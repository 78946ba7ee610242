// The test UI: with the `testui` option a small modeless dialog with "Next" and "Previous" steps a
// tester through pages, dialogs and error boxes listed in "testui.cfg" of the installer's folder, without
// running an install. Each press hides the current entry and shows the next or previous one, cycling.
//
// "testui.cfg" holds one entry a line, fields separated by ';':
//   TestXML;<page file>;<name>=<value>,...   sets each condition ("true" is true, anything else false;
//                                            a pair with an empty name or value is skipped), loads the page
//   TestPopup;Eula | InstallPath | Cancel    the licence, the install-folder dialog, the cancel warning
//   TestError;<message>;<title>;<button>     an error box (posted to the UI thread, so the test UI goes on)
// Reading stops at the first line that breaks these rules; the entries before it stay.
//
// Thread safety: UI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Kestrune::Window {
class WindowBackend;
}

namespace Kestrune::Installer {

class Conditions;

// What the entries show through: start-up gives the page loader (statuses are dropped) and the
// conditions a page entry sets before its page loads.
struct TestUIActions {
  std::function<void(const std::string& page)> loadPage;
  std::function<void()> showLicence;
  std::function<void()> chooseInstallFolder;
  Conditions* conditions = nullptr;
};

class TestPage {
 public:
  virtual ~TestPage() = default;
  virtual void Show(const TestUIActions& actions) = 0;
  virtual void Hide() = 0;
};

// The entry a line makes, or null when the line breaks the rules (an empty line included).
std::unique_ptr<TestPage> ParseTestUILine(const std::string& line);
// Appends the entries of the file to `entries`; false when the file cannot be read or a line is refused
// (the entries before it stay). An empty file gives true and no entries.
bool ParseTestUIConfig(const std::string& path, std::vector<std::unique_ptr<TestPage>>* entries);

// Opens the test UI dialog in `backend`, which outlives it, and reads the configuration at `path`; a
// file that cannot be read whole shows the box "Could not read testui.cfg". Nothing is shown until the
// first press.
void OpenTestUI(Window::WindowBackend& backend, const std::string& path, TestUIActions actions);
// OpenTestUI with "testui.cfg" of the installer's folder.
void LoadTestUIConfig(Window::WindowBackend& backend, TestUIActions actions);
// What the buttons do.
void TestUINext();
void TestUIPrevious();
// Closes the dialog and forgets the entries.
void CloseTestUI();
// The dialog's window, 0 when it is not open.
unsigned TestUIWindow();

}  // namespace Kestrune::Installer
