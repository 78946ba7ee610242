// Loads asked for from outside the page: requests from other threads, loads while a box or a modal
// dialog shows, a page that cannot be shown, and the window's close during an install.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "Installer/Source/Engine/InstallerEngine/InstallerEngine.h"
#include "Installer/Source/Foundation/MessageLog/MessageLog.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"
#include "Source/System/Window/Test/BoundedModalLoop.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

TEST_F(PageViewTest, OnlyTheNewestRequestLoadsAndEveryWaiterIsReleased) {
  LoadStart();
  EXPECT_EQ(RequestPageLoad(View(), "B.xml", false).GetLevel(), StatusOk);
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    EXPECT_EQ(RequestPageLoad(View(), "C.xml", true).GetLevel(), StatusOk);
    released = true;
  });
  // The waiting request is queued by the other thread; frames serve it once it is there (on a loaded
  // machine the thread may start late: the bound is of time, not of frames).
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CurrentPageName() != "C.xml" && std::chrono::steady_clock::now() < until) {
    Frame();
    std::this_thread::yield();
  }
  waiter.join();
  EXPECT_TRUE(released);
  EXPECT_EQ(CurrentPageName(), "C.xml");

  PageView closing(View().Host());
  EXPECT_FALSE(closing.Requests().Process(true));
  EXPECT_FALSE(closing.Requests().Queue("B.xml", true));  // refused at once, even with wait
}

// Closing the window while an install runs asks whether to stop it; the window stays either way.
class ScriptedBox : public ErrorListDialog {
 public:
  int ShowErrorList(const InstallerStatusList& statuses, const std::string&, const char*, const char*, int) override {
    ++shown;
    if (!statuses.empty()) lastMessage = statuses[0].GetMessage();
    return answer;
  }
  void CloseErrorDialog() override {}
  int answer = 2;
  int shown = 0;
  std::string lastMessage;
};

TEST_F(PageViewTest, ClosingDuringAnInstallAsksToCancel) {
  LoadStart();
  ScriptedBox box;
  SetErrorListDialog(&box);
  InstallerEngine& engine = Own().engine;
  engine.SetInstallRunning(true);
  Own().objects.window.OnClose();
  EXPECT_EQ(box.shown, 1);
  EXPECT_EQ(box.lastMessage, "<CancelWarning>");
  EXPECT_FALSE(engine.IsCancelRequested());  // Resume
  box.answer = 1;
  Own().objects.window.OnClose();
  EXPECT_TRUE(engine.IsCancelRequested());
  EXPECT_TRUE(Own().objects.window.Exists());
  Own().objects.window.OnClose();  // a cancel already asked for is not asked again
  EXPECT_EQ(box.shown, 2);
  engine.SetInstallRunning(false);
  SetErrorListDialog(nullptr);
}

// A box that loads a page while it shows, as a page action inside a modal dialog could.
class LoadingBox : public ScriptedBox {
 public:
  explicit LoadingBox(PageView& view) : view_(view) {}
  int ShowErrorList(const InstallerStatusList& statuses, const std::string& title, const char* first,
                    const char* second, int preset) override {
    loaded = LoadPage(view_, "C.xml");
    pageDuringTheBox = Kestrune::Installer::Testing::ShownPageName(view_);
    return ScriptedBox::ShowErrorList(statuses, title, first, second, preset);
  }
  InstallerStatus loaded;
  std::string pageDuringTheBox;

 private:
  PageView& view_;
};

TEST_F(PageViewTest, ALoadWhileABoxShowsWaitsForTheBox) {
  LoadStart();
  LoadingBox box(View());
  SetErrorListDialog(&box);
  ShowResultBox(WarningStatus("look"), "Title", "OK", nullptr, 1);
  SetErrorListDialog(nullptr);
  EXPECT_EQ(box.loaded.GetLevel(), StatusOk);
  EXPECT_EQ(box.pageDuringTheBox, "Start.xml");
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
}

// Nobody waits for the status of a requested or deferred load: a page that cannot be shown is told in the
// load-failure box, as a click's would be, and the page shown stays.
TEST_F(PageViewTest, ARequestedOrDeferredPageThatCannotBeShownIsTold) {
  LoadStart();
  ScriptedBox box;
  SetErrorListDialog(&box);
  EXPECT_EQ(RequestPageLoad(View(), "Missing.xml", false).GetLevel(), StatusOk);
  Frame();
  EXPECT_EQ(box.shown, 1);
  EXPECT_NE(box.lastMessage, "");
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  View().Loads().BeginParse();
  EXPECT_EQ(LoadPage(View(), "Missing.xml").GetLevel(), StatusOk);  // deferred until the parse ends
  View().Loads().EndParse();
  Frame();
  EXPECT_EQ(box.shown, 2);
  EXPECT_EQ(CurrentPageName(), "Start.xml");
  SetErrorListDialog(nullptr);
}

// A load asked for inside a dialog's modal loop (from another thread's request, or an action of the dialog)
// waits until the dialog has its answer.
TEST_F(PageViewTest, ALoadWhileAModalDialogRunsWaitsForTheDialog) {
  LoadStart();
  Kestrune::Window::WindowBackend& backend = Own().host.Backend();
  InstallerStatus loaded(StatusError, "not asked");
  std::string pageDuringTheDialog;
  backend.Post([&] {
    loaded = LoadPage(View(), "C.xml");
    pageDuringTheDialog = CurrentPageName();
    backend.EndModalDialog();
  });
  Kestrune::Window::Testing::RunBoundedModalLoop(backend, "the dialog to be ended", [] { return false; });
  EXPECT_EQ(loaded.GetLevel(), StatusOk);
  EXPECT_EQ(pageDuringTheDialog, "Start.xml");
  Frame();
  EXPECT_EQ(CurrentPageName(), "C.xml");
}

}  // namespace
