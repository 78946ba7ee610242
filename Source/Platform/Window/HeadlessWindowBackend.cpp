// The backend without a screen: each present lands in an off-screen frame that tests read or dump as
// PNG; input is injected; the clock may be virtual, so frame pacing is tested without waiting.
#include <atomic>
#include <map>
#include <mutex>

#include "Source/System/Time/Time.h"
#include "Source/System/Window/MessageLoop.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Window {

namespace {

// Where a headless window pretends to be: one 1920 x 1080 screen without panels.
constexpr Rect HeadlessWorkArea{0, 0, 1920, 1080};

// Stands in for a real window by keeping its state in memory: drawing calls copy surfaces into
// frames, and window calls change plain fields that the getters report back. Main-window input
// waits in pendingInput_ until a posted call delivers it to events_, while dialog input is posted
// directly. A non-null events_ is what marks the main window as existing, so CreateWindow must
// come before input can arrive. Time comes from the real clock until UseVirtualClock, after which
// it moves only through AdvanceClock.
class Headless : public LoopingBackend<HeadlessWindowBackend> {
 public:
  bool CreateWindow(const WindowOptions& options, WindowEvents* events) override {
    if (events_ != nullptr) return false;
    events_ = events;
    width_ = options.width;
    height_ = options.height;
    // Centred in the work area: an 800 x 600 window lands at 560, 240.
    x_ = (HeadlessWorkArea.Width() - width_) / 2;
    y_ = (HeadlessWorkArea.Height() - height_) / 2;
    return true;
  }
  void DestroyWindow() override {
    events_ = nullptr;
    timers_.Clear();
  }
  bool HasWindow() const override { return events_ != nullptr; }
  void SetTitle(const std::string&) override {}
  void SetClientSize(int width, int height) override {
    // Keeps the centre in place: going from 800 to 600 wide moves the left edge 100 to the right.
    x_ += (width_ - width) / 2;
    y_ += (height_ - height) / 2;
    width_ = width;
    height_ = height;
  }
  void Show(bool) override {}
  void Minimise() override {}
  void SetPosition(int x, int y) override {
    x_ = x;
    y_ = y;
  }
  void GetPosition(int* x, int* y) const override {
    *x = x_;
    *y = y_;
  }
  Rect GetWorkArea() const override { return HeadlessWorkArea; }
  bool ShowWindowMenu(int x, int y) override {
    // No menu opens; the request is recorded, with its coordinates as given, for
    // GetWindowMenuRequests.
    windowMenuRequests_.push_back({x, y});
    return true;
  }
  std::vector<std::pair<int, int>> GetWindowMenuRequests() const override { return windowMenuRequests_; }
  // Without a screen there are no windows of other programs.
  bool BringWindowOfClassToFront(const std::string&, std::uint32_t) override { return false; }

  void Present(const Surface& surface, const std::vector<Rect>& dirty) override {
    // A frame of another size is replaced whole, whatever `dirty` says, because the old pixels
    // don't fit the new size.
    if (frame_.Width() != surface.Width() || frame_.Height() != surface.Height()) {
      frame_ = surface;
    } else if (dirty.empty()) {
      frame_.CopyPixels(surface.Pixels(), 0, surface.PixelCount());
    } else {
      // Only the named areas are copied, so a change the caller failed to name stays missing from
      // the frame, and a test comparing frames can notice it.
      for (const Rect& area : dirty) frame_.Copy(surface, area, area.left, area.top);
    }
    ++presents_;
  }

  // The event stays in pendingInput_ and the posted call carries only its id, which lets
  // FlushPointerInput withdraw it before delivery. With events 0, 1 and 2 waiting and 1 flushed,
  // the call for 1 finds nothing, and 0 and 2 still arrive.
  void InjectInput(const InputEvent& event) override {
    std::uint64_t id = 0;
    {
      std::lock_guard<std::mutex> hold(inputLock_);
      id = nextInput_++;
      pendingInput_.emplace(id, event);
    }
    Post([this, id] {
      InputEvent taken;
      {
        // Held only while the event is taken out: a handler that injects or flushes input from
        // OnInput would otherwise lock the same mutex twice.
        std::lock_guard<std::mutex> hold(inputLock_);
        auto found = pendingInput_.find(id);
        if (found == pendingInput_.end()) return;
        taken = found->second;
        pendingInput_.erase(found);
      }
      // The window may have been destroyed since the event was injected.
      if (events_ != nullptr) events_->OnInput(taken);
    });
  }
  void FlushPointerInput() override {
    std::lock_guard<std::mutex> hold(inputLock_);
    std::erase_if(pendingInput_, [](const auto& pending) { return IsFlushedPointerInput(pending.second); });
  }
  // Virtual time doesn't pass by itself, so a timeout in real milliseconds has no meaning there;
  // -1 is passed instead, and AdvanceClock does the waking.
  void WaitForWork(std::int64_t milliseconds) override { calls_.Wait(virtualClock_ ? -1 : milliseconds); }

  // The picture isn't kept, only an id is handed out; 0 says that an empty picture makes no
  // cursor.
  CursorId CreateCursor(const Surface& picture, int, int) override { return picture.IsEmpty() ? 0 : nextCursor_++; }
  void SetCursor(CursorId cursor) override { cursor_ = cursor; }
  void SetClipboardText(const std::string& utf8) override { clipboard_ = utf8; }
  std::string GetClipboardText() override { return clipboard_; }
  void SetTextInputArea(const Rect&) override {}
  CursorId GetCurrentCursor() const override { return cursor_; }

  std::uint64_t GetMilliseconds() const override {
    return virtualClock_ ? virtualNow_.load() : Time::GetMilliseconds();
  }
  void UseVirtualClock(std::uint64_t start) override {
    // The start is stored before the switch, so a thread that sees the virtual clock in use never
    // reads the time from before it.
    virtualNow_ = start;
    virtualClock_ = true;
  }
  // Starting at 1000, an advance of 16 makes GetMilliseconds give 1016; the wake then lets the
  // loop look again at what is due.
  void AdvanceClock(std::uint64_t milliseconds) override {
    virtualNow_ += milliseconds;
    calls_.Wake();
  }

  DialogId CreateDialog(const DialogOptions& options, WindowEvents* events) override {
    // The loop hands out the id and dialogs_ keeps the off-screen state under it, so DestroyDialog
    // has to remove the dialog from both.
    const DialogId dialog = AddDialogToLoop(events);
    dialogs_[dialog].options = options;
    return dialog;
  }
  void DestroyDialog(DialogId dialog) override {
    RemoveDialogFromLoop(dialog);
    dialogs_.erase(dialog);
  }
  void SetDialogTitle(DialogId dialog, const std::string& title) override {
    if (OffScreenDialog* found = Find(dialog)) found->options.title = title;
  }
  void ShowDialog(DialogId dialog, bool shown) override {
    if (OffScreenDialog* found = Find(dialog)) {
      found->shown = shown;
      // Showing and hiding both end the minimised state.
      found->minimised = false;
    }
  }
  void MinimiseDialog(DialogId dialog) override {
    if (OffScreenDialog* found = Find(dialog)) found->minimised = true;
  }
  void PresentDialog(DialogId dialog, const Surface& surface) override {
    if (OffScreenDialog* found = Find(dialog)) found->frame = surface;
  }
  bool IsInFront() const override { return inFront_; }

  std::vector<DialogId> GetDialogs() const override {
    std::vector<DialogId> open;
    for (const auto& [dialog, state] : dialogs_) open.push_back(dialog);
    return open;
  }
  HitArea DialogHitTest(DialogId dialog, int x, int y) const override {
    // Only a frameless dialog is asked for its areas; for the others each point is client area.
    WindowEvents* events = GetDialogOptions(dialog).frameless ? DialogEvents(dialog) : nullptr;
    return events != nullptr ? events->HitTest(x, y) : HitArea::Client;
  }
  DialogOptions GetDialogOptions(DialogId dialog) const override {
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() ? found->second.options : DialogOptions{};
  }
  bool IsDialogShown(DialogId dialog) const override {
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() && found->second.shown;
  }
  const Surface& GetDialogFrame(DialogId dialog) const override {
    // The frame is returned by reference, so an unknown dialog needs an empty surface that
    // outlives the call.
    static const Surface none;
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() ? found->second.frame : none;
  }
  bool DumpDialogFrame(DialogId dialog, const std::string& path) const override {
    return WritePngFile(GetDialogFrame(dialog), path);
  }
  WindowEvents* GetDialogEvents(DialogId dialog) const override { return DialogEvents(dialog); }
  bool IsDialogMinimised(DialogId dialog) const override {
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() && found->second.minimised;
  }
  // The dialog's events are looked up when the call runs, not when it is posted, so one closed in
  // between isn't reached through an old pointer. This input bypasses pendingInput_, and
  // FlushPointerInput leaves it alone.
  void InjectDialogInput(DialogId dialog, const InputEvent& event) override {
    Post([this, dialog, event] {
      if (WindowEvents* events = DialogEvents(dialog)) events->OnInput(event);
    });
  }
  void SetInFront(bool inFront) override { inFront_ = inFront; }

  const Surface& GetFrame() const override { return frame_; }
  std::uint64_t GetPresentCount() const override { return presents_; }
  bool IsVisible() const override { return visible_; }
  // Unlike injected input, this reaches OnInput before the call returns, and also when the value
  // is unchanged. The field is set first, so a handler asking IsVisible gets the new state.
  void SetVisible(bool visible) override {
    visible_ = visible;
    InputEvent event;
    event.kind = InputEvent::Kind::Visibility;
    event.visible = visible;
    if (events_ != nullptr) events_->OnInput(event);
  }
  bool DumpFrame(const std::string& path) const override { return WritePngFile(frame_, path); }

 private:
  struct OffScreenDialog {
    DialogOptions options;
    bool shown = false;
    bool minimised = false;
    Surface frame;
  };
  // The pointer stays good while other dialogs come and go, as a map doesn't move its entries;
  // destroying this dialog ends it.
  OffScreenDialog* Find(DialogId dialog) {
    auto found = dialogs_.find(dialog);
    return found != dialogs_.end() ? &found->second : nullptr;
  }

  // Window state: UI thread only.
  int width_ = 0;
  int height_ = 0;
  int x_ = 0;
  int y_ = 0;
  Surface frame_;
  std::uint64_t presents_ = 0;
  bool visible_ = true;
  CursorId cursor_ = ArrowCursor;
  std::string clipboard_;
  // Starts past WaitCursor so that a created cursor never takes that id.
  CursorId nextCursor_ = WaitCursor + 1;
  std::map<DialogId, OffScreenDialog> dialogs_;
  std::vector<std::pair<int, int>> windowMenuRequests_;
  std::atomic<bool> inFront_{true};

  // Injected input not delivered yet, by the order it came in.
  std::mutex inputLock_;
  std::map<std::uint64_t, InputEvent> pendingInput_;
  // Ids are not reused after a flush, so a posted call can't pick up a later event.
  std::uint64_t nextInput_ = 0;

  std::atomic<bool> virtualClock_{false};
  std::atomic<std::uint64_t> virtualNow_{0};
};

}  // namespace

std::unique_ptr<HeadlessWindowBackend> MakeHeadlessWindowBackend() { return std::make_unique<Headless>(); }

}  // namespace Kestrune::Window
