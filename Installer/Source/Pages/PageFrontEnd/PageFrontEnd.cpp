#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageActions/PageActions.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Window/Sound/Sound.h"

namespace Kestrune::Installer {

namespace {
// The system menu: the window manager's menu of the window (move, minimise, close) at the client point.
// A window manager that takes no such request still opens it on its own key (Alt+Space).
void ShowSystemMenu(PageHost& host, Point point) { (void)host.Backend().ShowWindowMenu(point.x, point.y); }
// ... where the page's mask places it, below its icon.
void ShowSystemMenuAtIcon(PageHost& host) {
  const PageView& view = host.Page();
  ShowSystemMenu(host, {view.GetMask()->menuX, view.GetMask()->menuY});
}
}  // namespace

PageFrontEnd::PageFrontEnd(PageHost& host) : host_(host) {}

InstallerStatus PageFrontEnd::LoadPage(std::string_view name) {
  return Kestrune::Installer::LoadPage(host_.Page(), name);
}

void PageFrontEnd::RequestPage(std::string_view name) {
  IgnoreStatus(RequestPageLoad(host_.Page(), std::string(name), false),
               "a closed queue means the page view is gone: no page is left to show");
}

void PageFrontEnd::ReleasePages() { host_.Page().Clear(); }

void PageFrontEnd::EndBusy() { host_.Page().EndBusy(); }

void PageFrontEnd::AfterDialogLoadPage() {
  PageView& view = host_.Page();
  if (!view.GetPageAfterDialog().empty()) {
    const InstallerStatus status = Kestrune::Installer::LoadPage(view, view.GetPageAfterDialog());
    if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(host_.Localization(), status);
  }
  view.EndBusy();
}

void PageFrontEnd::ShowInstallCompletePage() {
  // The caption stops even when the completion page cannot be shown and the installing page stays.
  host_.Page().Slides().StopCaption();
  const InstallerStatus status = LoadInstallCompletePage(host_.Page());
  // A product without a completion page (one installed unattended needs none) stays on the page it shows.
  if (status.GetLevel() >= StatusWarning && status.GetCode() != StatusCodeNotInArchive) {
    ShowLoadFailureBox(host_.Localization(), status);
  }
}

bool PageFrontEnd::StaysOnPageAfterInstall() { return !host_.Page().IsRedirectAfterInstall(); }

void PageFrontEnd::ShowLaunchButton() {
  PageView& view = host_.Page();
  Widget* cancel = view.GetSlot(SlotCancelButton);
  view.Input().UpdateWidgetStates(cancel, false);
  if (cancel == nullptr) return;
  // A button whose state stays as it was (already pointed at, or the page still busy) is given its
  // picture again all the same: that picture is now the launch one.
  view.SetWidgetImage(*cancel, cancel->imageKind);
  view.MarkDirty(*cancel);
}

void PageFrontEnd::ShowWaitCursor(bool shown) { host_.Page().Input().SetShowWaitCursor(shown); }

void PageFrontEnd::OnFrame() {
  PollLaunchedPrograms(host_);
  if (host_.Page().Tick()) Repaint();
}

void PageFrontEnd::Repaint() {
  PageView& view = host_.Page();
  InstallerWindow& window = host_.MainWindow();
  // A window nobody can see draws nothing: what changed waits, and all of it is drawn once it is seen.
  if (!window.IsVisible()) return;
  const std::vector<Rect>& dirty = view.Painter().CollectDirtyRects();
  if (!dirty.empty()) {
    // Only the part that changed is drawn again, as a paint clipped to the invalid region is; the rest
    // of the back buffer still holds the last frame.
    Rect changed = dirty.front();
    for (const Rect& rect : dirty) changed = UnionRects(changed, rect);
    Window::Surface& backBuffer = window.GetBackBuffer();
    backBuffer.SetClip(changed);
    view.Painter().Draw(backBuffer, changed);
    backBuffer.ClearClip();
    window.Present(dirty);
  }
  view.Painter().ClearDirtyFlags();
}

void PageFrontEnd::OnInput(const Window::InputEvent& event) {
  PageView& view = host_.Page();
  const Point point{event.x, event.y};
  using Kind = Window::InputEvent::Kind;
  if (view.Input().OnTextEntryInput(event)) {
    if (host_.MainWindow().Exists()) Repaint();
    return;
  }
  switch (event.kind) {
    case Kind::PointerMove: view.Input().UpdatePointer(point, true); break;
    case Kind::ButtonDown:
      if (event.buttons != Window::ButtonLeft) break;
      if (view.IsInIconRegion(point)) ShowSystemMenuAtIcon(host_);
      view.Input().OnButtonDown(point);
      break;
    case Kind::ButtonUp:
      if (event.buttons == Window::ButtonLeft) view.Input().OnButtonUp(point);
      // The page's title bar opens the system menu under the pointer.
      if (event.buttons == Window::ButtonRight && view.IsInTitlebarRegion(point)) {
        ShowSystemMenu(host_, point);
      }
      break;
    case Kind::PointerLeave: view.Input().OnPointerLeave(); break;
    case Kind::Visibility:
      if (event.visible) view.Painter().MarkWholePageDirty();
      break;
    case Kind::KeyDown:
      // Alt+Space, when the window manager leaves it to the window: the system menu at the page's icon.
      if (event.key == Window::KeySpace && (event.modifiers & Window::ModifierAlt) != 0 && view.GetMask() != nullptr) {
        ShowSystemMenuAtIcon(host_);
        break;
      }
      if (view.Input().OnFocusKey(event.key, (event.modifiers & Window::ModifierShift) != 0)) break;
      if (event.key < Window::KeyFirstSpecial) view.Input().OnKey(event.key);
      break;
    default: return;
  }
  if (host_.MainWindow().Exists()) Repaint();
}

Window::HitArea PageFrontEnd::HitTest(int x, int y) {
  return host_.Page().HitTestMask({x, y}) ? Window::HitArea::Drag : Window::HitArea::Client;
}

bool PageFrontEnd::IsInstallRunning() { return host_.Engine().IsInstallRunning(); }

void PageFrontEnd::RequestCancel() {
  if (host_.Engine().IsCancelRequested()) return;
  // Stop requests the cancel; the window stays until the stopped install has been undone.
  AskToStopInstall(host_.Engine(), host_.Localization());
}

bool PageFrontEnd::Launch(const std::string& programs, const std::string& arguments) {
  return LaunchFromRegistry(host_, programs, arguments);
}

void PageFrontEnd::Quit() { QuitInstaller(); }

void InstallPageFrontEnd(PageFrontEnd& frontEnd) {
  SetPageLoadFunction(&LoadPage);
  PageHost& host = frontEnd.Host();
  InstallPageActions(host.Page(), frontEnd);
  SetFlowPages(&frontEnd);
  SetSoundMuteListener([&view = host.Page()](bool muted) { view.OnSoundMuteChanged(muted); });
  host.MainWindow().SetContent(&frontEnd);
  host.MainWindow().SetCloseGuard(&frontEnd);
}

void RemovePageFrontEnd(PageFrontEnd& frontEnd) {
  InstallerWindow& window = frontEnd.Host().MainWindow();
  frontEnd.Host().Page().SetLaunchTarget(nullptr);
  window.SetCloseGuard(nullptr);
  window.SetContent(nullptr);
  SetFlowPages(nullptr);
  SetSoundMuteListener(nullptr);
  SetPageLoadFunction(nullptr);
}

}  // namespace Kestrune::Installer
