// The page-set check on the demo's staged installer data (clean) and on a small set of the test's own
// with one mistake of each kind, each told once with its file and line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Installer/Source/Pages/PageCheck/PageCheck.h"
#include "Installer/Source/Pages/PageFrontEnd/Test/PageTestSupport.h"
#include "Tests/Support/TemporaryFolder.h"

namespace Kestrune::Installer {
namespace {

// Runs CheckPageSet over whole installer-data folders and compares the mistakes it returns with
// the expected ones. The first test reads the demo data staged in the build tree and compares the
// full text. The other two write a small set for the product code TINY into a temporary folder,
// run the check on it and match each mistake by file, line and a part of its message. They also
// compare the number of mistakes, so an unexpected extra one fails as well as a lost one.
const auto* const environments = Testing::AddPageTestEnvironments();

// Keeps the order of the mistakes, so a comparison of the result is also one of their order; the
// other tests use it only to print what was found when they fail.
std::vector<std::string> Described(const std::vector<PageMistake>& mistakes) {
  std::vector<std::string> lines;
  for (const PageMistake& mistake : mistakes) lines.push_back(DescribePageMistake(mistake));
  return lines;
}

class PageCheckTest : public Testing::PageSandbox {};

// The demo's set is clean but for its find-install page, which no page of the set links to.
TEST_F(PageCheckTest, TheDemoSetIsCleanButForItsUnlinkedFindInstallPage) {
  RequireDefaultFace();
  // Reads the build's output, so the demo data must have been staged there before this test runs.
  const auto mistakes = CheckPageSet(View().Host(), std::string(KESTRUNE_BINARY_DIR) + "/Samples/InstallerData");
  // Compares whole lines of text: the path is followed directly by the message because this
  // mistake has no line number.
  EXPECT_EQ(Described(mistakes),
            std::vector<std::string>{
                "InstallCD\\ASHK\\Global\\Unpack\\FindInstall.xml: No page of the set leads to this page."});
}

// A small set of the test's own, for a product that is not the demo, with one mistake of each kind.
class PageMistakesTest : public PageCheckTest {
 protected:
  // Creates the missing parent folders first, since opening a stream does not. Binary mode keeps
  // each "\n" a single byte on every platform, and the unnamed stream closes at the end of its
  // statement, so the file is complete before the check reads it.
  void Write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = data_.Join(relative);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void WritePageFile(const std::string& name, const std::string& body) {
    Write("InstallCD/TINY/Global/Unpack/" + name, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body + "\n");
  }
  // Googletest builds a new fixture for each test, so the tests do not share this folder; the
  // cases looped over inside one test do.
  Kestrune::Testing::TemporaryFolder data_;
};

TEST_F(PageMistakesTest, EachMistakeIsToldOnceWithItsFileAndLine) {
  RequireDefaultFace();
  Write("InstallCD/ALL/ProductDefs.xml", "<product_defs>\nProductCode TINY\n</product_defs>\n");
  Write("InstallCD/ALL/PageLocalization.xml", "<localization>\nHello Hello\n</localization>\n");
  WriteSolidPicture("Backdrop.png", 64, 48, 0xFF203040);
  // No page has been written yet, so the folder is not there, and copy_file does not create it.
  std::filesystem::create_directories(data_.Join("InstallCD/TINY/Global/Unpack"));
  std::filesystem::copy_file(Temporary("Backdrop.png"), data_.Join("InstallCD/TINY/Global/Unpack/Backdrop.png"));
  // The way into the set: its redirect is what leads to MainPage.xml, which in turn links to
  // Broken.xml.
  WritePageFile("InstallerChecking.xml",
                "<page backdrop=\"Backdrop.png\">\n  <page_redirect_on_page_load page=\"MainPage.xml\"/>\n</page>");
  WritePageFile(
      "MainPage.xml",
      "<page backdrop=\"Backdrop.png\">\n"
      "  <static_txt label=\"{Hello}\" position=\"10,10\"/>\n"                 // line 3: a misspelt element
      "  <static_text lable=\"{Hello}\" position=\"10,40\"/>\n"                // line 4: a misspelt attribute
      "  <page_link label=\"Go\" data=\"Nowhere.xml\" position=\"10,70\"/>\n"  // line 5: a missing page
      "  <begin_install label=\"Install\" image=\"Images/Missing.png\" position=\"10,100\"/>\n"  // 6: picture
      "  <static_text label=\"x\" font=\"Fonts/Missing.ttf\" position=\"10,130\"/>\n"            // line 7: a font
      "  <sound_play file=\"Audio/Missing.wav\"/>\n"                                             // line 8: a sound
      "  <page_link label=\"Broken\" data=\"Broken.xml\" position=\"10,160\"/>\n"
      "  <show_eula label=\"Licence\" next_page=\"MainPage.xml\" position=\"10,190\"/>\n"  // 10: no EULA.html
      "  <if true_condition=\"NeverSet\"><static_text image=\"Images/Gone.png\"/></if>\n"  // 11: off, still told
      "</page>");
  WritePageFile("Broken.xml",
                "<page backdrop=\"Backdrop.png\">\n  <static_text label=\"x\" position=\"1,1\">\n</page>");
  // No page here links to this one, yet it is expected to be told only for its backdrop and not as
  // unreached.
  WritePageFile("Installing.xml", "<page>\n  <progress_bar position=\"10,10\"/>\n</page>");  // no backdrop
  // Has a backdrop, so being unreached is its only mistake.
  WritePageFile("Orphan.xml", "<page backdrop=\"Backdrop.png\"/>");                          // nothing leads here
  // And InstallCompletePage.xml, a page the installer opens by name, is missing.

  const std::vector<PageMistake> mistakes = CheckPageSet(View().Host(), data_.Path());
  // Mistakes name files with backslashes, although the test writes them with forward slashes.
  const std::string pages = "InstallCD\\TINY\\Global\\Unpack\\";
  const struct {
    std::string file;
    unsigned line;
    std::string says;
  } expected[] = {
      {pages + "InstallCompletePage.xml", 0, "opens this page by name"},
      {pages + "MainPage.xml", 3, "static_txt"},
      {pages + "MainPage.xml", 4, "lable"},
      {pages + "MainPage.xml", 5, "Nowhere.xml"},
      {pages + "MainPage.xml", 6, "picture \"Images/Missing.png\""},
      {pages + "MainPage.xml", 7, "font \"Fonts/Missing.ttf\""},
      {pages + "MainPage.xml", 8, "sound \"Audio/Missing.wav\""},
      {pages + "MainPage.xml", 10, "no EULA.html"},
      {pages + "MainPage.xml", 11, "picture \"Images/Gone.png\""},
      {pages + "Broken.xml", 4, "Expat"},
      {pages + "Installing.xml", 0, "no backdrop"},
      {pages + "Orphan.xml", 0, "No page of the set leads to this page."},
  };
  // Does not stop the test on a mismatch, so the loop below still names the mistakes that are lost
  // or repeated.
  EXPECT_EQ(mistakes.size(), std::size(expected)) << ::testing::PrintToString(Described(mistakes));
  for (const auto& mistake : expected) {
    SCOPED_TRACE(mistake.file + ":" + std::to_string(mistake.line) + " " + mistake.says);
    // Counts the matches instead of finding the first, so a mistake told twice fails too.
    const auto told = std::count_if(mistakes.begin(), mistakes.end(), [&](const PageMistake& found) {
      return found.file == mistake.file && found.line == mistake.line &&
             found.message.find(mistake.says) != std::string::npos;
    });
    EXPECT_EQ(told, 1) << ::testing::PrintToString(Described(mistakes));
  }
}

// The licence is read as the installer draws it: a licence it cannot show, and each place the parser
// repairs, are told with their lines; a file link is checked against the files the installer unpacks
// for it.
TEST_F(PageMistakesTest, TheLicenceAndTheFileLinksAreChecked) {
  RequireDefaultFace();
  struct Case {
    std::string what;
    std::string licence;
    std::vector<std::pair<unsigned, std::string>> told;  // line, a part of the message
  };
  std::string deep;
  for (int i = 0; i < 4000; ++i) deep += "<div>";
  const std::vector<Case> cases = {
      {"a licence written well", "<html><body><h1>Licence</h1>\n<p>One<p>Two\n<ul><li>a<li>b</ul></body></html>", {}},
      {"a heading left open",
       "<html><body>\n<h1>Licence\n<p>One</p>\n<p>Two</p>\n</body></html>",
       {{2, "<h1> is not closed"}}},
      {"text in a table outside its cells and a span too wide",
       "<table><tr><td>a</td></tr>\nstray text\n</table>\n<table><tr><td colspan=99999>b</td></tr></table>",
       {{1, "outside its cells"}, {4, "colspan=99999"}}},
      {"misnested emphasis", "<p><b>bold <i>both</b> italic</i></p>", {{1, "<i> is not closed"}}},
      {"a licence that cannot be shown", deep, {{0, "cannot be shown: its elements nest deeper than"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one folder, so it is emptied to leave each case only the files it writes
    // itself.
    std::filesystem::remove_all(data_.Path());
    std::filesystem::create_directories(data_.Path());
    Write("InstallCD/ALL/ProductDefs.xml", "<product_defs>\nProductCode TINY\n</product_defs>\n");
    WriteSolidPicture("Backdrop.png", 64, 48, 0xFF203040);
    std::filesystem::create_directories(data_.Join("InstallCD/TINY/Global/Unpack"));
    std::filesystem::copy_file(Temporary("Backdrop.png"), data_.Join("InstallCD/TINY/Global/Unpack/Backdrop.png"),
                               std::filesystem::copy_options::overwrite_existing);
    WritePageFile("InstallerChecking.xml",
                  "<page backdrop=\"Backdrop.png\">\n"
                  "  <show_eula label=\"Licence\" next_page=\"Installing.xml\" position=\"10,10\"/>\n"
                  "  <file_link label=\"Manual\" data=\"Manual.pdf\" position=\"10,40\"/>\n"
                  "  <file_link label=\"Read me\" data=\"Readme.txt\" position=\"10,70\"/>\n"
                  "  <file_link label=\"Guide\" data=\"Docs\\Guide.pdf\" position=\"10,100\"/>\n"
                  "  <file_link label=\"Missing\" data=\"Docs\\Missing.pdf\" position=\"10,130\"/>\n"  // line 7
                  "</page>");
    WritePageFile("Installing.xml",
                  "<page backdrop=\"Backdrop.png\">\n  <page_link data=\"InstallCompletePage.xml\"/>\n</page>");
    WritePageFile("InstallCompletePage.xml", "<page backdrop=\"Backdrop.png\"/>");
    // The three files that exist lie in three different places: the product's ExternalLinks, its
    // Unpack folder and the ExternalLinks under ALL. Each must be found, or its link would add a
    // mistake and break the count.
    Write("InstallCD/TINY/Global/ExternalLinks/Manual.pdf", "manual");
    Write("InstallCD/TINY/Global/Unpack/Readme.txt", "read me");
    Write("InstallCD/ALL/Global/ExternalLinks/Docs/Guide.pdf", "guide");
    Write("InstallCD/TINY/Global/Unpack/EULA.html", c.licence);

    const std::vector<PageMistake> mistakes = CheckPageSet(View().Host(), data_.Path());
    const std::string pages = "InstallCD\\TINY\\Global\\Unpack\\";
    std::vector<std::pair<unsigned, std::string>> told = c.told;
    std::vector<std::string> files(told.size(), pages + "EULA.html");
    told.push_back({7, "opens \"Docs\\Missing.pdf\", which the set does not have"});
    files.push_back(pages + "InstallerChecking.xml");
    EXPECT_EQ(mistakes.size(), told.size()) << ::testing::PrintToString(Described(mistakes));
    for (std::size_t i = 0; i < told.size() && i < mistakes.size(); ++i) {
      // Searches the whole list for each expected mistake, so the order in which they are told
      // does not matter.
      const auto found = std::count_if(mistakes.begin(), mistakes.end(), [&](const PageMistake& mistake) {
        return mistake.file == files[i] && mistake.line == told[i].first &&
               mistake.message.find(told[i].second) != std::string::npos;
      });
      EXPECT_EQ(found, 1) << told[i].second << "\n" << ::testing::PrintToString(Described(mistakes));
    }
  }
}

}  // namespace
}  // namespace Kestrune::Installer
