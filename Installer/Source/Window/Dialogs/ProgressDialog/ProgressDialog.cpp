#include "Installer/Source/Window/Dialogs/ProgressDialog/ProgressDialog.h"

#include <future>
#include <memory>

#include "Installer/Source/Engine/InstallLog/InstallLog.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Window/DialogToolkit/DialogToolkit.h"
#include "Installer/Source/Window/Dialogs/Browser/EmbeddedBrowser.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/SkinnedControls/SkinnedDialogs.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

constexpr int WebArea = 1067;
constexpr int StatusLine = 1024;
constexpr int ProgressBar = 1022;
constexpr int Button = 1004;
// The client height without the web area: the status line, the bar and the button.
constexpr int HeightWithoutWebArea = 76;
constexpr int MinimumHeightWithWebArea = 300;
constexpr int MinimumWidth = 400;
// The logging option that shows the dialog while a partner is connected.
constexpr std::int32_t ShowWithPartnerOption = 0x100;

class ProgressWindow : public Dialog {
 public:
  // `webPage`: the page of the web area; without one (empty, missing, or a browser that cannot start)
  // the dialog is only its lower part.
  ProgressWindow(const ProgressDialogObjects& objects, const std::string& webPage)
      : Dialog(objects.backend, 344, 241),
        engine_(objects.engine),
        productData_(objects.productData),
        messages_(objects.messages),
        skin_(objects.skins != nullptr ? &objects.skins->ProgressDialog() : nullptr) {
    Add(WebArea, ControlKind::Frame, 7, 7, 329, 192).visible = false;
    Add(StatusLine, ControlKind::StaticText, 7, 205, 329, 8);
    Add(ProgressBar, ControlKind::ProgressBar, 7, 221, 245, 12);
    Control& button = Add(Button, ControlKind::Button, 260, 220, 76, 14, FormatLocalized(messages_, "{Cancel}"));
    button.tabStop = false;
    SetLayout({{WebArea, 0, StretchWidth | StretchHeight},
               {Button, 0, StretchLeft | StretchTop},
               {StatusLine, 0, StretchWidth | StretchTop},
               {ProgressBar, 0, StretchWidth | StretchTop}});
    SetMaximisable();
    SetTitle(ProductTitle());
    const bool webArea = !webPage.empty() && File::GetTypeOfPath(webPage.c_str()) != 0 &&
                         EmbedBrowser(*this, WebArea, objects.processes) == 0;
    // The page learns the product's language from its query.
    if (webArea) BrowserNavigate(*this, WebArea, webPage + "?" + objects.productData.Expand("{ProductLocaleCode}"));
    if (skin_ != nullptr && IsSkinnedDialogSwitchOn()) {
      // The skin keeps its own size (its background's), which the window takes when it is made.
      Skin().Attach(*this, productData_, webArea);
      SetFrameless();
      skinned_ = true;
      return;
    }
    if (webArea) {
      SetResizable(MinimumWidth, MinimumHeightWithWebArea);
      return;
    }
    SetResizable(MinimumWidth, HeightWithoutWebArea, HeightWithoutWebArea);
    Resize(ClientWidth(), HeightWithoutWebArea);
  }
  ~ProgressWindow() override {
    if (Skinned()) Skin().Detach();
    DestroyBrowser(*this, WebArea);
  }

  Window::Surface Appearance() const override { return Skinned() ? Skin().Render() : Render(); }
  void OnInput(const Window::InputEvent& event) override {
    if (Skinned()) Skin().OnInput(event);
    Dialog::OnInput(event);
  }
  Window::HitArea HitTest(int x, int y) override {
    return Skinned() && Skin().IsDragArea(x, y) ? Window::HitArea::Drag : Window::HitArea::Client;
  }
  // The bar's position, which a skin's bar shows too.
  void SetBarPosition(int position) {
    Find(ProgressBar)->position = position;
    if (CKSProgressBar* bar = Skinned() ? Skin().ProgressBar() : nullptr) bar->SetPos(position);
  }

  void OnDialogResized() override {
    const Control* host = Find(WebArea);
    ResizeBrowser(*this, WebArea, host->rect.Width(), host->rect.Height());
  }

  void OnCommand(int id) override {
    if (Skinned() && Skin().OnCommand(id)) return;
    if (id == Button || id == DialogCancel) RunButtonAction();
  }
  // While a partner is connected a close shows the dialog as the partner's settings want it (hidden
  // unless the logging options ask for it) and stops nothing.
  void OnCloseRequest() override {
    if (engine_.IsPartnerConnected()) {
      ProgressDialog::Show(false);
      return;
    }
    RunButtonAction();
  }

  void RunButtonAction() {
    const Control* button = Find(Button);
    if (button == nullptr || !button->enabled) return;
    if (!okButton_) {
      engine_.RequestCancel();
      return;
    }
    // Signalled once, then forgotten: OK never turns back into Cancel.
    std::function<void()> pressed = std::move(okPressed_);
    okPressed_ = nullptr;
    if (pressed) pressed();
  }

  void TurnIntoOk(std::function<void()> pressed) {
    okButton_ = true;
    okPressed_ = std::move(pressed);
    Control* button = Find(Button);
    button->text = FormatLocalized(messages_, "{OK}");
    button->enabled = true;
    button->defaultButton = true;
    button->tabStop = true;
    SetFocus(Button);
    if (Skinned()) Skin().SetOkButton();
  }

  InstallerEngine& Engine() const { return engine_; }
  std::string ProductTitle() const { return GetProductTitle(productData_); }

 private:
  CProgressDlg& Skin() const { return *skin_; }
  bool Skinned() const { return skinned_ && Skin().IsAttachedTo(*this); }

  InstallerEngine& engine_;
  const InstallerProductData& productData_;
  const LocalizationTable& messages_;
  CProgressDlg* skin_;
  bool skinned_ = false;
  bool okButton_ = false;
  std::function<void()> okPressed_;
};

std::unique_ptr<ProgressWindow>& Instance() {
  static std::unique_ptr<ProgressWindow> window;
  return window;
}

ProgressWindow* Open() { return Instance() != nullptr && Instance()->IsOpen() ? Instance().get() : nullptr; }

}  // namespace

// The single-precision fraction is widened before it is scaled: 0.995f is a little above 0.995 and
// must still show 99 percent, and 0.9999f a bar of 9998.
int ProgressBarPosition(float fraction) { return static_cast<int>(static_cast<double>(fraction) * 10000.0); }

int ProgressDialogPercent(float fraction) {
  // The single-precision value just below one half (8388591 x 2^-24).
  constexpr double JustBelowHalf = 0.4999989867210388;
  return static_cast<int>(static_cast<double>(fraction) * 100.0 + JustBelowHalf);
}

void ProgressDialog::Create(const ProgressDialogObjects& objects, const std::string& webPagePath) {
  if (Open() != nullptr) return;
  Instance() = std::make_unique<ProgressWindow>(objects, webPagePath);
  if (!Instance()->OpenModeless(false)) {
    Instance().reset();
    return;
  }
  SetProgress(0, "");
  Show(false);
}

void ProgressDialog::Show(bool toggle) {
  ProgressWindow* window = Open();
  if (window == nullptr) return;
  InstallerEngine& engine = window->Engine();
  const bool shown = toggle ? !window->IsShown()
                            : !engine.IsPartnerConnected() || (engine.GetLoggingOptions() & ShowWithPartnerOption) != 0;
  window->ShowWindow(shown);
}

void ProgressDialog::EnableCancel(bool enabled) {
  if (ProgressWindow* window = Open()) window->Enable(Button, enabled);
}

void ProgressDialog::SetStatusText(const std::string& text) {
  if (ProgressWindow* window = Open()) window->SetText(StatusLine, text);
}

void ProgressDialog::SetProgress(float fraction, const std::string& detail) {
  ProgressWindow* window = Open();
  if (window == nullptr) return;
  const int percent = ProgressDialogPercent(fraction);
  window->SetBarPosition(ProgressBarPosition(fraction));
  const std::string title = window->ProductTitle();
  window->SetTitle(detail.empty() ? FormatString("%d%% - %s", percent, title.c_str())
                                  : FormatString("%d%% - %s - %s", percent, title.c_str(), detail.c_str()));
  window->Redraw();
  window->Engine().SendProgressToPartner(static_cast<std::uint32_t>(percent) * 10000, 1000000);
}

void ProgressDialog::WaitForOk(std::function<void()> pressed) {
  ProgressWindow* window = Open();
  if (window == nullptr) {
    pressed();
    return;
  }
  window->TurnIntoOk(std::move(pressed));
}

void ProgressDialog::Destroy() { Instance().reset(); }

bool ProgressDialog::IsOpen() { return Open() != nullptr; }
Window::DialogId ProgressDialog::WindowId() { return Open() != nullptr ? Open()->WindowId() : 0; }
int ProgressDialog::GetBarPosition() { return Open() != nullptr ? Open()->Find(ProgressBar)->position : 0; }
std::string ProgressDialog::GetTitle() { return Open() != nullptr ? Open()->Title() : std::string(); }
std::string ProgressDialog::GetStatusText() {
  return Open() != nullptr ? Open()->Find(StatusLine)->text : std::string();
}
std::string ProgressDialog::GetButtonText() { return Open() != nullptr ? Open()->Find(Button)->text : std::string(); }
bool ProgressDialog::IsButtonEnabled() { return Open() != nullptr && Open()->Find(Button)->enabled; }

// --- The dialog form of the progress display ------------------------------------------------------------

namespace {

struct ProgressRecord {
  float fraction = 0;
};
struct StatusRecord {
  std::string text;
  InstallerEngine* engine = nullptr;  // the partner's install (none: the status is only shown)
};
struct PageRecord {
  const ProgressDialogObjects* objects;
  std::function<std::string()> locatePage;
};

// Runs the call on the UI thread with its record, which the call owns from then on.
template <class Record>
void PostToDialog(std::unique_ptr<Record> record, void (*body)(Record&), bool wait) {
  struct Call {
    std::unique_ptr<Record> record;
    void (*body)(Record&);
  };
  auto* call = new Call{std::move(record), body};
  const bool posted = CallOnUIThread(
      [](void* argument) {
        std::unique_ptr<Call> owned(static_cast<Call*>(argument));
        owned->body(*owned->record);
      },
      call, wait);
  if (!posted) delete call;
}

}  // namespace

void DialogProgressDisplay::Show() {
  PostToDialog(
      std::make_unique<PageRecord>(PageRecord{&objects_, locatePage_}),
      +[](PageRecord& record) {
        ProgressDialog::Create(*record.objects, record.locatePage ? record.locatePage() : std::string());
      },
      true);
}

void DialogProgressDisplay::SetInstallProgress(float fraction, ProgressItems) {
  if (fraction <= 0) return;
  PostToDialog(
      std::make_unique<ProgressRecord>(ProgressRecord{fraction}),
      +[](ProgressRecord& record) { ProgressDialog::SetProgress(record.fraction, ""); }, false);
}

void DialogProgressDisplay::SetStatusText(const std::string& text, const std::string& format, bool) {
  PostToDialog(
      std::make_unique<StatusRecord>(
          StatusRecord{FormatProgressStatusLine(objects_.messages, text, format), &objects_.engine}),
      +[](StatusRecord& record) {
        ProgressDialog::SetStatusText(record.text);
        record.engine->SendStatusToPartner(record.text);
      },
      false);
}

void DialogProgressDisplay::DisableCancel() {
  PostToDialog(
      std::make_unique<StatusRecord>(), +[](StatusRecord&) { ProgressDialog::EnableCancel(false); }, false);
}

void DialogProgressDisplay::WaitForOk() {
  // The promise lives as long as the button's action; a dialog that goes without being pressed, or a
  // call that cannot be made, breaks it, which ends the wait too.
  using Pressed = std::shared_ptr<std::promise<void>>;
  auto ok = std::make_shared<std::promise<void>>();
  std::future<void> pressed = ok->get_future();
  PostToDialog(
      std::make_unique<Pressed>(std::move(ok)),
      +[](Pressed& held) {
        Pressed promise = held;
        ProgressDialog::WaitForOk([promise] { promise->set_value(); });
      },
      false);
  pressed.wait();
}

}  // namespace Kestrune::Installer
