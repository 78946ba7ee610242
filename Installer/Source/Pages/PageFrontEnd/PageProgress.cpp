/*
 * Sends each progress call to two places: to standard error on the calling thread, and, when the
 * product data asks for it, to the page through a closure run on the UI thread. There
 * MainWindowProgress looks the wanted widget up by slot on each call and skips a null one, so a
 * page may leave a text out. Show comes first because it loads the page that has these slots, and
 * it waits, while the later updates are posted.
 */
#include "Installer/Source/Pages/PageFrontEnd/PageProgress.h"

#include <cstdio>
#include <functional>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"

namespace Kestrune::Installer {

namespace {

// Runs the call on the UI thread with copies of what it needs; with `wait`, returns after it ran. Without
// a window there is no page to update, and nothing runs.
void RunOnUIThread(std::function<void()> call, bool wait) {
  // The closure lives on the heap because a posted call can run after this function has returned.
  auto* record = new std::function<void()>(std::move(call));
  const UICall run = [](void* argument) {
    auto* function = static_cast<std::function<void()>*>(argument);
    (*function)();
    delete function;
  };
  // A call that was not accepted never reaches `run`, so the record is freed here; otherwise `run`
  // frees it after the call.
  if (!CallOnUIThread(run, record, wait)) delete record;
}

std::string PercentLabel(int percent) { return std::to_string(percent) + "%"; }

}  // namespace

// Only the presence of the definition counts; its value is not read.
bool IsProgressBarInMainWindow(InstallerProductData& product) { return product.Has("ProgressBarInMainWindow"); }

void MainWindowProgress::Show() {
  const InstallerStatus status = LoadPage(host_.Page(), "Installing.xml");
  if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(host_.Localization(), status);
  // Set after a failed load as well, since the failure box does not end the function.
  host_.PageConditions().SetForRound("InstallProgress", true);
}

void MainWindowProgress::SetInstallProgress(float fraction, ProgressItems items) {
  PageView& view = host_.Page();
  // A fraction of 0 leaves the bar as it is, while the item count below is still written. The
  // second argument picks the bar: 0 for the install, 1 for the replacement.
  if (fraction > 0) view.SetProgress(fraction, 0);
  if (Widget* percent = view.GetSlot(SlotPercentText); percent != nullptr) {
    if (fraction > 0) percent->progress = fraction;
    if (const auto update = installPercent_.Next(fraction)) {
      view.SetWidgetText(*percent, PercentLabel(update->percent), {}, update->force);
    }
  }
  if (Widget* count = view.GetSlot(SlotItemCountText); count != nullptr) {
    char text[32];
    // Items 3 of 45 give "00003 / 00045". Two ints of at most 11 characters, the separator and the
    // terminator need 26 bytes, so 32 are enough.
    std::snprintf(text, sizeof text, "%.5d / %.5d", items.current, items.count);
    view.SetWidgetText(*count, text, "{InstallingNumber%s}", true);
  }
  view.SetInstallingHighlight(false);
}

void MainWindowProgress::SetReplacementProgress(float fraction) {
  PageView& view = host_.Page();
  // Written as a negation so that NaN is turned away along with zero and negative fractions.
  if (!(fraction > 0)) return;
  view.SetProgress(fraction, 1);
  if (Widget* percent = view.GetSlot(SlotReplacementPercentText); percent != nullptr) {
    percent->progress = fraction;
    const int shown = GetProgressPercent(fraction);
    view.SetWidgetText(*percent, PercentLabel(shown), {}, shown == 100);
  }
}

void MainWindowProgress::SetStatusText(const std::string& text, const std::string& format, bool force) {
  if (Widget* status = host_.Page().GetSlot(SlotProgressText); status != nullptr) {
    host_.Page().SetWidgetText(*status, text, format, force);
  }
}

void MainWindowProgress::DisableCancel() {
  PageView& view = host_.Page();
  if (Widget* cancel = view.GetSlot(SlotCancelButton); cancel != nullptr) view.ForceRedraw(*cancel);
}

PageProgressDisplay::PageProgressDisplay(PageHost& host)
    : host_(host), standardError_(host.Localization()), page_(host) {}

bool PageProgressDisplay::IsInMainWindow() const { return IsProgressBarInMainWindow(host_.ProductData()); }

void PageProgressDisplay::Show() {
  standardError_.Show();
  if (IsInMainWindow()) RunOnUIThread([this] { page_.Show(); }, true);
}

void PageProgressDisplay::SetInstallProgress(float fraction, ProgressItems items) {
  standardError_.SetInstallProgress(fraction, items);
  if (IsInMainWindow()) RunOnUIThread([this, fraction, items] { page_.SetInstallProgress(fraction, items); }, false);
}

void PageProgressDisplay::SetReplacementProgress(float fraction) {
  standardError_.SetReplacementProgress(fraction);
  if (IsInMainWindow()) RunOnUIThread([this, fraction] { page_.SetReplacementProgress(fraction); }, false);
}

void PageProgressDisplay::SetStatusText(const std::string& text, const std::string& format, bool force) {
  standardError_.SetStatusText(text, format, force);
  if (IsInMainWindow()) {
    // Both strings are captured by value, as the caller's references may be gone when the posted
    // call runs.
    RunOnUIThread([this, text, format, force] { page_.SetStatusText(text, format, force); }, false);
  }
}

void PageProgressDisplay::DisableCancel() {
  standardError_.DisableCancel();
  if (IsInMainWindow()) RunOnUIThread([this] { page_.DisableCancel(); }, false);
}

}  // namespace Kestrune::Installer
