// The page on screen: its widgets in page order, its background, mask and cursor, the slots through
// which the progress display and the flows reach particular widgets, the radio-group choices and the
// page-request queue. The main window drives it: its frame timer calls Tick, then, when
// CollectDirtyRects found something, draws the part those rectangles cover with Draw (clipped to it,
// so what lies over a changed widget is drawn again there), and its input goes to the pointer and key
// operations. Drawing is driven by change: a tick that changed nothing paints nothing, and neither a
// tick nor a draw allocates memory.
//
// Thread safety: UI thread only, except QueuePageRequest (any thread) and SetShowWaitCursor (a flag
// the install thread writes).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Installer/Source/Pages/Slideshow/Slideshow.h"
#include "Installer/Source/Pages/Widgets/Widget.h"

namespace Kestrune::Installer {

// The window's size for a page without a background.
inline constexpr int DefaultPageWidth = 640;
inline constexpr int DefaultPageHeight = 480;

// The widgets the page view keeps a reference to, by role.
enum PageSlot : std::size_t {
  SlotProgressBar, SlotReplacementProgressBar, SlotProgressText, SlotReplacementProgressText, SlotPercentText,
  SlotReplacementPercentText, SlotItemCountText, SlotCancelButton, SlotCloseButton, SlotSlideshow, SlotSlideCaption,
  SlotPressed, SlotSoundToggle, PageSlotCount,
};

// What activating a widget does; false when the action replaced the page or handed it to a dialog (the
// caller then leaves the widget alone).
using WidgetAction = bool (*)(Widget& widget);

// Radio groups are named without case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

class PageView {
 public:
  PageView();
  // Releases every waiter of the page-request queue and closes it, then clears the page.
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // --- The frame loop -----------------------------------------------------------------------------------
  // One frame tick: the page's sound widgets act, a pending redirect or page request is loaded (except
  // while a page is parsed or a dialog is open), animations and fades advance. True when something is dirty and must be drawn.
  bool Tick();
  // The rectangles changed since the last draw, merged; valid until the next call.
  const std::vector<Rect>& CollectDirtyRects();
  void ClearDirtyFlags();
  // Redraws `area` into the target (the main window's back buffer).
  void Draw(Window::Surface& target, const Rect& area);
  // Seconds since the page was loaded, on the window clock.
  double SecondsSincePageLoad() const;
  // The opacity the widget draws with at `seconds` after the page load.
  std::uint8_t GetFadeAlpha(const Widget& widget, double seconds) const;

  // --- Pointer and keys -----------------------------------------------------------------------------------
  // Pointer moves (inside: the pointer is in the window).
  void UpdatePointer(Point point, bool inside);
  void OnButtonDown(Point point);
  void OnButtonUp(Point point);
  // The pointer left the window: no widget is under it, and none is pressed.
  void OnPointerLeave();
  // A key typed (one the focused text field did not take): Esc (27) finds the escape widget, a
  // character the widget of that hotkey.
  void OnKey(std::uint32_t key);
  // The text fields' share of the input, before anything else sees it: a press in a field gives it the
  // focus and places its caret (a second click selects a word, a third all; Shift extends), a drag
  // from there selects, and the editing keys, typed text and an input method's composition go to the
  // focused field, as do the letters it types (which come as text). True when a field took the event,
  // so nothing else acts on it.
  bool OnTextEntryInput(const Window::InputEvent& event);
  // The keys of the keyboard focus: Tab (with Shift: backwards) moves it to the page's next button or
  // text field, in page order and around; Enter and Space press the focused button. False, doing
  // nothing, for other keys, and for Enter and Space while no button has the focus.
  bool OnFocusKey(std::uint32_t key, bool backwards);
  // The button Tab gave the focus (none: no button has it); a ring inside it shows it.
  Widget* GetKeyFocus() const { return keyFocus_; }
  Widget* GetFocusedTextEntry() const { return focusedEntry_; }
  // Copies the text of every text field into its bound symbol (Symbols).
  void ReadTextEntries();
  Widget* WidgetAt(Point point) const;
  Widget* FindWidgetByKey(std::uint32_t key) const;
  // Performs the widget's action (nothing while the page is busy); see WidgetAction.
  bool ActivateWidget(Widget& widget);
  void UpdateWidgetStates(Widget* underPointer, bool fromKey);
  void UpdateCursor(const Widget* widget, bool inside);
  bool IsPressed(const Widget* widget) const { return widget != nullptr && widget == slots_[SlotPressed]; }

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
  void SetPageCursor(const Window::CursorId* cursor);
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
  void MarkDirty(Widget& widget);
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
  // A slide button's step: false, doing nothing, without a slideshow or while the button is disabled.
  bool StepSlideshow(SlideButton button);
  // Disabled slide buttons (at the end of a slideshow that does not wrap) are not drawn.
  bool IsSlideButtonEnabled(SlideButton button) const;
  // Stops the caption movie the slideshow shows with its current slide (nothing without one).
  void StopSlideCaption();

  // --- The page ----------------------------------------------------------------------------------------
  // Stops the page's movies, then destroys the widgets and the page's background, mask and launch
  // settings; the radio choices, the cursor, the redirect, the requests and the busy counter stay.
  void Clear();
  void AfterPageLoad(const std::string& path);
  const std::string& GetCurrentPage() const { return currentPage_; }
  int GetWindowWidth() const { return windowWidth_; }
  int GetWindowHeight() const { return windowHeight_; }
  void MarkWholePageDirty() { wholePageDirty_ = true; }
  void BeginBusy() { ++busy_; }
  // Ends one busy period; a stray end (none began) changes nothing, so the page never stays busy.
  void EndBusy();
  bool IsBusy() const { return busy_.load() != 0; }
  void SetShowWaitCursor(bool on) { showWaitCursor_.store(on); }
  void SetPageAfterDialog(std::string page) { pageAfterDialog_ = std::move(page); }
  const std::string& GetPageAfterDialog() const { return pageAfterDialog_; }

  // --- Loads during a parse or a dialog --------------------------------------------------------------------
  // While a page is being parsed (nested for overlays), a dialog shows a box or a modal dialog waits for its
  // answer, page loads and the install start wait: a load would clear the page being built, or the page
  // under the dialog.
  void BeginParse() { ++parseDepth_; }
  void EndParse() { --parseDepth_; }
  bool IsParsing() const { return parseDepth_ != 0; }
  bool LoadsMustWait() const;
  void DeferUntilParsed(std::function<void()> work) { deferred_.push_back(std::move(work)); }
  std::vector<std::function<void()>> TakeDeferred() { return std::exchange(deferred_, {}); }
  // Runs what waited, in order (and what that asks for in turn), unless loads must still wait.
  void RunDeferred();

  // --- Page requests --------------------------------------------------------------------------------------
  // Queues the page for the UI thread's next tick; with `wait`, returns once it was served. False, at
  // once, when the queue is closed.
  bool QueuePageRequest(const std::string& name, bool wait);
  // Takes the queued requests out under the lock, loads the newest outside it (unless `force`) and
  // releases every waiter; with `force` the queue closes. True when there was a request.
  bool ProcessPageRequests(bool force);

 private:
  struct PageRequest;
  void AdvanceFrame(double seconds);
  // Moves a vsync widget's picture along its glide (hidden while the glides pause).
  void GlideVsync(Widget& widget);
  // Plays and stops the sounds the page's sound widgets asked for, in page order, once.
  void FlushSoundRequests();
  // Builds the slideshow of the page's slideshow widget (none without one).
  void BuildSlideshow();
  // Paces the slideshow at `seconds`; a finished install's last slide asks for the install-complete page.
  void AdvanceSlideshow(double seconds);
  // The slideshow widget shows the slideshow's current slide, and the caption widget its caption.
  void ShowCurrentSlide();
  // The caption widget shows the current slide's caption, in the caption's size, or nothing when the slide
  // has none; where the old caption was is drawn again.
  void ShowSlideCaption();
  bool IsAnimationAllowed();
  bool IsFrameDue(std::uint64_t& lastFrame) const;
  void DrawWidget(Window::Surface& target, Widget& widget);
  void DrawTextEntry(Window::Surface& target, const Widget& widget);
  // Where a field's text goes, and the pixels along it of the pointer at `x`.
  static Rect TextEntryArea(const Widget& widget);
  int TextEntryX(const Widget& widget, int x) const;
  void DrawFocusRing(Window::Surface& target, const Widget& widget) const;
  // What Tab may give the focus: a text field, or a button that can be used now.
  bool IsFocusable(const Widget& widget) const;
  void MoveKeyFocus(bool backwards);
  // The text field whose place holds the point, or none.
  Widget* TextEntryAt(Point point) const;
  void LayOutText(Widget& widget);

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
  std::atomic<bool> showWaitCursor_{false};
  bool waitCursorShown_ = false;  // what the pointer was last given
  bool wholePageDirty_ = false;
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
  std::vector<std::unique_ptr<SlidePicture>> slidePictures_;
  std::unique_ptr<class Slideshow> slideshow_;
  bool slideshowDrawn_ = true;
  std::string pageAfterDialog_;
  Widget* focusedEntry_ = nullptr;
  TextEntryPointer entryPointer_;  // a press in the focused field, while the left button is held
  Widget* keyFocus_ = nullptr;
  Point pointer_;
  bool pointerInside_ = false;
  std::uint64_t tickFrameAt_ = 0;
  std::uint64_t drawFrameAt_ = 0;
  std::vector<Rect> dirtyRects_;

  int parseDepth_ = 0;
  std::vector<std::function<void()>> deferred_;

  std::mutex queueLock_;
  std::vector<std::shared_ptr<PageRequest>> requests_;  // guarded by queueLock_
  bool closed_ = false;                                 // guarded by queueLock_
};

PageView& GetPageView();

// The time between two frames while files are written, in milliseconds: the machine's cores decide the
// frame rate (30 frames a second with 6 or more, 15 with 3 to 5, 10 with 2, 5 with 1).
std::uint64_t FrameIntervalMilliseconds(std::uint32_t cores);

// The merge of dirty rectangles: overlapping ones become their union, then near neighbours (whose union
// wastes at most a tenth of its area) too.
void MergeDirtyRects(std::vector<Rect>& rects);

// --- What the page view uses from the page loading above it ----------------------------------------------
// Loads a page; installed by the page loading (until then a load does nothing and fails).
using PageLoadFunction = InstallerStatus (*)(std::string_view name);
void SetPageLoadFunction(PageLoadFunction load);
InstallerStatus LoadPageThroughView(std::string_view name);

// The one dispatch point of page actions: each widget type's action (none: activation does nothing).
// The navigation actions (page links, exit buttons, radio buttons, check boxes) are built in; a check
// box with a next page loads it once the box has changed, so the page can show what the box now means.
void SetWidgetAction(WidgetType type, WidgetAction action);

// The click sound, the link sound and the hover sound of pages.
void PlayClickSound();
void PlayLinkSound();

// Shows a failed page load ("{UnableToLoadData}", "{OK}").
void ShowLoadFailureBox(const InstallerStatus& status);
// Loads the widget's next page, showing the failure box when the load gives a warning or worse (false
// then; true without a next page).
bool LoadNextPage(const Widget& widget);

}  // namespace Kestrune::Installer
