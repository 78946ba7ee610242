// The main window's input as the page front end hands it on: the system menu that the page's mask
// places (its icon, its title bar, Alt+Space); and the launch button a completed install leaves.
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/PageView.h"

using namespace Kestrune::Installer;

namespace {

const auto* const pageEnvironments = Kestrune::Installer::Testing::AddPageTestEnvironments();

using Requests = std::vector<std::pair<int, int>>;

class PageFrontEndTest : public Kestrune::Installer::Testing::PageSandbox {
 protected:
  PageFrontEndTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    WriteSolidPicture("Mask.png", 320, 200, 0xFF000000);
    // Regions are top, left, bottom, right: the icon is the corner, the title bar the strip beside it.
    WritePage("Masked.xml",
              "<page backdrop=\"Back.png\"><mask image=\"Mask.png\" hitvalue=\"ffff00ff\" sysmenu_position=\"8,40\" "
              "icon_region=\"0,0,30,30\" titlebar_region=\"0,31,30,319\"/></page>");
    WritePage("Plain.xml", "<page backdrop=\"Back.png\"/>");
  }
  // The requests for the menu that the input made.
  Requests MenuRequestsOf(const std::string& page, const std::function<void()>& input) {
    EXPECT_LT(LoadPage(View(), page).GetLevel(), StatusError) << page;
    const std::size_t before = Backend().GetWindowMenuRequests().size();
    input();
    const Requests all = Backend().GetWindowMenuRequests();
    return Requests(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  void AltSpace() const {
    Kestrune::Window::InputEvent event;
    event.kind = Kestrune::Window::InputEvent::Kind::KeyDown;
    event.key = Kestrune::Window::KeySpace;
    event.modifiers = Kestrune::Window::ModifierAlt;
    Send(event);
  }
  void RightClick(int x, int y) const {
    Send(Kestrune::Window::InputEvent::Kind::ButtonDown, x, y, Kestrune::Window::ButtonRight);
    Send(Kestrune::Window::InputEvent::Kind::ButtonUp, x, y, Kestrune::Window::ButtonRight);
  }
};

TEST_F(PageFrontEndTest, TheMaskPlacesTheSystemMenu) {
  struct Case {
    const char* what;
    const char* page;
    std::function<void()> input;
    Requests requests;
  };
  const std::vector<Case> cases = {
      {"a click on the icon: below it", "Masked.xml", [this] { Click(10, 10); }, {{8, 40}}},
      {"Alt+Space: below the icon", "Masked.xml", [this] { AltSpace(); }, {{8, 40}}},
      {"a right click on the title bar: under the pointer", "Masked.xml", [this] { RightClick(200, 12); }, {{200, 12}}},
      {"a right click below the title bar", "Masked.xml", [this] { RightClick(200, 100); }, {}},
      {"a click beside the icon", "Masked.xml", [this] { Click(200, 12); }, {}},
      {"Space alone", "Masked.xml", [this] { Key(Kestrune::Window::KeySpace); }, {}},
      {"Alt+Space on a page without a mask", "Plain.xml", [this] { AltSpace(); }, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(MenuRequestsOf(c.page, c.input), c.requests) << c.what;
}

// The install's page with its cancel button, which becomes the launch button once the game is installed.
class LaunchButtonTest : public Kestrune::Installer::Testing::PageSandbox {
 protected:
  LaunchButtonTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    for (const char* name : {"Cancel.png", "CancelOver.png", "Launch.png", "LaunchOver.png"}) {
      WriteSolidPicture(name, 60, 20, 0xFF2050A0);
    }
    WritePage("Installing.xml",
              "<page backdrop=\"Back.png\"><cancel_install label=\"Cancel\" position=\"200,150\" "
              "image=\"Cancel.png\" image_over=\"CancelOver.png\" image2=\"Launch.png\" "
              "image_over2=\"LaunchOver.png\" redirectAfterInstall=\"0\"/></page>");
    WritePage("Plain.xml", "<page backdrop=\"Back.png\"/>");
  }
  Widget& Cancel() const { return *View().GetSlot(SlotCancelButton); }
};

TEST_F(LaunchButtonTest, TheCancelButtonShowsItsLaunchPictureAtOnce) {
  for (const bool pointerOnCancel : {false, true}) {
    SCOPED_TRACE(pointerOnCancel ? "the pointer on the button" : "the pointer elsewhere");
    ShowAfresh();
    ASSERT_LT(LoadPage(View(), "Installing.xml").GetLevel(), StatusError);
    View().EndBusy();
    Move(pointerOnCancel ? 210 : 10, pointerOnCancel ? 155 : 10);
    ASSERT_EQ(Cancel().currentImage, Cancel().GetImage(pointerOnCancel ? ImageOver : ImageNormal));
    ASSERT_TRUE(FrontEnd().StaysOnPageAfterInstall());
    Own().conditions.SetForRound("InstallComplete", true);
    FrontEnd().ShowLaunchButton();
    // Pointed at or not, with no move of the pointer.
    EXPECT_EQ(Cancel().currentImage, Cancel().GetImage(ImageOver2));
    EXPECT_EQ(CurrentPageName(), "Installing.xml");
  }
  // A page without a cancel button stays as it is.
  ShowAfresh();
  ASSERT_LT(LoadPage(View(), "Plain.xml").GetLevel(), StatusError);
  FrontEnd().ShowLaunchButton();
  EXPECT_EQ(CurrentPageName(), "Plain.xml");
}

}  // namespace
