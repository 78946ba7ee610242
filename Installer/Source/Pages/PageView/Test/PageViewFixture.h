// The fixture of the page view's tests, on the headless window with its virtual clock: a backdrop, the
// link pictures in colours of their own, three plain pages and a start page of three links. Test code
// only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/PageView.h"

namespace Kestrune::Installer::Testing {

class PageViewTest : public PageSandbox {
 protected:
  // The colours of the link's pictures: normal, under the pointer, pressed.
  static constexpr std::uint32_t Normal = 0xFF2050A0;
  static constexpr std::uint32_t Over = 0xFFE0A030;
  static constexpr std::uint32_t Down = 0xFFC03020;

  PageViewTest() {
    WriteSolidPicture("Back.png", 320, 200, 0xFF101010);
    WriteSolidPicture("Normal.png", 40, 20, Normal);
    WriteSolidPicture("Over.png", 40, 20, Over);
    WriteSolidPicture("Down.png", 40, 20, Down);
    WriteSolidPicture("Selected.png", 40, 20, 0xFF30C030);
    for (const char* page : {"B.xml", "C.xml", "E.xml"}) WritePage(page, "<page backdrop=\"Back.png\"/>");
    // Three links: A with the hotkey N, C, and the escape link E.
    WritePage("Start.xml",
              "<page backdrop=\"Back.png\">"
              "<page_link label=\"|N|ext\" hotkey=\"*\" data=\"B.xml\" position=\"10,10\" image=\"Normal.png\" "
              "image_over=\"Over.png\" image_down=\"Down.png\"/>"
              "<page_link data=\"C.xml\" position=\"100,10\" image=\"Normal.png\"/>"
              "<page_link data=\"E.xml\" escape=\"1\" position=\"200,10\" image=\"Normal.png\"/>"
              "</page>");
  }
  void LoadStart() {
    ASSERT_LT(LoadPage(View(), "Start.xml").GetLevel(), StatusWarning);
    Frame();
  }
  static std::uint32_t Shown(int x, int y) { return Backend().GetFrame().Pixel(x, y); }
};

}  // namespace Kestrune::Installer::Testing
