/*
 * Runs XMLParser::LoadXML against a small real archive and tells from the parsed content which
 * copy of a file was read. The fixture builds and opens the archive, and a recording parser
 * collects one marker for each document it parses. The cases compare those markers with the
 * returned statuses, covering name lookup, optional and missing files, and the disk copy used by
 * the test UI.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Foundation/XML/XMLParser.h"
#include "Tests/Support/FileContents.h"

namespace {

namespace fs = std::filesystem;
using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;
using Kestrune::Testing::WriteFileText;

// Records the root element's "from" attribute of every load.
class SourceParser : public XMLParser {
 public:
  std::vector<std::string> sources;

 protected:
  InstallerStatus BeginParse() override { return {}; }
  InstallerStatus StartElement(const char*, const char* const* attributes) override {
    // Attributes come as name, value pairs ended by a null, so index 1 is the first attribute's
    // value. The name is not checked; the test documents hold one element with one attribute,
    // which gives one entry per parsed load.
    if (attributes[0] != nullptr) sources.push_back(attributes[1]);
    return {};
  }
  InstallerStatus CharacterData(const char*, int) override { return {}; }
  InstallerStatus EndElement(const char*) override { return {}; }
  InstallerStatus EndParse() override { return {}; }
};

// The base class has set up the folders and product values before this constructor writes the
// archive, and the destructor closes the handle before the base removes them.
class LoadXML : public LocalInstallerDataSandbox {
 protected:
  LoadXML() {
    MakeArchive(Data(), {{"InstallCD/ALL/Localization.xml", "<localization from='InstallCD'/>"},
                         {"Outside.xml", "<outside from='root'/>"}});
    EXPECT_TRUE(TFileOpenArchive(Data().c_str(), 0, 0, &archive_));
  }
  ~LoadXML() override { EXPECT_TRUE(TFileCloseArchive(archive_)); }
  HTARCHIVE archive_ = nullptr;
};

TEST_F(LoadXML, NamesResolveUnderTheInstallCDRoots) {
  SourceParser parser;
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Localization.xml", false, false).GetLevel(), StatusOk);
  // Not under a root: an optional file is skipped, any other is opened by its own name.
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Outside.xml", true, false).GetLevel(), StatusOk);
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Outside.xml", false, false).GetLevel(), StatusOk);
  // Three loads but two entries: the skipped optional file never reached the parser.
  EXPECT_EQ(parser.sources, (std::vector<std::string>{"InstallCD", "root"}));
  const InstallerStatus missing = parser.LoadXML(productDefs_, archive_, "Missing.xml", false, false);
  EXPECT_EQ(missing.GetLevel(), StatusError);
  EXPECT_EQ(missing.GetCode(), StatusCodeNotInArchive);
  EXPECT_NE(missing.GetMessage().find("<FileMissing.xmlNotInArchive"), std::string::npos) << missing.GetMessage();
  // A failed open keeps no later load from parsing.
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Localization.xml", false, false).GetLevel(), StatusOk);
  // Two entries from before, none from the missing file, one from this load.
  EXPECT_EQ(parser.sources.size(), 3u);
}

TEST_F(LoadXML, TheTestUIReadsFilesBesideTheInstaller) {
  fs::create_directories(Bin() + "/InstallCD/ALL");
  // Same relative path as the archive entry, so one resolved name fits both and only the marker
  // differs.
  WriteFileText(Bin() + "/InstallCD/ALL/Localization.xml", "<localization from='disk'/>");
  SourceParser parser;
  // The disk copy already exists here, yet without the test UI flag the archive is read.
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Localization.xml", false, false).GetLevel(), StatusOk);
  EXPECT_EQ(parser.LoadXML(productDefs_, archive_, "Localization.xml", false, true).GetLevel(), StatusOk);
  EXPECT_EQ(parser.sources, (std::vector<std::string>{"InstallCD", "disk"}));
}

}  // namespace
