// The page on screen: its widgets in page order, its background, mask and cursor, the slots through
// which the progress display and the flows reach particular widgets, and the radio-group choices. The
// main window drives it: its frame timer calls Tick, then, when the painter's CollectDirtyRects found
// something, draws the part those rectangles cover with the painter's Draw (PageDrawing.h), and its
// input goes to the page's input (PageInput.h). The page's slideshow (PageSlideshow.h) and the loads
// that wait (PageRequests.h: the requests of other threads, the loads held while a page is parsed or a
// dialog is open) are parts of it too. Drawing is driven by change: a tick that changed nothing paints
// nothing, and neither a tick nor a draw allocates memory.
//
// Thread safety: UI thread only, except Requests().Queue (any thread) and Input().SetShowWaitCursor (a
// flag the install thread writes).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Pages/PageView/internal/PageDrawing.h"
#include "Installer/Source/Pages/PageView/PageHost.h"
#include "Installer/Source/Pages/PageView/internal/PageInput.h"
#include "Installer/Source/Pages/PageView/internal/PageRequests.h"
#include "Installer/Source/Pages/PageView/internal/PageSlideshow.h"
#include "Installer/Source/Pages/Slideshow/Slideshow.h"
#include "Installer/Source/Pages/Widgets/Widget.h"

namespace Kestrune::Installer {

// The window's size for a page without a background.
inline constexpr int DefaultPageWidth = 640;
inline constexpr int DefaultPageHeight = 480;

// The widgets the page view keeps a reference to, by role.
enum PageSlot : std::size_t {
  SlotProgressBar,
  SlotReplacementProgressBar,
  SlotProgressText,
  SlotReplacementProgressText,
  SlotPercentText,
  SlotReplacementPercentText,
  SlotItemCountText,
  SlotCancelButton,
  SlotCloseButton,
  SlotSlideshow,
  SlotSlideCaption,
  SlotSoundToggle,
  PageSlotCount,
};

// What activating a widget does, with the page's host; false when the action replaced the page or handed
// it to a dialog (the caller then leaves the widget alone).
using WidgetAction = bool (*)(PageHost& host, Widget& widget);

// Radio groups are named without case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class PageView {
 public:
  // The host hands the page its collaborators and outlives it.
  explicit PageView(PageHost& host);
  // Releases every waiter of the page-request queue and closes it, then clears the page.
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // --- The parts of the page ---------------------------------------------------------------------------
  PageHost& Host() const { return host_; }
  PagePainter& Painter() { return painter_; }
  PageInput& Input() { return input_; }
  const PageInput& Input() const { return input_; }
  PageSlideshow& Slides() { return slides_; }
  const PageSlideshow& Slides() const { return slides_; }
  PageRequestQueue& Requests() { return requests_; }
  PageLoadGate& Loads() { return loads_; }

  // --- The frame loop -----------------------------------------------------------------------------------
  // One frame tick: the page's sound widgets act, a pending redirect or page request is loaded (except
  // while a page is parsed or a dialog is open), animations and fades advance. True when something is dirty and must be drawn.
  bool Tick();
  // Seconds since the page was loaded, on the window clock.
  double SecondsSincePageLoad() const;
  // The opacity the widget draws with at `seconds` after the page load.
  std::uint8_t GetFadeAlpha(const Widget& widget, double seconds) const;

  // --- Activation -------------------------------------------------------------------------------------------
  // Copies the text of every text field into its bound symbol (Symbols).
  void ReadTextEntries();
  // Performs the widget's action (nothing while the page is busy); see WidgetAction.
  bool ActivateWidget(Widget& widget);

  // --- The mask -----------------------------------------------------------------------------------------------
  const PageMask* GetMask() const { return mask_.get(); }
  bool HitTestMask(Point point) const { return mask_ != nullptr && mask_->HitTest(point.x, point.y); }
  bool IsInIconRegion(Point point) const;
  bool IsInTitlebarRegion(Point point) const;

  // --- What the parser builds ---------------------------------------------------------------------------
  // Sets the background (null: none); the window takes its size (the default size without one).
  void SetBackground(Image* image);
  void ClearBackground() { SetBackground(nullptr); }
  // A page without a background draws nothing at all: the window keeps what it showed.
  bool HasBackground() const { return background_.Get() != nullptr; }
  Image* GetBackground() const { return background_.Get(); }
  void SetPageCursor(const Window::CursorId* cursor);
  const Window::CursorId* GetPageCursor() const { return pageCursor_; }
  void SetMask(std::unique_ptr<PageMask> mask);
  void SetRedirect(std::string page) { redirect_ = std::move(page); }
  const std::string& GetRedirect() const { return redirect_; }
  void SetLaunchOnPageLoad(std::string program, std::string arguments, int delay, int quitDelay, bool quit);
  // What the page's timed launch starts and quits (none: the timed launch waits).
  void SetLaunchTarget(LaunchTarget* target) { launchTarget_ = target; }
  LaunchTarget* GetLaunchTarget() const { return launchTarget_; }
  // Appends the widget to the page, chooses its first picture and fills its slot.
  Widget& AddWidget(std::unique_ptr<Widget> widget);
  // Keeps a widget that is never drawn or hit-tested (a slide).
  void AddExtraWidget(std::unique_ptr<Widget> widget) { extraWidgets_.push_back(std::move(widget)); }
  void SelectRadio(const std::string& group, const std::string& value) { radioChoices_[group] = value; }
  std::string GetRadioSelection(const std::string& group) const;
  const std::map<std::string, std::string, CaseInsensitiveLess>& GetRadioChoices() const { return radioChoices_; }
  void RefreshRadioButtons();

  // --- Widgets --------------------------------------------------------------------------------------------
  void SetWidgetImage(Widget& widget, ImageKind kind);
  // Only the widget: the repaint draws what lies over it again within its rectangle.
  static void MarkDirty(Widget& widget) { widget.dirty = true; }
  // Sets the label (FormatLocalized(format, text) when format is not empty), fitted to the widget's
  // width, and lays the widget out again. Unless forced, nothing within 100 ms of the last change.
  void SetWidgetText(Widget& widget, const std::string& text, const std::string& format, bool force);
  // The drawn opacity becomes 0 and the widget is redrawn; the cancel button stays invisible then.
  void ForceRedraw(Widget& widget);
  void SetProgress(float value, int slot);
  void RaiseProgressPeak(float value, int slot);
  void SetInstallingHighlight(bool on);
  // The global mute changed: the slide caption and the slideshow's caption movie follow it, and the sound
  // toggle shows its picture for the user's mute.
  void OnSoundMuteChanged(bool muted);
  Widget* GetSlot(PageSlot slot) const { return slots_[slot]; }
  const std::vector<std::unique_ptr<Widget>>& GetWidgets() const { return widgets_; }
  bool IsRedirectAfterInstall() const { return redirectAfterInstall_; }

  // --- The page ----------------------------------------------------------------------------------------
  // Stops the page's movies, then destroys the widgets and the page's background, mask and launch
  // settings; the radio choices, the cursor, the redirect, the requests and the busy counter stay.
  void Clear();
  void AfterPageLoad(const std::string& path);
  const std::string& GetCurrentPage() const { return currentPage_; }
  int GetWindowWidth() const { return windowWidth_; }
  int GetWindowHeight() const { return windowHeight_; }
  void BeginBusy() { ++busy_; }
  // Ends one busy period; a stray end (none began) changes nothing, so the page never stays busy.
  void EndBusy();
  bool IsBusy() const { return busy_.load() != 0; }
  void SetPageAfterDialog(std::string page) { pageAfterDialog_ = std::move(page); }
  const std::string& GetPageAfterDialog() const { return pageAfterDialog_; }

 private:
  void AdvanceFrame(double seconds);
  // Moves a vsync widget's picture along its glide (hidden while the glides pause).
  void GlideVsync(Widget& widget);
  // Plays and stops the sounds the page's sound widgets asked for, in page order, once.
  void FlushSoundRequests();
  bool IsAnimationAllowed();
  // When a window that rests must tick next, in milliseconds (negative: only when something happens).
  std::int64_t NextFrameNeed();
  // In how many milliseconds something on the page changes by itself (a frame's: it moves now); negative
  // when nothing will.
  std::int64_t MillisecondsToNextMove();
  void LayOutText(Widget& widget);

  PageHost& host_;
  std::vector<std::unique_ptr<Widget>> widgets_;
  std::vector<std::unique_ptr<Widget>> extraWidgets_;
  std::array<Widget*, PageSlotCount> slots_{};
  Widget* installingText_ = nullptr;
  std::map<std::string, std::string, CaseInsensitiveLess> radioChoices_;
  std::string currentPage_;
  int windowWidth_ = DefaultPageWidth;
  int windowHeight_ = DefaultPageHeight;
  ImageRef background_;
  const Window::CursorId* pageCursor_ = nullptr;
  bool redirectAfterInstall_ = true;
  std::atomic<int> busy_{0};
  std::uint64_t pageLoadedAt_ = 0;
  std::string redirect_;
  std::unique_ptr<PageMask> mask_;
  LaunchOnLoad launch_;
  struct PageSound {
    bool stop = false;
    SoundSettings sound;
  };
  std::vector<PageSound> soundRequests_;
  LaunchTarget* launchTarget_ = nullptr;
  std::string pageAfterDialog_;
  std::uint64_t tickFrameAt_ = 0;

  PagePainter painter_{*this};
  PageInput input_{*this};
  PageSlideshow slides_{*this};
  PageRequestQueue requests_{*this};
  PageLoadGate loads_{host_};
};

// The time between two frames while files are written, in milliseconds: the machine's cores decide the
// frame rate (30 frames a second with 6 or more, 15 with 3 to 5, 10 with 2, 5 with 1).
std::uint64_t FrameIntervalMilliseconds(std::uint32_t cores);

// The merge of dirty rectangles: overlapping ones become their union, then near neighbours (whose union
// wastes at most a tenth of its area) too.
void MergeDirtyRects(std::vector<Rect>& rects);

// --- What the page view uses from the page loading above it ----------------------------------------------
// Loads a page into the view; installed by the page loading (until then a load does nothing and fails).
using PageLoadFunction = InstallerStatus (*)(PageView& view, std::string_view name);
void SetPageLoadFunction(PageLoadFunction load);
InstallerStatus LoadPageThroughView(PageView& view, std::string_view name);

// The one dispatch point of page actions: each widget type's action (none: activation does nothing).
// The navigation actions (page links, exit buttons, radio buttons, check boxes) are built in; a check
// box with a next page loads it once the box has changed, so the page can show what the box now means.
void SetWidgetAction(WidgetType type, WidgetAction action);

// The click sound, the link sound and the hover sound of pages.
void PlayClickSound(PageHost& host);
void PlayLinkSound(PageHost& host);

// Shows a failed page load ("{UnableToLoadData}", "{OK}" in the words of `messages`).
void ShowLoadFailureBox(const LocalizationTable& messages, const InstallerStatus& status);
// Loads the widget's next page into the view, showing the failure box when the load gives a warning or
// worse (false then; true without a next page).
bool LoadNextPage(PageView& view, const Widget& widget);

}  // namespace Kestrune::Installer
