/*
 * Checks the patch list from single lines up to whole archives. The first two tests call the line
 * and hex decoders directly, while the PatchArchiveTest fixture builds archives in a sandbox
 * folder, loads them through LoadPatchArchive and then inspects the index and the search list of
 * its own installer state. The bootstrap path has to point at the sandbox before a load, because
 * archive paths are joined to it.
 */
#include "Installer/Source/Engine/FileList/PatchList/PatchList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Engine/FileList/Operations/Test/OperationTestSupport.h"
#include "Installer/Source/Foundation/DataFolders/Test/DataArchiveTestSupport.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Text/Characters.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {
namespace {

using Testing::MakeArchive;

// Digests of RFC 1321's test suite: MD5("") and MD5("abc").
constexpr const char* EmptyMD5 = "d41d8cd98f00b204e9800998ecf8427e";
constexpr const char* AbcMD5 = "900150983cd24fb0d6963f7d28e17f72";

// Computes the digest from the content instead of decoding the hexadecimal text, so the expected
// values do not depend on the decoder under test.
ContentDigest DigestOf(const std::string& content) {
  ContentDigest digest{};
  Hash::MD5Digest(content.size(), content.data(), digest.data());
  return digest;
}

TEST(PatchListTest, LinesGoodAndBad) {
  const ContentDigest zero{};
  struct Case {
    std::string line;
    bool accepted;
    ContentDigest key, second, third;
    const char* firstText;
    const char* secondText;
  };
  const std::vector<Case> cases = {
      {std::string(AbcMD5) + ";" + EmptyMD5 + ";base.dat;" + AbcMD5 + ";base.patch", true, DigestOf("abc"),
       DigestOf(""), DigestOf("abc"), "base.dat", "base.patch"},
      {ToUpper(AbcMD5) + ";;name", true, DigestOf("abc"), zero, zero, "name", ""},
      // Empty or one-character digest fields stand for the zero digest.
      {";;only text;;", true, zero, zero, zero, "only text", ""},
      {"x;y;a;z;b", true, zero, zero, zero, "a", "b"},
      {std::string(AbcMD5), true, DigestOf("abc"), zero, zero, "", ""},
      // A digit that is not hexadecimal, in any digest field, rejects the line.
      {"900150983cd24fb0d6963f7d28e17g72;;a", false, zero, zero, zero, "", ""},
      {std::string(AbcMD5) + ";d41d8cd98f00b204e9800998ecf8427 ;a", false, zero, zero, zero, "", ""},
      {std::string(AbcMD5) + ";;a;0x0150983cd24fb0d6963f7d28e17f72", false, zero, zero, zero, "", ""},
      // So does a digest that is neither short nor 32 digits.
      {"900150983cd24fb0d6963f7d28e17f7;;a", false, zero, zero, zero, "", ""},
      {std::string(AbcMD5) + "00;;a", false, zero, zero, zero, "", ""},
      {"abc;;a", false, zero, zero, zero, "", ""},
  };
  for (const Case& c : cases) {
    PatchListEntry entry;
    ASSERT_EQ(ParsePatchListLine(c.line, entry), c.accepted) << c.line;
    // A rejected line leaves the entry unspecified, so its fields are not compared.
    if (!c.accepted) continue;
    EXPECT_EQ(entry.keyDigest, c.key) << c.line;
    EXPECT_EQ(entry.secondDigest, c.second) << c.line;
    EXPECT_EQ(entry.thirdDigest, c.third) << c.line;
    EXPECT_EQ(entry.firstText, c.firstText) << c.line;
    EXPECT_EQ(entry.secondText, c.secondText) << c.line;
  }
}

TEST(PatchListTest, HexPairs) {
  std::vector<std::uint8_t> bytes;
  // Seven digits make three pairs; the loop stops at index 6 because 'B' has no partner.
  EXPECT_TRUE(DecodeHexPairs("00fFa5B", bytes));  // the odd last digit is ignored
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0xa5}));
  EXPECT_TRUE(DecodeHexPairs("", bytes));
  EXPECT_TRUE(bytes.empty());
  // Signs and blanks are in the list because number parsers such as strtol accept them, while this
  // decoder must not. "zz00" shows that a good last pair does not make up for a bad first one.
  for (const char* bad : {"0g", " 1", "+1", "1-", "zz00"}) EXPECT_FALSE(DecodeHexPairs(bad, bytes)) << bad;
}

class PatchArchiveTest : public ::testing::Test {
 protected:
  PatchArchiveTest() { SetBootstrapPath(ToBackslashes(sandbox_.Path())); }
  // Runs before the members are destroyed, so the state is reset while the sandbox folder still
  // exists.
  ~PatchArchiveTest() override { own_.state.Reset(); }

  Kestrune::Testing::SandboxPrefix sandbox_;
  OperationTesting::OwnOperationObjects own_;
  // Declared after own_, since members are initialized in declaration order and this one takes its
  // objects from own_.
  OperationTesting::TestOperationContext context_{own_.Objects()};
};

TEST_F(PatchArchiveTest, ListsOfEveryLineEnd) {
  const std::string oldEntry = std::string(AbcMD5) + ";;first;;";
  // Upper-case digits decode to the same bytes as the lower-case ones of the old entry, so both
  // lines have one key and the later must win.
  const std::string newEntry = ToUpper(AbcMD5) + ";" + EmptyMD5 + ";second;;patch";
  // CR LF, CR and LF line ends, a one-character line, a rejected line, a repeated key and a last line
  // without an end.
  MakeArchive(sandbox_.Join("patch.vda"), {{PatchListName, oldEntry + "\r\n;\r" + std::string(EmptyMD5) + ";;empty\n" +
                                                               "0;;bad;zz;\n" + newEntry}});
  const InstallerStatus status = LoadPatchArchive(context_, "patch.vda");
  EXPECT_EQ(status.GetLevel(), StatusWarning);
  EXPECT_NE(status.GetMessage().find("line 4 is not a patch-list entry; lines rejected: 1."), std::string::npos)
      << status.GetMessage();

  const PatchIndex& index = own_.state.Archives().GetPatchIndex();
  // Five lines leave two entries: one is ignored, one rejected, and two share the digest of "abc".
  EXPECT_EQ(index.size(), 2u);
  PatchListEntry entry;
  ASSERT_TRUE(FindPatchListEntry(index, DigestOf("abc"), entry));
  EXPECT_EQ(entry.firstText, "second");
  EXPECT_EQ(entry.secondText, "patch");
  EXPECT_EQ(entry.secondDigest, DigestOf(""));
  ASSERT_TRUE(FindPatchListEntry(index, DigestOf(""), entry));
  EXPECT_EQ(entry.firstText, "empty");
  // The rejected line had the zero digest as its key, so this lookup would find it had it been
  // stored.
  EXPECT_FALSE(FindPatchListEntry(index, ContentDigest{}, entry));
  // The archive is on the patch list, searched before every channel.
  ASSERT_EQ(own_.state.Archives().GetArchiveSearchList(0).size(), 1u);
  EXPECT_EQ(own_.state.Archives().GetArchiveSearchList(0)[0].priority, PatchArchivePriority);
}

TEST_F(PatchArchiveTest, AnArchiveWithoutAListIsAWarning) {
  MakeArchive(sandbox_.Join("nolist.vda"), {{"readme.txt", "no list here"}});
  const InstallerStatus status = LoadPatchArchive(context_, "nolist.vda");
  EXPECT_EQ(status.GetLevel(), StatusWarning) << status.GetMessage();
  // The message must still name the list after the read's error has been lowered to a warning.
  EXPECT_NE(status.GetMessage().find(PatchListName), std::string::npos) << status.GetMessage();
  EXPECT_TRUE(own_.state.Archives().GetPatchIndex().empty());
  // The archive stays on the search list although nothing could be read into the index.
  EXPECT_EQ(own_.state.Archives().GetArchiveSearchList(0).size(), 1u);
}

TEST_F(PatchArchiveTest, MissingPathsAndArchives) {
  EXPECT_EQ(LoadPatchArchive(context_, nullptr).GetLevel(), StatusError);
  const InstallerStatus empty = LoadPatchArchive(context_, "");
  EXPECT_EQ(empty.GetLevel(), StatusError);
  EXPECT_NE(empty.GetMessage().find("A patch archive tag is missing its path."), std::string::npos);
  // No patch shipped: nothing to load, nothing to complain about.
  EXPECT_EQ(LoadPatchArchive(context_, "absent.vda").GetLevel(), StatusOk);
  // None of the three calls may leave an archive behind: two stop before opening and the third
  // opens nothing.
  EXPECT_TRUE(own_.state.Archives().GetArchiveSearchList(0).empty());
}

}  // namespace
}  // namespace Kestrune::Installer
