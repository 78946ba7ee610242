#include "Installer/Source/Window/Dialogs/ErrorDialog/ErrorDialog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"

namespace Kestrune::Installer {

namespace {

constexpr int Header = 1026;
constexpr int List = 1032;
constexpr int FirstButton = 1004;
constexpr int SecondButton = 1005;
constexpr int MinimumWidth = 480;
constexpr int MinimumHeight = 150;
// A screenful of messages: a list of thousands (every file an update replaces) would take minutes to
// scroll, so the rest is counted in one line. The errors file and the partner still get every message.
constexpr std::size_t MostListedMessages = 40;

enum Severity { Notice, Warning, Error };

// A round or triangular badge with a mark, blended by coverage so its edge is smooth.
Window::Surface DrawSeverityPicture(Severity severity) {
  constexpr int Size = 16;
  constexpr int Samples = 4;
  const std::uint32_t colours[] = {0xFF2F6FD0, 0xFFF2B600, 0xFFD83B27};
  const std::uint32_t markColour = severity == Warning ? 0xFF000000 : 0xFFFFFFFF;
  Window::Surface picture(Size, Size);
  const auto inside = [severity](double x, double y) {
    if (severity == Warning) return y >= 1.5 && y <= 14.5 && std::abs(x - 8) <= (y - 1.5) * 0.55;
    return (x - 8) * (x - 8) + (y - 8) * (y - 8) <= 7.5 * 7.5;
  };
  const auto mark = [severity](double x, double y) {
    switch (severity) {
      case Error: return std::abs(std::abs(x - 8) - std::abs(y - 8)) < 1.1 && std::abs(x - 8) < 4;
      case Warning: return std::abs(x - 8) < 1.1 && ((y > 5.5 && y < 10.5) || (y > 11.5 && y < 13.5));
      default: return std::abs(x - 8) < 1.1 && ((y > 6.5 && y < 12.5) || (y > 3.5 && y < 5.5));
    }
  };
  for (int y = 0; y < Size; ++y) {
    for (int x = 0; x < Size; ++x) {
      int body = 0, marked = 0;
      for (int sy = 0; sy < Samples; ++sy) {
        for (int sx = 0; sx < Samples; ++sx) {
          const double px = x + (sx + 0.5) / Samples, py = y + (sy + 0.5) / Samples;
          if (!inside(px, py)) continue;
          ++body;
          marked += mark(px, py);
        }
      }
      const std::uint32_t base = marked * 2 > body ? markColour : colours[severity];
      const std::uint8_t alpha = static_cast<std::uint8_t>(body * 255 / (Samples * Samples));
      picture.Row(y)[x] = Window::PremultipliedPixel((base >> 16) & 0xFF, (base >> 8) & 0xFF, base & 0xFF, alpha);
    }
  }
  return picture;
}

class ErrorListDialogWindow : public Dialog {
 public:
  ErrorListDialogWindow(const ErrorListObjects& objects, const std::string& header, const InstallerStatusList& statuses,
                        const std::string& first, const char* second)
      : Dialog(objects.backend, 329, 160),
        skin_(objects.skins != nullptr ? &objects.skins->ErrorDialog() : nullptr),
        hasSecond_(second != nullptr) {
    SetTitle(GetProductTitle(objects.productData));
    // A box whose message is its header ("Installation stopped" under "Installation stopped") says it
    // once: in the list, beside the picture of its severity.
    const bool repeated = std::any_of(statuses.begin(), statuses.end(),
                                      [&](const InstallerStatus& status) { return status.GetMessage() == header; });
    Add(Header, ControlKind::StaticText, 7, 10, 303, 8, repeated ? std::string() : header);
    Control& list = Add(List, ControlKind::TextView, 7, 26, 315, 108);
    std::size_t unlisted = 0;
    for (const InstallerStatus& status : statuses) {
      if (status.GetMessage().empty()) continue;
      if (list.paragraphs.size() == MostListedMessages) {
        ++unlisted;
        continue;
      }
      list.paragraphs.push_back({status.GetMessage(), &GetSeverityPicture(status.GetLevel())});
    }
    if (unlisted > 0)
      list.paragraphs.push_back(
          {FormatLocalized(objects.messages, "{%dMoreMessagesNotListed}", static_cast<int>(unlisted)), nullptr});
    Add(FirstButton, ControlKind::Button, 265, 139, 57, 14, first).defaultButton = true;
    Control& secondButton = Add(SecondButton, ControlKind::Button, 199, 139, 57, 14, second != nullptr ? second : "");
    secondButton.visible = hasSecond_;
    if (skinned_) {
      // The skin shows the header as the list's first line, in the list's colours. It is put on before
      // the window is made, which takes the size of the skin's background.
      if (!repeated) Find(List)->paragraphs.insert(Find(List)->paragraphs.begin(), {header, nullptr});
      Skin().Attach(*this, {objects.messages, objects.productData}, first, second != nullptr ? second : "");
      SetFrameless();
      return;
    }
    SetLayout({{Header, 0, StretchWidth | StretchBottom},
               {List, 0, StretchWidth | StretchHeight},
               {FirstButton, 0, StretchLeft | StretchTop},
               {SecondButton, 0, StretchLeft | StretchTop}});
    SetResizable(MinimumWidth, MinimumHeight);
  }
  ~ErrorListDialogWindow() override {
    if (Skinned()) Skin().Detach();
  }

  void OnInit() override { SetFocus(FirstButton); }
  Window::Surface Appearance() const override { return Skinned() ? Skin().Render() : Render(); }
  void OnInput(const Window::InputEvent& event) override {
    if (Skinned() && Skin().OnInput(event)) {
      Redraw();
      return;
    }
    Dialog::OnInput(event);
  }
  Window::HitArea HitTest(int x, int y) override {
    return Skinned() && Skin().IsDragArea(x, y) ? Window::HitArea::Drag : Window::HitArea::Client;
  }
  void OnDialogTimer(std::uint32_t id) override {
    if (Skinned()) Skin().OnTimer(static_cast<int>(id));
  }
  void OnTextViewScrolled(int) override {
    if (Skinned()) Skin().OnTextViewScrolled();
  }
  void OnCommand(int id) override {
    if (Skinned() && Skin().OnCommand(id)) return;
    switch (id) {
      case FirstButton: End(1); break;
      case SecondButton: End(2); break;
      case DialogCancel: OnCloseRequest(); break;
      default: break;
    }
  }
  void OnCloseRequest() override { End(hasSecond_ ? 2 : 1); }

 private:
  CErrorDlg& Skin() const { return *skin_; }
  // A list opened over this one while it is open takes the one skin away.
  bool Skinned() const { return skinned_ && Skin().IsAttachedTo(*this); }

  CErrorDlg* skin_;
  bool hasSecond_;
  bool skinned_ = skin_ != nullptr && IsSkinnedDialogSwitchOn();
};

ErrorListDialogWindow*& OpenDialog() {
  static ErrorListDialogWindow* open = nullptr;
  return open;
}

}  // namespace

const Window::Surface& GetSeverityPicture(StatusLevel level) {
  static const std::array<Window::Surface, 3> pictures = {DrawSeverityPicture(Notice), DrawSeverityPicture(Warning),
                                                          DrawSeverityPicture(Error)};
  return pictures[level == StatusError ? Error : level == StatusWarning ? Warning : Notice];
}

int ErrorDialog::Run(const ErrorListObjects& objects, Window::DialogId owner, const std::string& header,
                     const InstallerStatusList& statuses, const std::string& firstButton, const char* secondButton) {
  ErrorListDialogWindow dialog(objects, header, statuses, firstButton, secondButton);
  ErrorListDialogWindow* outer = OpenDialog();
  OpenDialog() = &dialog;
  const int result = dialog.RunModal(owner);
  OpenDialog() = outer;
  // A loop that ended unanswered (a quit, a stop request) answers as closing the box does.
  return result == DialogClosed ? (secondButton != nullptr ? 2 : 1) : result;
}

void ErrorDialog::Close() {
  if (OpenDialog() != nullptr) OpenDialog()->OnCloseRequest();
}

bool ErrorDialog::IsOpen() { return OpenDialog() != nullptr; }

namespace {

bool& ErrorListHidden() {
  static bool hidden = false;
  return hidden;
}

int SendErrorListToPartner(const LocalizationTable& messages, InstallerEngine& engine,
                           const InstallerStatusList& statuses, const std::string& header, const char* secondButton) {
  std::string text = header + "||";
  bool error = false;
  StatusDetail detail;
  for (const InstallerStatus& status : statuses) {
    if (!status.GetMessage().empty()) text += status.GetMessage() + "\n";
    error = error || status.GetLevel() >= StatusError;
    if (detail.code == StatusCodeNone) detail = status.GetDetail();
  }
  const std::uint32_t kind = engine.IsCancelRequested() ? 3 : error ? 1 : 2;
  const bool repair = secondButton != nullptr && secondButton == FormatLocalized(messages, "{RepairButton}");
  engine.SendErrorListToPartner(text, kind, repair, detail);
  return 1;
}

}  // namespace

int ShowErrorList(const ErrorListObjects& objects, InstallerEngine& engine, const InstallerStatusList& statuses,
                  const std::string& header, const std::string& firstButton, const char* secondButton) {
  if (ErrorListHidden()) return SendErrorListToPartner(objects.messages, engine, statuses, header, secondButton);
  return ErrorDialog::Run(objects, ProgressDialog::WindowId(), header, statuses, firstButton, secondButton);
}

void SetErrorListHidden(bool hidden) { ErrorListHidden() = hidden; }

namespace {

// Runs the call on the UI thread, which alone makes windows, and returns once it ran; before the main
// window exists only the UI thread runs, and the call runs where it is.
void OnUIThread(const std::function<void()>& call) {
  const auto run = [](void* argument) { (*static_cast<const std::function<void()>*>(argument))(); };
  if (!CallOnUIThread(run, const_cast<std::function<void()>*>(&call), true)) call();
}

}  // namespace

int ErrorListWindow::ShowErrorList(const InstallerStatusList& statuses, const std::string& title,
                                   const char* firstButton, const char* secondButton, int preset) {
  int pressed = -1;
  // The install thread shows its outcome through the boxes too.
  OnUIThread([&] {
    pressed = Installer::ShowErrorList(objects_, engine_, statuses, title, firstButton != nullptr ? firstButton : "",
                                       secondButton);
  });
  // A dialog that could not be opened answers what the caller preset.
  return pressed < 0 ? preset : pressed;
}

void ErrorListWindow::CloseErrorDialog() {
  OnUIThread([] { ErrorDialog::Close(); });
}

}  // namespace Kestrune::Installer
