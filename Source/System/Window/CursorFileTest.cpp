/*
 * Reads real files written by ImageMagick through both readers, then changes single bytes or
 * shortens the data to reach the refusals. The fixture makes one two-coloured picture in the
 * format its file name asks for, so the same pixel checks serve PNG, icon and cursor. Byte offsets
 * in the tests follow the file layout: 6 bytes of directory, then 16 for each entry, then the
 * images.
 */
#include "Source/System/Window/CursorFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Window;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;

namespace {

class CursorFileTest : public ::testing::Test {
 protected:
  void SetUp() override { KESTRUNE_REQUIRE_TOOLS("convert-im6.q16"); }

  // A 16 x 16 picture: red left half, half-transparent blue right half, written by ImageMagick as `name`.
  std::vector<std::uint8_t> Make(const std::string& name) {
    const std::string path = folder_.Join(name);
    RunCommand("convert-im6.q16 -size 8x16 xc:red \\( -size 8x16 xc:'rgba(0,0,255,0.5)' \\) +append -strip '" + path +
               "'");
    return ReadFileBytes(path);
  }

  static void ExpectPicture(const CursorPicture& cursor) {
    // A fatal failure leaves this helper only, not the calling test, but it does keep the pixels
    // from being read at a wrong size.
    ASSERT_EQ(cursor.picture.Width(), 16);
    ASSERT_EQ(cursor.picture.Height(), 16);
    EXPECT_EQ(cursor.picture.Pixel(0, 0), 0xFFFF0000u);
    EXPECT_EQ(cursor.picture.Pixel(7, 15), 0xFFFF0000u);
    const std::uint32_t blue = cursor.picture.Pixel(15, 0);
    // Half opacity may round to either neighbour of 127.5. The colour is premultiplied, so full
    // blue comes out about equal to the alpha.
    EXPECT_NEAR(static_cast<int>(blue >> 24), 128, 1);
    EXPECT_NEAR(static_cast<int>(blue & 0xFF), 128, 1);
    EXPECT_EQ(blue & 0x00FFFF00u, 0u);
  }

  Kestrune::Testing::TemporaryFolder folder_;
};

TEST_F(CursorFileTest, ReadsPngIconAndCursorFiles) {
  CursorPicture cursor;
  const std::vector<std::uint8_t> png = Make("arrow.png");
  ASSERT_TRUE(ReadCursorFile(png.data(), png.size(), &cursor));
  ExpectPicture(cursor);
  EXPECT_EQ(cursor.hotX, 0);

  std::vector<std::uint8_t> icon = Make("arrow.ico");
  ASSERT_TRUE(ReadCursorFile(icon.data(), icon.size(), &cursor));
  ExpectPicture(cursor);
  EXPECT_EQ(cursor.hotX, 0);  // an icon's planes and depth are not a hot spot
  EXPECT_EQ(cursor.hotY, 0);

  // The same file as a cursor: type 2, the hot spot where an icon keeps planes and depth.
  icon[2] = 2;
  // The low bytes of the entry's two 16-bit fields; the 16-pixel picture contains both values, so
  // neither falls back to 0.
  icon[6 + 4] = 5;
  icon[6 + 6] = 9;
  ASSERT_TRUE(ReadCursorFile(icon.data(), icon.size(), &cursor));
  ExpectPicture(cursor);
  EXPECT_EQ(cursor.hotX, 5);
  EXPECT_EQ(cursor.hotY, 9);
}

TEST_F(CursorFileTest, RefusesDamagedFiles) {
  const std::vector<std::uint8_t> icon = Make("arrow.ico");
  struct Case {
    const char* name;
    std::size_t offset;  // byte changed (or the length cut to, for "truncated")
    std::uint8_t value;
  };
  // With a single entry the image begins at 6 + 16 = 22, so 22 + 7 is the top byte of the bitmap's
  // width. Likewise 6 + 11 and 6 + 15 are the top bytes of the entry's length and offset, where
  // 0x7F gives a value near two thousand million.
  const std::vector<Case> cases = {
      {"wrong type", 2, 3},
      {"no images", 4, 0},
      {"image offset beyond the end", 6 + 15, 0x7F},
      {"image size beyond the end", 6 + 11, 0x7F},
      {"huge bitmap width", 22 + 7, 0x40},
      {"compressed bitmap", 22 + 16, 1},
  };
  CursorPicture cursor;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> damaged = icon;
    damaged[c.offset] = c.value;
    EXPECT_FALSE(ReadCursorFile(damaged.data(), damaged.size(), &cursor)) << c.name;
    EXPECT_TRUE(cursor.picture.IsEmpty()) << c.name;
  }
  // The first two lengths cannot hold a directory and an entry, which need 22 bytes. The others
  // hold the entry but end before its image does.
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, std::size_t{40}, icon.size() / 2}) {
    EXPECT_FALSE(ReadCursorFile(icon.data(), length, &cursor)) << "truncated to " << length;
  }
}

// An icon file of several sizes (ImageMagick's, bitmaps below 256 pixels): the image of the size asked
// for, else the nearest.
TEST_F(CursorFileTest, IconsGiveTheImageNearestTheSize) {
  const std::string path = folder_.Join("sizes.ico");
  RunCommand("convert-im6.q16 -size 64x64 xc:red -define icon:auto-resize=48,32,16 '" + path + "'");
  const std::vector<std::uint8_t> icon = ReadFileBytes(path);
  // Asked for 20, the 16 is 4 away and the 32 is 12 away. Sizes beyond either end get the smallest
  // or the largest image.
  for (const auto& [asked, given] :
       std::vector<std::pair<int, int>>{{16, 16}, {32, 32}, {48, 48}, {20, 16}, {0, 16}, {256, 48}}) {
    Surface picture;
    ASSERT_TRUE(ReadIconFile(icon.data(), icon.size(), asked, &picture)) << asked;
    EXPECT_EQ(picture.Width(), given) << asked;
    EXPECT_EQ(picture.Height(), given) << asked;
    EXPECT_EQ(picture.Pixel(given / 2, given / 2), 0xFFFF0000u) << asked;
  }
  std::vector<std::uint8_t> cursor = icon;
  cursor[2] = 2;
  Surface picture;
  EXPECT_FALSE(ReadIconFile(cursor.data(), cursor.size(), 16, &picture)) << "a cursor is no icon";
  // Only one entry fits in 30 bytes, so the count of three is cut to one, and that entry's image
  // lies past the end.
  EXPECT_FALSE(ReadIconFile(icon.data(), 30, 16, &picture)) << "truncated";
  EXPECT_TRUE(picture.IsEmpty());
}

}  // namespace
