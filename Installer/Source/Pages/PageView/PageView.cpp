/*
 * Runs an installer page: holds its widgets, moves them frame by frame, answers activation and
 * gives way to the next page. AddWidget and the setters fill the page, AfterPageLoad starts its
 * clock and slideshow, and Tick then does either one kind of page change or a step of animation,
 * marking changed widgets dirty and telling the window when it must tick again. Activation goes
 * through a table indexed by widget type, whose actions return false once the page may have been
 * replaced. Slots and the slideshow point into the widgets, so Clear has to drop them together.
 */
#include "Installer/Source/Pages/PageView/PageView.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Engine/FileList/InstallFolder/InstallPathCheck.h"
#include "Installer/Source/Flow/InstallFlow/FileListLoad.h"
#include "Installer/Source/Flow/InstallFlow/FlowSeams.h"
#include "Installer/Source/Flow/Startup/Startup.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Foundation/Text/Fields.h"
#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Window/MainWindow/InstallerWindow.h"
#include "Installer/Source/Window/Sound/Sound.h"
#include "Source/System/Process/Process.h"

namespace Kestrune::Installer {

namespace {

// Null until SetPageLoadFunction is called; until then LoadPageThroughView answers with an error
// status instead of loading.
PageLoadFunction pageLoad = nullptr;
// The glides of every vsync widget pause together, across pages too: until this time on the clock.
std::uint64_t vsyncPauseUntil = 0;

bool PageLinkAction(PageHost& host, Widget& widget);
bool ExitAction(PageHost& host, Widget&) {
  PlayClickSound(host);
  QuitInstaller();
  return true;
}
// The choice is also a condition from now on, in place of the group's earlier one, as a check box's is:
// the file list is read with the choices before Install is pressed (on the folder page), and is read
// again when one changes after that.
bool RadioAction(PageHost& host, Widget& widget) {
  // The data reads as group/value. With "Size/Full" the group is "Size", and "Full" is both the
  // value and the name of the condition.
  const std::string group = GetDelimitedField(widget.data, '/', 0);
  const std::string value = GetDelimitedField(widget.data, '/', 1);
  Conditions& conditions = host.PageConditions();
  // The earlier choice must be read before SelectRadio overwrites it. Going from "Small" to "Full"
  // clears Small, sets OptionsChanged and sets Full; pressing "Full" again leaves OptionsChanged
  // as it was.
  const std::string earlier = host.Page().GetRadioSelection(group);
  if (!earlier.empty() && earlier != value) conditions.Set(earlier, false);
  if (earlier != value) conditions.Set("OptionsChanged", true);
  conditions.Set(value, true);
  host.Page().SelectRadio(group, value);
  PlayClickSound(host);
  // The refresh compares each button with the stored choice, so it has to follow SelectRadio.
  host.Page().RefreshRadioButtons();
  return true;
}
bool CheckBoxAction(PageHost& host, Widget& widget) {
  const std::string option = GetDelimitedField(widget.data, '/', 1);
  PlayClickSound(host);
  Conditions& conditions = host.PageConditions();
  widget.selected = !widget.selected;
  widget.currentImage = widget.selected ? widget.GetImage(ImageSelectedSlot) : widget.GetImage(ImageNormal);
  // The conditions are set before LoadNextPage below, since the page built there reads them. Each
  // press flips the box, so OptionsChanged needs no comparison here.
  conditions.Set(option, widget.selected);
  conditions.MarkChanged(option);
  conditions.Set("OptionsChanged", true);
  PageView::MarkDirty(widget);
  // A page decides what it shows from the conditions when it is built: a box whose page has lines
  // that follow it names that page as its next page, which is built again with the new choice.
  if (widget.nextPage.empty()) return true;
  // The load may destroy this widget, so nothing touches it afterwards, and the result is false
  // whether or not the load succeeded.
  LoadNextPage(host.Page(), widget);
  return false;
}

// The widget type is the index, so PathLabel must stay the highest type. Types without an entry
// stay null, which ActivateWidget takes as nothing to do. The table is built on first use, so
// SetWidgetAction may be called at any time, and it can also replace one of the entries set here.
std::array<WidgetAction, PathLabel + 1>& Actions() {
  static std::array<WidgetAction, PathLabel + 1> actions = [] {
    std::array<WidgetAction, PathLabel + 1> table{};
    table[PageLink] = &PageLinkAction;
    table[ExitButton] = &ExitAction;
    table[RadioButton] = &RadioAction;
    table[CheckBox] = &CheckBoxAction;
    return table;
  }();
  return actions;
}

// A page link whose page cannot be shown falls back to the first page after the checks, or, during an
// install, stops the install.
bool PageLinkAction(PageHost& host, Widget& widget) {
  if (widget.data.empty()) return true;
  InstallerStatus status;
  // The file is looked up first, so that a missing page is reported without starting a load. Only
  // a level of StatusError or above counts as failure here, while LoadNextPage already shows a box
  // from StatusWarning on.
  FindInstallerDataFile(widget.data, status, true);
  if (status.GetLevel() < StatusError) status = LoadPageThroughView(host.Page(), widget.data);
  if (status.GetLevel() < StatusError) {
    PlayClickSound(host);
    return false;
  }
  ShowLoadFailureBox(host.Localization(), status);
  if (host.Engine().IsInstallRunning()) {
    host.Engine().RequestCancel();
  } else {
    IgnoreStatus(LoadPageThroughView(host.Page(), "InstallerPage.xml"),
                 "the failure that led here was shown; the first page is the last resort");
  }
  return false;
}

}  // namespace

// Names that differ only in case are equivalent: neither of "Page.xml" and "PAGE.XML" is less than
// the other, so an ordered map with this comparison keeps one entry for both. The casts are needed
// because std::tolower is undefined for negative char values.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

void SetPageLoadFunction(PageLoadFunction load) { pageLoad = load; }
InstallerStatus LoadPageThroughView(PageView& view, std::string_view name) {
  if (pageLoad == nullptr) return ErrorStatus("No page can be loaded here.");
  return pageLoad(view, name);
}
void SetWidgetAction(WidgetType type, WidgetAction action) { Actions()[type] = action; }

void PlayClickSound(PageHost& host) {
  IgnoreStatus(host.Sounds().Play("Audio\\PageLink.wav", 40), "a sound that cannot play leaves the page silent");
}
void PlayLinkSound(PageHost& host) {
  IgnoreStatus(host.Sounds().Play("Audio\\ExternalLink.wav", 40), "a sound that cannot play leaves the page silent");
}

void ShowLoadFailureBox(const LocalizationTable& messages, const InstallerStatus& status) {
  ShowResultBox(status, FormatLocalized(messages, "{UnableToLoadData}"), FormatLocalized(messages, "{OK}").c_str(),
                nullptr, 1);
}

// True means that the page was loaded or that the widget names none. After the load only the view
// is used, as the widget may have gone with its page.
bool LoadNextPage(PageView& view, const Widget& widget) {
  if (widget.nextPage.empty()) return true;
  const InstallerStatus status = LoadPageThroughView(view, widget.nextPage);
  if (status.GetLevel() < StatusWarning) return true;
  ShowLoadFailureBox(view.Host().Localization(), status);
  return false;
}

PageView::PageView(PageHost& host) : host_(host) {
  // A request that arrives while the page stands still asks for a frame, and the tick of that
  // frame processes it.
  requests_.SetWake([this] { host_.MainWindow().RequestFrame(); });
}

PageView::~PageView() {
  // Waiting requests are dealt with while the widgets still exist.
  requests_.Process(true);
  Clear();
}

// --- The frame loop -------------------------------------------------------------------------------------------

bool PageView::Tick() {
  if (!host_.MainWindow().Exists()) return false;
  input_.FollowWaitCursor();
  input_.ChooseStartFocus();
  // Sounds queued by a page that loads later in this tick are played on the next one, for which
  // NextFrameNeed returns 0.
  FlushSoundRequests();
  // Deferred loads come first, then a redirect, then requests, with one of the three at most in a
  // tick. Animation runs only when none of them did anything, which includes the time in which
  // loads must wait.
  const bool loadsWait = loads_.LoadsMustWait();
  if (!loadsWait && loads_.HasDeferred()) {
    loads_.RunDeferred();
  } else if (!loadsWait && !redirect_.empty()) {
    // The name is taken out and the member emptied before the load, so that a redirect set during
    // the load is kept for the next tick instead of being wiped.
    const std::string page = std::move(redirect_);
    redirect_.clear();
    // The page reached so is told about like one reached by a click.
    const InstallerStatus status = LoadPageThroughView(*this, page);
    if (status.GetLevel() >= StatusWarning) ShowLoadFailureBox(host_.Localization(), status);
  } else if (!loadsWait && requests_.Process(false)) {
    // The new page draws on this tick.
  } else {
    if (IsAnimationAllowed()) AdvanceFrame(SecondsSincePageLoad());
    // The timed launch keeps its time also while the page stands still (an install in the progress
    // dialog). Last: starting the program may show a box whose message loop ticks, or quit, or change
    // the page.
    if (launchTarget_ != nullptr) launch_.Tick(SecondsSincePageLoad(), *launchTarget_);
  }
  // The window is checked again, because a load or a launch above may have closed it.
  if (host_.MainWindow().Exists()) host_.MainWindow().SetNextFrameNeed(NextFrameNeed());
  return painter_.IsDirty();
}

std::int64_t PageView::NextFrameNeed() {
  // What the next tick does at once: a page to load, sounds to play. While a dialog holds page loads
  // back, its end is looked for frame by frame.
  if (loads_.HasDeferred() || !redirect_.empty() || requests_.HasWaiting()) {
    return loads_.LoadsMustWait() ? FrameTimerMilliseconds : 0;
  }
  if (!soundRequests_.empty()) return 0;
  // -1 means that no timed tick is needed. Negative offers are ignored and the smallest other one
  // wins: 800, 250 and -1 give 250.
  std::int64_t need = -1;
  const auto sooner = [&need](std::int64_t milliseconds) {
    if (milliseconds >= 0 && (need < 0 || milliseconds < need)) need = milliseconds;
  };
  if (launchTarget_ != nullptr) {
    const double seconds = launch_.SecondsToNextStep(SecondsSincePageLoad());
    // Rounding up keeps the tick from coming just before the step is due: 0.0123 seconds becomes
    // 13 milliseconds, not 12.
    if (seconds >= 0) sooner(static_cast<std::int64_t>(std::ceil(seconds * 1000.0)));
  }
  // The programs a page started are watched while they run.
  if (Process::IsWatchingLaunchedPrograms()) sooner(Process::LaunchWatchIntervalMilliseconds);
  // A page that is seen ticks every frame while anything on it moves; a still one waits for what comes.
  if (!host_.MainWindow().IsResting()) sooner(MillisecondsToNextMove());
  return need;
}

std::int64_t PageView::MillisecondsToNextMove() {
  const std::int64_t everyFrame = FrameTimerMilliseconds;
  // What changed just now may go on changing; an install moves its progress, its cursor and its pacing.
  if (painter_.IsDirty() || host_.Engine().IsInstallRunning() || slides_.Exists()) return everyFrame;
  if (!IsAnimationAllowed()) return -1;
  const double seconds = SecondsSincePageLoad();
  std::int64_t next = -1;
  for (const auto& owned : widgets_) {
    const Widget& widget = *owned;
    // An animation or a movie runs until it is finished.
    if (widget.currentImage != nullptr && !widget.currentImage->IsFinished()) return everyFrame;
    // A fade asks for frames through its delay as well as its duration. With a delay of 1 and a
    // duration of 2 that is until second 3, or without end when it loops.
    const double cycle = widget.fade.delay + widget.fade.duration;
    const bool fading = std::isfinite(cycle) && cycle > 0 && (widget.fadeLoop || seconds < cycle);
    // The cancel button is left out because GetFadeAlpha never fades it.
    if (fading && &widget != slots_[SlotCancelButton]) return everyFrame;
    if (widget.type == Vsync && widget.currentImage != nullptr && host_.Backend().GetProcessorCount() > 1) {
      const std::uint64_t now = host_.Backend().GetMilliseconds();
      // A paused glide goes on when its pause ends.
      if (now >= vsyncPauseUntil) return everyFrame;
      // The times are unsigned; the check above makes sure that this difference cannot wrap.
      const auto wait = static_cast<std::int64_t>(vsyncPauseUntil - now);
      if (next < 0 || wait < next) next = wait;
    }
  }
  return next;
}

void PageView::FlushSoundRequests() {
  // The queue is emptied before anything is played, so a request added meanwhile waits for the
  // next flush and does not disturb this loop.
  for (const PageSound& request : std::exchange(soundRequests_, {})) {
    const SoundSettings& sound = request.sound;
    if (request.stop) {
      StopSound(sound.file);
      continue;
    }
    PlaySoundFile(sound.file,
                  {sound.playGlobal, sound.loop, sound.fadeInDelay, sound.fadeInDuration, sound.fadeOutDelay,
                   sound.fadeOutDuration, sound.startVolume, sound.volume, sound.endVolume});
  }
}

// Fades and the timed launch count from the end of AfterPageLoad. Both times must come from the
// same clock: loaded at 10000 and now 12500 gives 2.5.
double PageView::SecondsSincePageLoad() const {
  return static_cast<double>(host_.Backend().GetMilliseconds() - pageLoadedAt_) / 1000.0;
}

void PageView::AdvanceFrame(double seconds) {
  // The slideshow moves first, since it can change the current images that the loop reads.
  if (slides_.Exists()) slides_.Advance(seconds);
  const bool cancelled = host_.Engine().IsCancelRequested();
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    Image* image = widget.currentImage;
    if (image != nullptr && cancelled && widget.type == Slideshow) image->Stop();
    if (widget.type == Vsync) GlideVsync(widget);
    // A picture shown on load gives way to the normal one once it has finished. The checks form a
    // chain because one mark for each widget is enough; the fade is compared only when the picture
    // itself did not change.
    if (image != nullptr && widget.imageKind == KindOnLoad && image->IsFinished()) {
      SetWidgetImage(widget, KindImage);
      MarkDirty(widget);
    } else if (image != nullptr && image->Update()) {
      MarkDirty(widget);
    } else if (GetFadeAlpha(widget, seconds) != widget.alpha) {
      MarkDirty(widget);
    }
  }
}

void PageView::GlideVsync(Widget& widget) {
  if (widget.currentImage == nullptr) return;
  const auto [width, height] = widget.currentImage->GetSize();
  const VsyncGlide glide{widget.glide.start.x,
                         widget.glide.start.y,
                         widget.glide.end.x,
                         widget.glide.end.y,
                         widget.glide.duration,
                         widget.glide.pause,
                         widget.glide.viewport,
                         width,
                         height};
  const VsyncFrame frame = StepVsyncGlide(glide, host_.Backend().GetMilliseconds(), widget.glide.createdAt,
                                          vsyncPauseUntil, host_.Backend().GetProcessorCount());
  // DrawImage puts the clip's corner at the position; the bounds are what shows.
  const Rect shown = frame.clip.IsEmpty() ? Rect{0, 0, width, height} : frame.clip;
  // An empty clip means the whole picture. With the picture at (100, 50) and a clip from 20 to 60
  // across and 0 to 30 down, the bounds run from (120, 50) to (160, 80). A frame that is not drawn
  // has empty bounds.
  const Rect next = frame.drawn
                        ? Rect{frame.x + shown.left, frame.y + shown.top, frame.x + shown.right, frame.y + shown.bottom}
                        : Rect{};
  // The clip is compared as well, because a picture can slide behind its viewport while the
  // visible rectangle stays in place.
  if (next == widget.bounds && frame.clip == widget.clip) return;
  MarkDirty(widget);
  widget.position = {next.left, next.top};
  widget.bounds = next;
  widget.clip = frame.clip;
}

std::uint8_t PageView::GetFadeAlpha(const Widget& widget, double seconds) const {
  // Returning the button's own alpha makes the comparison in AdvanceFrame find no difference, so
  // its opacity is left to other code.
  if (&widget == slots_[SlotCancelButton]) return widget.alpha;
  // With a single processor nothing fades, and widgets are fully opaque.
  if (host_.Backend().GetProcessorCount() <= 1) return 255;
  const double delay = widget.fade.delay;
  const double length = widget.fade.duration;
  const double start = widget.fade.start;
  const double end = widget.fade.end;
  const double cycle = delay + length;
  if (cycle == 0) return 255;
  // A looping fade folds the time back into one cycle: with a cycle of 3 seconds, second 7.5
  // becomes 7.5 - 3 * 2 = 1.5.
  double d = seconds;
  // Looping needs a finite, positive cycle: anything else would make the time NaN.
  if (widget.fadeLoop && std::isfinite(cycle) && cycle > 0) d = seconds - cycle * std::trunc(seconds / cycle);
  double opacity;
  // The end is tested before the start, so a duration of zero jumps from start to end at the delay
  // and never reaches the division below.
  if (d >= cycle) {
    opacity = end;
  } else if (d <= delay || d == 0) {
    opacity = start;
  } else {
    // With a delay of 1, a duration of 2 and a fade from 0 to 1, second 1.5 gives u = 0.25 and an
    // alpha of 63, as the fraction is cut off.
    const double u = (d - delay) / length;
    opacity = start * (1 - u) + end * u;
  }
  // This must come before the clamp, which lets NaN through, and converting NaN to an integer is
  // undefined.
  if (std::isnan(opacity)) opacity = 1;
  opacity = std::clamp(opacity, 0.0, 1.0);
  return static_cast<std::uint8_t>(opacity * 255);
}

bool PageView::IsAnimationAllowed() {
  InstallerEngine& engine = host_.Engine();
  // While the engine executes, IsFrameDue limits how often the page moves. During an install the
  // page moves only if the product data asks for the progress bar in the main window.
  if (engine.IsExecuting() && !IsFrameDue(host_.Backend(), tickFrameAt_)) return false;
  return !engine.IsInstallRunning() || host_.ProductData().Has("ProgressBarInMainWindow");
}

// --- Activation ------------------------------------------------------------------------------------------

void PageView::ReadTextEntries() {
  for (const auto& widget : widgets_) {
    if (widget->type == TextEntry && !widget->textField.boundSymbol.empty()) {
      host_.Symbols().Set(widget->textField.boundSymbol, widget->textField.entry->GetText());
    }
  }
}

bool PageView::ActivateWidget(Widget& widget) {
  // An activation while the page is busy is dropped and reported as true, because the page stays.
  if (IsBusy()) return true;
  // The typed texts go into their symbols before the action runs, since the action can load
  // another page and destroy the entries.
  ReadTextEntries();
  const WidgetAction action = Actions()[widget.type];
  // After false the widget may no longer exist and must not be used.
  return action == nullptr || action(host_, widget);
}

namespace {
// The right and bottom edges belong to the region, unlike in the widgets' bounds, where right is
// left plus width. A region from 0 to 31 contains 31.
bool Inside(const Rect& inclusive, Point point) {
  return point.x >= inclusive.left && point.x <= inclusive.right && point.y >= inclusive.top &&
         point.y <= inclusive.bottom;
}
}  // namespace

bool PageView::IsInIconRegion(Point point) const { return mask_ != nullptr && Inside(mask_->iconRegion, point); }
bool PageView::IsInTitlebarRegion(Point point) const { return mask_ != nullptr && Inside(mask_->titleRegion, point); }

// --- What the parser builds -------------------------------------------------------------------------------

void PageView::SetBackground(Image* image) {
  // The picture already held is not released and taken again, and the window keeps its size.
  if (image == background_.Get()) return;
  background_.Release();
  background_.Set(image);
  // The window takes the size of its background; a null picture gives the default page size.
  const auto [width, height] =
      image != nullptr ? image->GetSize() : std::pair<int, int>{DefaultPageWidth, DefaultPageHeight};
  windowWidth_ = width;
  windowHeight_ = height;
  host_.MainWindow().SetClientSize(width, height);
  painter_.MarkWholePageDirty();
}

void PageView::SetPageCursor(const Window::CursorId* cursor) {
  // Null keeps the cursor set before.
  if (cursor == nullptr) return;
  pageCursor_ = cursor;
  painter_.MarkWholePageDirty();
}

void PageView::SetMask(std::unique_ptr<PageMask> mask) {
  // The mask's picture is released by hand, before the mask that points to it is destroyed. Clear
  // passes null to get the same effect.
  if (mask_ != nullptr && mask_->image != nullptr) mask_->image->Release();
  mask_ = std::move(mask);
}

void PageView::SetLaunchOnPageLoad(std::string program, std::string arguments, int delay, int quitDelay, bool quit) {
  launch_.Set(std::move(program), std::move(arguments), delay, quitDelay, quit);
}

// The view takes ownership. The widget is held by pointer, so the returned reference and the slots
// stay valid while more widgets are added, until Clear.
Widget& PageView::AddWidget(std::unique_ptr<Widget> owned) {
  Widget& widget = *owned;
  if (widget.type == TextEntry) widget.textField.entry = std::make_unique<class TextEntry>(widget.textField.isPassword);
  widgets_.push_back(std::move(owned));
  // Later choices override earlier ones: the picture shown on load, then the selected one, then
  // the disabled one.
  ImageKind kind = widget.GetImage(ImageOnLoad) != nullptr ? KindOnLoad : KindImage;
  if (widget.type == CheckBox && widget.selected) kind = KindSelected;
  // An install cannot begin into a folder that fails the install-path check, unless the page says so.
  if (widget.type == BeginInstall && widget.data.find("NoCheckDiskSpace") == std::string::npos &&
      CheckDefaultInstallPath(host_.Flow()) != InstallPathOk) {
    widget.state = StateDisabled;
    kind = KindDisabled;
  }
  SetWidgetImage(widget, kind);
  widget.currentTextColor = widget.color;
  MarkDirty(widget);
  // A second widget of the same type takes over the slot, but the first stays in the list and is
  // still animated.
  const auto fill = [&](PageSlot slot) { slots_[slot] = &widget; };
  switch (widget.type) {
    case ProgressBar: fill(SlotProgressBar); break;
    case ProgressBarReplacement: fill(SlotReplacementProgressBar); break;
    case ProgressText: fill(SlotProgressText); break;
    case ProgressTextReplacement: fill(SlotReplacementProgressText); break;
    case PercentText: fill(SlotPercentText); break;
    case PercentTextReplacement: fill(SlotReplacementPercentText); break;
    case XofnText: fill(SlotItemCountText); break;
    case CancelInstall:
      fill(SlotCancelButton);
      redirectAfterInstall_ = widget.redirectAfterInstall;
      break;
    case Slideshow: fill(SlotSlideshow); break;
    // Sounds are only queued here and start on a later tick; the flag says whether to stop the
    // file instead of playing it.
    case SoundPlay: soundRequests_.push_back({false, widget.sound}); break;
    case SoundStop: soundRequests_.push_back({true, widget.sound}); break;
    case SlideText: fill(SlotSlideCaption); break;
    case InstallingText: installingText_ = &widget; break;
    case SystemButton:
      if (widget.command == CommandClose) fill(SlotCloseButton);
      if (widget.command == CommandToggleSound) fill(SlotSoundToggle);
      break;
    default: break;
  }
  return widget;
}

// An empty string means that nothing has been chosen in the group yet.
std::string PageView::GetRadioSelection(const std::string& group) const {
  const auto found = radioChoices_.find(group);
  return found != radioChoices_.end() ? found->second : std::string();
}

void PageView::RefreshRadioButtons() {
  for (const auto& owned : widgets_) {
    Widget& widget = *owned;
    if (widget.type != RadioButton) continue;
    widget.selected =
        GetRadioSelection(GetDelimitedField(widget.data, '/', 0)) == GetDelimitedField(widget.data, '/', 1);
    Image* image = widget.selected ? widget.GetImage(ImageSelectedSlot) : widget.GetImage(ImageNormal);
    // Without a picture for its new state, the button keeps the one it has.
    if (image != nullptr) widget.currentImage = image;
    // A button that loses the selection goes back to normal, while one that was not selected keeps
    // its state, such as disabled.
    widget.state = widget.selected ? StateSelected : (widget.state == StateSelected ? StateNormal : widget.state);
    MarkDirty(widget);
  }
}

// --- Widgets ------------------------------------------------------------------------------------------------

void PageView::SetWidgetImage(Widget& widget, ImageKind kind) {
  // The kind is recorded even if the widget has no picture of that kind; the current picture then
  // stays.
  widget.imageKind = kind;
  Image* chosen = widget.ImageOfKind(kind);
  // The cancel button of a finished install has become the launch button; the sound toggle shows muting.
  const bool alternative =
      (widget.type == CancelInstall && !redirectAfterInstall_ && host_.PageConditions().Test("InstallComplete")) ||
      (widget.type == SystemButton && widget.command == CommandToggleSound && host_.Engine().IsSoundMuted());
  // This relies on the order of the kinds: up to KindDown, whatever is neither KindImage nor
  // KindOver is taken as the pressed picture.
  if (alternative && kind <= KindDown) {
    Image* replacement = widget.GetImage(kind == KindImage ? ImageNormal2 : kind == KindOver ? ImageOver2 : ImageDown2);
    if (replacement != nullptr) chosen = replacement;
  }
  Image* previous = widget.currentImage;
  if (chosen != nullptr) widget.currentImage = chosen;
  if (widget.currentImage == nullptr) return;
  const auto [width, height] = widget.currentImage->GetSize();
  int newWidth = width;
  if ((widget.type == RadioButton || widget.type == CheckBox) && previous != nullptr) {
    const int oldWidth = previous->GetSize().first;
    // The label keeps its distance from the picture. When the picture grows from 16 to 20 pixels,
    // a label at x 30 moves to 34; with the widget at 10 and a label 80 wide, the new width is 34
    // + 80 - 10 = 104.
    if (oldWidth > 0) widget.textPos.x += width - oldWidth;
    newWidth = std::max(width, widget.textPos.x + widget.textSize.first - widget.position.x);
  }
  const Rect next{widget.position.x, widget.position.y, widget.position.x + newWidth, widget.position.y + height};
  if (widget.bounds.Width() != newWidth && widget.nativeBounds.IsEmpty()) {
    // The old shift depends on the old width, so it is taken before bounds is replaced.
    const int oldShift = AlignmentShift(widget.align, widget.bounds.Width());
    const int newShift = AlignmentShift(widget.align, newWidth);
    // The old and new areas are joined so that what the earlier picture covered is redrawn too.
    widget.drawnBounds = UnionRects(widget.DrawnOrBounds(), next);
    widget.bounds = UnionRects(next, {widget.textPos.x, widget.textPos.y, widget.textPos.x + widget.textSize.first,
                                      widget.textPos.y + widget.textSize.second});
    if (!widget.bounds.IsEmpty() && oldShift != newShift && previous != nullptr) {
      // The aligned widget stays at its anchor: when the shift goes from 50 to 60, move is -10 and
      // everything goes 10 pixels to the left. A first picture does not move the widget.
      const int move = oldShift - newShift;
      widget.bounds.left += move;
      widget.bounds.right += move;
      widget.textPos.x += move;
      widget.position.x += move;
    }
  }
  // Setting a kind starts its picture from the beginning, even when the same picture was already
  // showing, so this is not for calling every frame.
  widget.currentImage->Restart();
}

void PageView::LayOutText(Widget& widget) {
  widget.textSize = MeasureText(widget.font, widget.label, widget.fontSize);
  Image* reference = widget.ReferenceImage();
  const Rect old = widget.DrawnOrBounds();
  if (reference != nullptr) {
    const auto [width, height] = reference->GetSize();
    // The text is centred on the reference picture. A 40 by 12 text on a 100 by 30 picture at (10,
    // 10) lands at (40, 19).
    widget.textPos = {widget.position.x + width / 2 - widget.textSize.first / 2,
                      widget.position.y + height / 2 - widget.textSize.second / 2};
  } else {
    widget.textPos = widget.position;
  }
  const Rect image = reference != nullptr
                         ? Rect{widget.position.x, widget.position.y, widget.position.x + reference->GetSize().first,
                                widget.position.y + reference->GetSize().second}
                         : Rect{};
  Rect text{widget.textPos.x, widget.textPos.y, widget.textPos.x + widget.textSize.first,
            widget.textPos.y + widget.textSize.second};
  widget.bounds = UnionRects(image, text);
  const int shift = AlignmentShift(widget.align, widget.bounds.Width());
  // The bounds and the text are shifted but position is not, so each new layout starts from the
  // same anchor and the shifts do not add up.
  widget.bounds.left -= shift;
  widget.bounds.right -= shift;
  widget.textPos.x -= shift;
  widget.drawnBounds = UnionRects(old, widget.bounds);
}

void PageView::SetWidgetText(Widget& widget, const std::string& text, const std::string& format, bool force) {
  const std::uint64_t now = host_.Backend().GetMilliseconds();
  // Updates within 100 milliseconds of the last one are dropped, not kept for later, so a final
  // text that must appear needs force.
  if (!force && now - widget.textUpdatedAt < 100) return;
  std::string shown = format.empty() ? text : FormatLocalized(host_.Localization(), format.c_str(), text);
  const auto [width, height] = MeasureText(widget.font, shown, widget.fontSize);
  if (width > widget.maxPixelWidth) {
    // Whatever width an empty text measures is taken off the space. Path labels are shortened by
    // their own rule, other texts at the end with "...".
    const int allowed = widget.maxPixelWidth - MeasureText(widget.font, "", widget.fontSize).first;
    const bool fitted = widget.type == PathLabel
                            ? FitPathLabel(allowed, height, widget.font, widget.fontSize, shown)
                            : FitTextEnd(allowed, height, widget.font, widget.fontSize, shown, "...");
    // A text that cannot be fitted leaves the old label and its time alone, so the next call may
    // try again at once.
    if (!fitted) return;
  }
  widget.label = std::move(shown);
  LayOutText(widget);
  widget.textUpdatedAt = now;
  MarkDirty(widget);
}

void PageView::ForceRedraw(Widget& widget) {
  widget.alpha = 0;
  MarkDirty(widget);
}

void PageView::SetProgress(float value, int slot) {
  // Slot 0 is the ordinary bar and any other number the replacement; a page without that bar
  // ignores the call.
  Widget* bar = slots_[slot == 0 ? SlotProgressBar : SlotReplacementProgressBar];
  if (bar == nullptr) return;
  bar->progress = value;
  MarkDirty(*bar);
}

void PageView::RaiseProgressPeak(float value, int slot) {
  Widget* bar = slots_[slot == 0 ? SlotProgressBar : SlotReplacementProgressBar];
  // The peak only rises: 0.4 followed by 0.3 stays at 0.4. Nothing is marked dirty for it here.
  if (bar != nullptr && value > bar->progressPeak) bar->progressPeak = value;
}

void PageView::SetInstallingHighlight(bool on) {
  if (installingText_ == nullptr) return;
  SetWidgetImage(*installingText_, on ? KindConditional : KindImage);
  MarkDirty(*installingText_);
}

void PageView::OnSoundMuteChanged(bool muted) {
  const auto follow = [muted](Image* movie) {
    if (movie != nullptr) muted ? movie->Mute() : movie->Unmute();
  };
  // The caption widget is also followed directly, which covers a page that has a caption but no
  // slideshow.
  if (const Widget* caption = slots_[SlotSlideCaption]) follow(caption->currentImage);
  slides_.FollowMute(muted);
  if (Widget* toggle = slots_[SlotSoundToggle]) {
    // SetWidgetImage reads the mute state from the engine, not from the argument, so the engine
    // must hold the new state before this is called.
    SetWidgetImage(*toggle, ImageKindOfState(toggle->state));
    MarkDirty(*toggle);
  }
}

// --- The page ----------------------------------------------------------------------------------------------

void PageView::Clear() {
  // Pictures are shared through the cache: a movie of this page must not play on under the next one.
  for (const auto& list : {&widgets_, &extraWidgets_}) {
    for (const auto& widget : *list) {
      if (widget->currentImage != nullptr) widget->currentImage->Stop();
    }
  }
  // The slideshow reaches into the widgets' pictures: it goes first.
  slides_.Clear();
  while (!widgets_.empty()) widgets_.pop_back();
  while (!extraWidgets_.empty()) extraWidgets_.pop_back();
  // These are plain pointers to the widgets just destroyed, so none may survive into the next
  // page.
  slots_.fill(nullptr);
  installingText_ = nullptr;
  input_.ForgetWidgets();
  background_.Release();
  launch_.Clear();
  SetMask(nullptr);
}

void PageView::EndBusy() {
  // The count never drops below zero, even with more ends than begins. A failed exchange reloads
  // busy, so the test for zero is made again with the value another thread left.
  int busy = busy_.load();
  while (busy > 0 && !busy_.compare_exchange_weak(busy, busy - 1)) {
  }
}

void PageView::AfterPageLoad(const std::string& path) {
  // A page without a background shows in the window's default size.
  InstallerWindow& window = host_.MainWindow();
  if (background_.Get() == nullptr &&
      (window.GetClientWidth() != DefaultPageWidth || window.GetClientHeight() != DefaultPageHeight)) {
    windowWidth_ = DefaultPageWidth;
    windowHeight_ = DefaultPageHeight;
    window.SetClientSize(windowWidth_, windowHeight_);
  }
  // The radio choices outlive Clear, so buttons of a new page show what was chosen on an earlier
  // one.
  RefreshRadioButtons();
  // The slideshow is found through its slot, so all widgets must have been added by now.
  slides_.Build();
  currentPage_ = path;
  // The clock starts after the build, so the time spent on it is not taken from the fades or the
  // launch delay.
  pageLoadedAt_ = host_.Backend().GetMilliseconds();
  painter_.MarkWholePageDirty();
  // A click made while the page was loading (the second of a double click on a link) was meant for the
  // page before: it must not land on this one.
  window.FlushMouseMessages();
}

}  // namespace Kestrune::Installer
