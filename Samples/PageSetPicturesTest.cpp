// The demo page set's pictures, cursor and icon, as the build staged them, read by the installer's own
// decoders: each one decodes, to the size ImageMagick reports, the mask's caption strip holds the exact
// word the Header overlay's hitvalue names, the spinner turns, the cursor has its hot spot at the tip,
// and each image of the icon is the one ImageMagick reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Window/Pictures/Image.h"
#include "Source/System/Window/CursorFile.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"

namespace Kestrune::Installer {
namespace {

const std::string Staged = std::string(KESTRUNE_BINARY_DIR) + "/Samples/InstallerData/InstallCD/ASHK/Global/Unpack/";

// "WxH" as ImageMagick's identify reads the file (its first frame).
std::string IdentifiedSize(const std::string& path) {
  int status = -1;
  const std::string size = Testing::RunCommand("identify -format '%wx%h\\n' '" + path + "' | head -n 1", &status);
  EXPECT_EQ(status, 0);
  return size.substr(0, size.find('\n'));
}

class PageSetPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("identify");
    backend_->UseVirtualClock(1000);
    Window::SetWindowBackend(backend_.get());
  }
  void TearDown() override { Window::SetWindowBackend(nullptr); }

  // The picture as the image cache makes it, by its extension; null when it does not decode.
  std::unique_ptr<Image> Load(const std::string& path, std::vector<std::uint8_t>& bytes) {
    bytes = Testing::ReadFileBytes(path);
    if (path.ends_with(".jpg")) return DecodeJPEGImage(bytes.data(), bytes.size());
    auto image = std::make_unique<MNGImage>();
    if (!image->Open(bytes)) return nullptr;
    return image;
  }

  std::unique_ptr<Window::HeadlessWindowBackend> backend_ = Window::MakeHeadlessWindowBackend();
};

TEST_F(PageSetPicturesTest, EveryPictureDecodesToItsSize) {
  int pictures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Staged + "Images")) {
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    std::vector<std::uint8_t> bytes;
    const std::unique_ptr<Image> image = Load(path, bytes);
    ASSERT_NE(image, nullptr);
    const auto [width, height] = image->GetSize();
    EXPECT_EQ(std::to_string(width) + "x" + std::to_string(height), IdentifiedSize(path));
    EXPECT_EQ(image->GetBitsPerPixel(), path.ends_with(".jpg") ? 24 : 32);
    ++pictures;
  }
  EXPECT_GT(pictures, 0) << "no pictures staged in " << Staged;
}

TEST_F(PageSetPicturesTest, TheMaskCaptionIsTheHitValueWord) {
  std::vector<std::uint8_t> bytes;
  const std::unique_ptr<Image> mask = Load(Staged + "Images/Mask.png", bytes);
  ASSERT_NE(mask, nullptr);
  const auto [width, height] = mask->GetSize();
  ASSERT_EQ(width, 800);
  ASSERT_EQ(height, 600);
  const auto* words = static_cast<const std::uint32_t*>(mask->GetPixels());
  // The Header overlay's hitvalue: opaque magenta read as 0xAARRGGBB, over the strip left of the buttons.
  struct Point {
    int x, y;
    bool caption;
  };
  for (const Point p : {Point{0, 0, true}, Point{699, 43, true}, Point{350, 20, true}, Point{700, 10, false},
                        Point{10, 44, false}, Point{799, 599, false}}) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const std::uint32_t word = words[p.y * width + p.x];
    EXPECT_EQ(word == 0xFFFF00FFu, p.caption) << std::hex << word;
  }
}

TEST_F(PageSetPicturesTest, TheSpinnerTurns) {
  std::vector<std::uint8_t> bytes;
  const std::unique_ptr<Image> spinner = Load(Staged + "Images/Spinner.mng", bytes);
  ASSERT_NE(spinner, nullptr);
  const auto [width, height] = spinner->GetSize();
  const auto* pixels = static_cast<const std::uint32_t*>(spinner->GetPixels());
  const std::vector<std::uint32_t> first(pixels, pixels + width * height);
  backend_->AdvanceClock(100);
  EXPECT_TRUE(spinner->Update());
  EXPECT_NE(std::vector<std::uint32_t>(pixels, pixels + width * height), first);
  EXPECT_FALSE(spinner->IsFinished());
}

TEST_F(PageSetPicturesTest, TheCursorHasItsHotSpotAtTheTip) {
  const std::vector<std::uint8_t> bytes = Testing::ReadFileBytes(Staged + "Cursors/Gauntlet.cur");
  Window::CursorPicture cursor;
  ASSERT_TRUE(Window::ReadCursorFile(bytes.data(), bytes.size(), &cursor));
  EXPECT_EQ(cursor.picture.Width(), 32);
  EXPECT_EQ(cursor.picture.Height(), 32);
  EXPECT_EQ(cursor.hotX, 1);
  EXPECT_EQ(cursor.hotY, 1);
}

TEST_F(PageSetPicturesTest, EachImageOfTheIconIsTheOneImageMagickReads) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  const std::string path = Staged + "Installer.ico";
  const std::vector<std::uint8_t> bytes = Testing::ReadFileBytes(path);
  const int sides[] = {48, 32, 16};
  for (int index = 0; index < 3; ++index) {
    const int side = sides[index];
    Window::Surface picture;
    ASSERT_TRUE(Window::ReadIconFile(bytes.data(), bytes.size(), side, &picture)) << side;
    ASSERT_EQ(picture.Width(), side);
    ASSERT_EQ(picture.Height(), side);
    int status = -1;
    const std::string rgba =
        Testing::RunCommand("convert-im6.q16 '" + path + "[" + std::to_string(index) + "]' -depth 8 rgba:-", &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(rgba.size(), static_cast<std::size_t>(side * side * 4)) << side;
    int opaque = 0;
    for (int i = 0; i < side * side; ++i) {
      const auto channel = [&](int k) { return static_cast<unsigned char>(rgba[i * 4 + k]); };
      const std::uint32_t expected = Window::PremultipliedPixel(channel(0), channel(1), channel(2), channel(3));
      ASSERT_EQ(picture.Pixel(i % side, i / side), expected) << side << ": pixel " << i;
      opaque += channel(3) == 255;
    }
    EXPECT_GT(opaque, side * side / 2) << "the emblem fills most of the icon";
  }
}

}  // namespace
}  // namespace Kestrune::Installer
