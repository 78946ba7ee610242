// The page's choices: radio buttons choosing one of their group, check boxes toggling their condition,
// and a box that builds its page again.
#include "Installer/Source/Pages/PageView/PageView.h"

#include <gtest/gtest.h>

#include <string>

#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Installer/Source/Pages/PageView/Test/PageViewFixture.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::PageViewTest;

namespace {

TEST_F(PageViewTest, RadioButtonsChooseOneAndCheckBoxesToggleTheirCondition) {
  Own().conditions.Set("ViewTestBox", false);
  // The group's choice outlives pages: start without one, so the default applies.
  View().SelectRadio("viewmode", "");
  WritePage(
      "Options.xml",
      "<page backdrop=\"Back.png\">"
      "<radio_button data=\"viewmode/full/default\" position=\"10,10\" image=\"Normal.png\" "
      "image_selected=\"Selected.png\"/>"
      "<radio_button data=\"viewmode/lite\" position=\"10,40\" image=\"Normal.png\" image_selected=\"Selected.png\"/>"
      "<check_box data=\"opts/ViewTestBox\" position=\"10,70\" image=\"Normal.png\" image_selected=\"Selected.png\"/>"
      "</page>");
  ASSERT_LT(LoadPage(View(), "Options.xml").GetLevel(), StatusWarning);
  Frame();
  const auto& widgets = View().GetWidgets();
  EXPECT_TRUE(widgets[0]->selected);
  EXPECT_EQ(Shown(20, 15), 0xFF30C030u);
  Click(20, 45);
  EXPECT_EQ(View().GetRadioSelection("viewmode"), "lite");
  EXPECT_FALSE(widgets[0]->selected);
  EXPECT_TRUE(widgets[1]->selected);
  EXPECT_EQ(Shown(20, 15), Normal);
  EXPECT_EQ(Shown(20, 45), 0xFF30C030u);
  // The chosen one is no longer clickable; choosing it again changes nothing.
  Click(20, 45);
  EXPECT_EQ(View().GetRadioSelection("viewmode"), "lite");

  Click(20, 75);
  EXPECT_TRUE(Own().conditions.Test("ViewTestBox"));
  EXPECT_TRUE(Own().conditions.Test("ViewTestBoxHasChanged"));
  EXPECT_TRUE(Own().conditions.Test("OptionsChanged"));
  EXPECT_EQ(Shown(20, 75), 0xFF30C030u);
  Move(300, 150);
  Click(20, 75);
  EXPECT_FALSE(Own().conditions.Test("ViewTestBox"));
  // Choices stay across pages.
  ASSERT_LT(LoadPage(View(), "Options.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(View().GetWidgets()[1]->selected);
}

// A choice is a condition at once (the file list, read on the folder page before Install is pressed, is
// read with it), in place of the group's earlier choice; a change asks for the file list again.
TEST_F(PageViewTest, ARadioChoiceIsAConditionInPlaceOfTheGroupsEarlierOne) {
  Conditions& conditions = Own().conditions;
  for (const char* name : {"deDE", "frFR", "OptionsChanged"}) conditions.Set(name, false);
  View().SelectRadio("ViewTestLanguage", "");
  WritePage("Language.xml",
            "<page backdrop=\"Back.png\">"
            "<radio_button data=\"ViewTestLanguage/enUS/default\" position=\"10,10\" image=\"Normal.png\"/>"
            "<radio_button data=\"ViewTestLanguage/deDE\" position=\"10,40\" image=\"Normal.png\"/>"
            "<radio_button data=\"ViewTestLanguage/frFR\" position=\"10,70\" image=\"Normal.png\"/>"
            "</page>");
  ASSERT_LT(LoadPage(View(), "Language.xml").GetLevel(), StatusWarning);
  Frame();
  Click(20, 45);
  EXPECT_TRUE(conditions.Test("deDE"));
  EXPECT_TRUE(conditions.Test("OptionsChanged"));
  conditions.Set("OptionsChanged", false);
  Move(300, 150);
  Click(20, 75);
  EXPECT_FALSE(conditions.Test("deDE"));
  EXPECT_TRUE(conditions.Test("frFR"));
  EXPECT_TRUE(conditions.Test("OptionsChanged"));
  for (const char* name : {"frFR", "OptionsChanged"}) conditions.Set(name, false);
  View().SelectRadio("ViewTestLanguage", "");
}

TEST_F(PageViewTest, ACheckBoxThatNamesItsPageBuildsItAgainSoTheLinesUnderItFollowTheBox) {
  Own().conditions.Set("ViewTestLine", false);
  const std::string box =
      "<check_box label=\"Box\" data=\"opts/ViewTestLine\" position=\"10,70\" image=\"Normal.png\" "
      "image_selected=\"Selected.png\"";
  const std::string lines =
      "<if true_condition=\"ViewTestLine\"><then><static_text label=\"on\" position=\"10,120\"/>"
      "</then><else><static_text label=\"off\" position=\"10,120\"/></else></if>";
  WritePage("Following.xml",
            "<page backdrop=\"Back.png\">" + box + " next_page=\"Following.xml\"/>" + lines + "</page>");
  WritePage("Staying.xml", "<page backdrop=\"Back.png\">" + box + "/>" + lines + "</page>");
  const auto shows = [this](const char* line) { return FindWidget(line) != nullptr; };
  ASSERT_LT(LoadPage(View(), "Following.xml").GetLevel(), StatusWarning);
  EXPECT_TRUE(shows("off"));
  Click(20, 75);
  EXPECT_TRUE(Own().conditions.Test("ViewTestLine"));
  EXPECT_TRUE(FindWidget("Box")->selected);
  EXPECT_TRUE(shows("on"));
  EXPECT_FALSE(shows("off"));
  EXPECT_EQ(Shown(20, 75), 0xFF30C030u);
  Click(20, 75);
  EXPECT_FALSE(Own().conditions.Test("ViewTestLine"));
  EXPECT_TRUE(shows("off"));
  // Without a next page the box keeps its page, and the page its lines.
  ASSERT_LT(LoadPage(View(), "Staying.xml").GetLevel(), StatusWarning);
  Widget* staying = FindWidget("Box");
  Click(20, 75);
  EXPECT_EQ(FindWidget("Box"), staying);
  EXPECT_TRUE(staying->selected);
  EXPECT_TRUE(shows("off"));
  Own().conditions.Set("ViewTestLine", false);
}

}  // namespace
