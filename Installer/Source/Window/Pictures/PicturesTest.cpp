// The picture decoders over fixtures ImageMagick makes at test time, compared with ImageMagick's own
// decode; the image cache, the page mask, DrawImage and the cursors.
#include "Installer/Source/Window/Pictures/ImageCache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/Test/InstallerDataTestSupport.h"
#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Window/Animation/Test/MNGStreams.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/File/File.h"
#include "Source/System/Log/Log.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using Kestrune::Installer::Testing::TemporaryFolderEnvironment;
using Kestrune::Testing::ReadFileBytes;
using Kestrune::Testing::RunCommand;
using Kestrune::Window::Surface;

namespace {

const auto* const temporaryFolderEnvironment = ::testing::AddGlobalTestEnvironment(new TemporaryFolderEnvironment);

const std::string Convert = "convert-im6.q16";

// Makes a picture with ImageMagick (metadata stripped) and returns its path; `format` forces an encoder
// ("PNG8", "PNG64").
std::string MakePicture(const Kestrune::Testing::TemporaryFolder& folder, const std::string& name,
                        const std::string& arguments, const std::string& format = "") {
  const std::string path = folder.Join(name);
  int status = -1;
  RunCommand(Convert + " " + arguments + " -strip '" + (format.empty() ? "" : format + ":") + path + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << name;
  return path;
}

// ImageMagick's decode of a picture's first frame: straight R, G, B, A bytes.
std::vector<std::uint8_t> ReferencePixels(const std::string& path) {
  const std::string raw = RunCommand(Convert + " '" + path + "[0]' -depth 8 rgba:-");
  return {raw.begin(), raw.end()};
}

// A picture decoded by the loaders' decoders from the file's bytes (null: no image).
struct Decoded {
  std::unique_ptr<Image> image;
  std::vector<std::uint8_t> bytes;  // the MNG decoder reads them in place
};
Decoded Decode(const std::string& path, bool jpeg) {
  Decoded decoded;
  decoded.bytes = ReadFileBytes(path);
  if (jpeg) {
    decoded.image = DecodeJPEGImage(decoded.bytes.data(), decoded.bytes.size());
  } else {
    auto image = std::make_unique<MNGImage>();
    if (image->Open(decoded.bytes)) decoded.image = std::move(image);
  }
  return decoded;
}

class PictureDecoders : public ::testing::Test {
 protected:
  void SetUp() override { KESTRUNE_REQUIRE_TOOLS("convert-im6.q16", "python3"); }
  Kestrune::Testing::TemporaryFolder folder_;
};

// Every fixture: its size or "no image", and every decoded pixel against ImageMagick's within the
// tolerance (JPEG: the two IDCTs may differ by 2 per channel; PNG: premultiplication rounding, 1).
TEST_F(PictureDecoders, DecodeLikeImageMagickOrGiveNoImage) {
  const std::string gradient = "-size 40x30 gradient:'#ff2000-#0020ff'";
  const std::string baseline = MakePicture(folder_, "baseline.jpg", gradient + " -quality 90");
  // A file cut in half decodes what it holds (libjpeg fills the rest); one cut inside its header is
  // no image.
  const std::string large = MakePicture(folder_, "large.jpg", "-size 200x150 gradient:'#ff2000-#0020ff' -quality 95");
  std::vector<std::uint8_t> bytes = ReadFileBytes(large);
  Kestrune::Testing::WriteFileBytes(folder_.Join("truncated.jpg"), {bytes.begin(), bytes.begin() + bytes.size() / 2});
  Kestrune::Testing::WriteFileBytes(folder_.Join("header-only.jpg"), {bytes.begin(), bytes.begin() + 20});
  Kestrune::Testing::WriteFileBytes(folder_.Join("empty.png"), {});
  const std::vector<std::uint8_t> png =
      ReadFileBytes(MakePicture(folder_, "large.png", "-size 200x150 gradient:red-blue"));
  Kestrune::Testing::WriteFileBytes(folder_.Join("truncated.png"), {png.begin(), png.begin() + png.size() / 2});
  // A header that claims 60000 x 60000 pixels: refused before anything that size is allocated.
  RunCommand(
      "python3 -c \"import sys; d = bytearray(open(sys.argv[1], 'rb').read()); i = d.index(b'\\xff\\xc0');"
      " d[i + 5:i + 9] = (60000).to_bytes(2, 'big') * 2; open(sys.argv[2], 'wb').write(d)\" '" +
      baseline + "' '" + folder_.Join("huge.jpg") + "'");
  RunCommand(
      "python3 -c \"import sys, struct, zlib; d = bytearray(open(sys.argv[1], 'rb').read());"
      " d[16:24] = struct.pack('>II', 60000, 60000); d[29:33] = struct.pack('>I', zlib.crc32(bytes(d[12:29])));"
      " open(sys.argv[2], 'wb').write(d)\" '" +
      MakePicture(folder_, "small.png", "-size 4x4 xc:red") + "' '" + folder_.Join("huge.png") + "'");

  struct Case {
    std::string name;
    bool jpeg;
    int width, height;  // 0 x 0: no image
    int tolerance;
  };
  const std::vector<Case> cases = {
      {MakePicture(folder_, "progressive.jpg", gradient + " -interlace JPEG"), true, 40, 30, 2},
      {baseline, true, 40, 30, 2},
      {MakePicture(folder_, "cmyk.jpg", gradient + " -colorspace CMYK"), true, 0, 0, 0},
      {folder_.Join("truncated.jpg"), true, 200, 150, -1},
      {folder_.Join("header-only.jpg"), true, 0, 0, 0},
      {folder_.Join("huge.jpg"), true, 0, 0, 0},
      {MakePicture(folder_, "palette.png", "-size 17x9 gradient:red-blue -colors 16", "PNG8"), false, 17, 9, 1},
      {MakePicture(folder_, "grey.png", "-size 9x5 gradient: -colorspace Gray -depth 8"), false, 9, 5, 1},
      {MakePicture(folder_, "deep.png", gradient + " -depth 16", "PNG64"), false, 40, 30, 1},
      {MakePicture(folder_, "interlaced.png", gradient + " -interlace PNG"), false, 40, 30, 1},
      {MakePicture(folder_, "transparent.png", "-size 8x8 xc:white -fill blue -draw 'point 1,1' -transparent white",
                   "PNG8"),
       false, 8, 8, 1},
      {MakePicture(folder_, "two-frames.mng", "-delay 10 -size 6x4 xc:'rgba(255,0,0,0.5)' xc:lime"), false, 6, 4, 1},
      {folder_.Join("huge.png"), false, 0, 0, 0},
      {folder_.Join("empty.png"), false, 0, 0, 0},
      {folder_.Join("truncated.png"), false, 200, 150, -1},  // the header was read; nothing more is drawn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = Decode(c.name, c.jpeg);
    if (c.width == 0) {
      EXPECT_EQ(decoded.image, nullptr);
      continue;
    }
    ASSERT_NE(decoded.image, nullptr);
    EXPECT_EQ(decoded.image->GetSize(), std::make_pair(c.width, c.height));
    if (c.tolerance < 0) {  // a damaged file has no reference to meet
      EXPECT_TRUE(decoded.image->IsFinished());
      continue;
    }
    const std::vector<std::uint8_t> reference = ReferencePixels(c.name);
    ASSERT_EQ(reference.size(), static_cast<std::size_t>(c.width) * c.height * 4);
    const Kestrune::Window::PixelView view = decoded.image->View();
    int worst = 0;
    for (int i = 0; i < c.width * c.height; ++i) {
      const std::uint8_t* want = &reference[4 * i];
      // Compared premultiplied, as the surfaces hold them.
      const std::uint32_t expected = Kestrune::Window::PremultipliedPixel(want[0], want[1], want[2], want[3]);
      const std::uint32_t got = view.At(i % c.width, i / c.width);
      for (int shift = 0; shift < 32; shift += 8) {
        worst = std::max(
            worst, std::abs(static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((expected >> shift) & 0xFF)));
      }
    }
    EXPECT_LE(worst, c.tolerance);
  }
}

// The cache over the installer data: files are put where the data locator finds them.
class ImageCacheTest : public Kestrune::Installer::Testing::LocalInstallerDataSandbox {
 protected:
  void SetUp() override { KESTRUNE_REQUIRE_TOOLS("convert-im6.q16"); }
  ~ImageCacheTest() override {
    ReleaseImageCache();
    ReleaseFileDataCache();
  }
  void Put(const std::string& name, const std::string& arguments) {
    std::filesystem::copy_file(
        MakePicture(pictures_, "made" + std::filesystem::path(name).extension().string(), arguments), Temporary(name),
        std::filesystem::copy_options::overwrite_existing);
  }
  // The errors log as written so far (the empty text when there is none).
  static std::string ReadErrorsLog() {
    Kestrune::Log::CloseAll();
    void* block = nullptr;
    std::uint32_t size = 0;
    if (!Kestrune::File::ReadFileToBuffer(GetInstallerErrorsLogPath(), &block, &size)) return {};
    const std::string log(static_cast<const char*>(block), size);
    Kestrune::Memory::FreeBlock(block);
    return log;
  }
  Kestrune::Testing::TemporaryFolder pictures_;
};

TEST_F(ImageCacheTest, StillsAreSharedAndAnimationsHaveOneInstancePerUser) {
  Put("back.jpg", "-size 8x8 xc:red");
  Put("button.png", "-size 4x2 xc:blue");
  Image* still = LoadCachedImage(data_, "back.jpg");
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(LoadCachedImage(data_, "BACK.JPG"), still);  // letter case makes no other entry
  EXPECT_EQ(CountCachedImages("back.jpg"), 1u);

  Image* first = LoadCachedImage(data_, "button.png");
  Image* second = LoadCachedImage(data_, "button.png");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  first->Release();
  EXPECT_EQ(LoadCachedImage(data_, "button.png"), first);  // the freed instance comes back
  EXPECT_EQ(CountCachedImages("button.png"), 2u);

  ImageRef holder;
  first->Release();
  holder.Set(first);
  EXPECT_NE(LoadCachedImage(data_, "button.png"), first);
  holder.Release();
  EXPECT_EQ(holder.Get(), nullptr);
}

// The next user of a whole still gets its own instance with the very pixels a decode gives; an
// animation is decoded again, so each user has its own frames.
TEST_F(ImageCacheTest, AStillsNextInstanceHoldsItsPixelsAndAnAnimationStartsItsOwn) {
  Put("gradient.png", "-size 23x7 gradient:'rgba(255,0,0,0.3)'-'rgba(0,0,255,0.9)'");
  Put("spin.mng", "-delay 10 -size 6x4 xc:'rgba(255,0,0,0.5)' xc:lime");
  struct Case {
    const char* name;
    bool finished;
  };
  for (const Case& c : {Case{"gradient.png", true}, Case{"spin.mng", false}}) {
    SCOPED_TRACE(c.name);
    Image* first = LoadCachedImage(data_, c.name);
    ASSERT_NE(first, nullptr);
    // A still not drawn yet is finished already, and drawing it is no change a page must show.
    EXPECT_EQ(first->IsFinished(), c.finished);
    if (c.finished) {
      EXPECT_FALSE(first->Update());
    }
    Image* second = LoadCachedImage(data_, c.name);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->GetSize(), first->GetSize());
    EXPECT_EQ(second->GetBitsPerPixel(), 32);
    EXPECT_EQ(second->IsFinished(), c.finished);
    const auto [width, height] = first->GetSize();
    const std::size_t bytes = static_cast<std::size_t>(width) * height * 4;
    EXPECT_EQ(std::memcmp(first->GetPixels(), second->GetPixels(), bytes), 0);
    // A fresh decode of the same file is what the copy must equal.
    MNGImage decoded;
    const std::vector<std::uint8_t> file = ReadFileBytes(Temporary(c.name));
    ASSERT_TRUE(decoded.Open(file));
    EXPECT_EQ(std::memcmp(decoded.GetPixels(), second->GetPixels(), bytes), 0);
    // Released and asked for again, an instance comes back rather than a third one.
    second->Release();
    EXPECT_EQ(LoadCachedImage(data_, c.name), second);
    EXPECT_EQ(CountCachedImages(c.name), 2u);
  }
}

TEST_F(ImageCacheTest, NamesWithoutALoaderOrOutsideTheDataGiveNoImage) {
  Put("back.jpeg", "-size 8x8 xc:red");
  EXPECT_EQ(LoadCachedImage(data_, "back.jpeg"), nullptr);
  EXPECT_EQ(CountCachedImages("back.jpeg"), 0u);
  EXPECT_EQ(LoadCachedImage(data_, "noextension"), nullptr);
  // A picture outside the temporary data folder, named by a way out of it.
  Put("inside.png", "-size 2x2 xc:red");
  const std::string outside = sandbox_.Join("outside.png");
  std::filesystem::copy_file(Temporary("inside.png"), outside);
  for (const std::string& name :
       {std::string("..\\outside.png"), std::string("../outside.png"), outside, std::string("Z:") + outside}) {
    EXPECT_EQ(LoadCachedImage(data_, name), nullptr) << name;
  }
}

TEST_F(ImageCacheTest, APictureThatCouldNotBeReadLoadsOnceItIsThere) {
  EXPECT_EQ(LoadCachedImage(data_, "late.png"), nullptr);
  Put("late.png", "-size 3x3 xc:red");
  Image* image = LoadCachedImage(data_, "late.png");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetSize(), std::make_pair(3, 3));
}

// A JPEG that ends early still shows what it holds, and the errors log names it as damaged.
TEST_F(ImageCacheTest, ADamagedJPEGLoadsAndIsNamedInTheErrorsLog) {
  Put("whole.jpg", "-size 200x150 gradient:red-blue -quality 95");
  const std::vector<std::uint8_t> bytes = ReadFileBytes(Temporary("whole.jpg"));
  Kestrune::Testing::WriteFileBytes(Temporary("damaged.jpg"), {bytes.begin(), bytes.begin() + bytes.size() / 2});
  Image* image = LoadCachedImage(data_, "damaged.jpg");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->GetSize(), std::make_pair(200, 150));
  const std::string log = ReadErrorsLog();
  EXPECT_NE(log.find("damaged.jpg: damaged JPEG picture ("), std::string::npos) << log;
}

// A picture over the decoder's limits gives no image, and the errors log says which limit it passed.
TEST_F(ImageCacheTest, APictureOverItsLimitsIsRefusedAndNamedInTheErrorsLog) {
  using namespace Kestrune::Installer::Testing;
  Kestrune::Testing::WriteFileBytes(Temporary("Spinner.mng"),
                                    Stream({AnimationHeader(4, 4), RepeatForEver(), Chunk("MEND")}));
  EXPECT_EQ(LoadCachedImage(data_, "Spinner.mng"), nullptr);
  const std::string log = ReadErrorsLog();
  EXPECT_NE(log.find("Spinner.mng: picture refused: it repeats without an image to show"), std::string::npos) << log;
}

// Movies: one instance per user, opened on first use; one not there yet is a finished picture of 0 x 0
// until it arrives. The headless backend's clock paces the picture; Stop holds it until Restart.
TEST_F(ImageCacheTest, MoviesOpenOnFirstUseAndHaveOneInstancePerUser) {
  KESTRUNE_REQUIRE_TOOLS("ffmpeg");
  auto backend = Kestrune::Window::MakeHeadlessWindowBackend();
  backend->UseVirtualClock(0);
  Kestrune::Window::SetWindowBackend(backend.get());
  Image* late = LoadCachedImage(data_, "intro.OGV");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late->GetSize(), std::make_pair(0, 0));
  EXPECT_EQ(late->GetBitsPerPixel(), 0);
  EXPECT_EQ(late->GetPixels(), nullptr);
  EXPECT_TRUE(late->IsFinished());
  EXPECT_FALSE(late->Update());
  int status = -1;
  RunCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc=s=40x30:r=10:d=1 -c:v libtheora -flags +bitexact '" +
                 Temporary("intro.ogv") + "' 2>&1",
             &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(late->GetSize(), std::make_pair(40, 30));
  EXPECT_EQ(late->GetBitsPerPixel(), 32);
  EXPECT_NE(late->GetPixels(), nullptr);
  EXPECT_FALSE(late->IsFinished());
  Image* second = LoadCachedImage(data_, "intro.ogv");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, late);
  EXPECT_EQ(CountCachedImages("intro.ogv"), 2u);
  second->Update();
  backend->AdvanceClock(100);
  EXPECT_TRUE(second->Update());
  EXPECT_FALSE(late->Update());  // each instance keeps its own clock: the first started only now
  second->Stop();                // a stopped movie keeps its picture and no longer advances
  backend->AdvanceClock(300);
  EXPECT_FALSE(second->Update());
  EXPECT_TRUE(late->Update());
  second->Restart();
  backend->AdvanceClock(100);
  EXPECT_TRUE(second->Update());
  EXPECT_EQ(LoadCachedImage(data_, "movie.ogm")->GetSize(), std::make_pair(0, 0));
  ReleaseImageCache();
  Kestrune::Window::SetWindowBackend(nullptr);
}

TEST_F(ImageCacheTest, CustomCursorsAreKeptPerPath) {
  auto backend = Kestrune::Window::MakeHeadlessWindowBackend();
  Put("hand.png", "-size 16x16 xc:red");
  Put("grab.png", "-size 8x8 xc:blue");
  const Kestrune::Window::CursorId* hand = LoadCustomCursor(*backend, data_, "hand.png");
  const Kestrune::Window::CursorId* grab = LoadCustomCursor(*backend, data_, "grab.png");
  ASSERT_NE(*hand, 0u);
  ASSERT_NE(*grab, 0u);
  EXPECT_NE(*hand, *grab);
  EXPECT_EQ(LoadCustomCursor(*backend, data_, "HAND.png"), hand);
  SetCursorIfAny(*backend, grab);
  EXPECT_EQ(backend->GetCurrentCursor(), *grab);
  SetCursorIfAny(*backend, LoadCustomCursor(*backend, data_, "missing.png"));  // failed: the cursor stays
  SetCursorIfAny(*backend, nullptr);
  EXPECT_EQ(backend->GetCurrentCursor(), *grab);
  SetWaitCursor(*backend);
  EXPECT_EQ(backend->GetCurrentCursor(), Kestrune::Window::WaitCursor);
  SetArrowCursor(*backend);
  EXPECT_EQ(backend->GetCurrentCursor(), Kestrune::Window::ArrowCursor);
}

// A 3 x 2 JPEG-like picture whose pixels are their index.
std::unique_ptr<StillImage> IndexPicture() {
  std::vector<std::uint8_t> rgb;
  for (std::uint8_t i = 0; i < 6; ++i) rgb.insert(rgb.end(), {0, 0, i});
  return std::make_unique<StillImage>(3, 2, 24, rgb, true);
}

TEST(PageMask, HitTestReadsThePixelAtThePointAndNothingOutside) {
  const auto picture = IndexPicture();
  struct Case {
    int x, y;
    std::uint32_t hitValue;
    bool hit;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, true},   {2, 1, 5, true},   {1, 0, 5, false},
      {3, 0, 3, false},  {4, 0, 4, false},  // beyond the width, not the next row's pixels
      {-1, 1, 2, false},                    // before a row, not the previous row's last
      {0, 2, 6, false},  {3, 1, 6, false},  // one past the last pixel
      {-1, 0, 0, false}, {0, -1, 0, false},
  };
  for (const Case& c : cases) {
    PageMask mask;
    mask.image = picture.get();
    mask.hitValue = c.hitValue;
    EXPECT_EQ(mask.HitTest(c.x, c.y), c.hit) << c.x << "," << c.y;
  }
  EXPECT_FALSE(PageMask().HitTest(0, 0));
  // A 32-bit mask compares the whole premultiplied word, alpha included.
  Surface pixels(2, 1);
  pixels.Pixels()[1] = 0x80800000;  // half-transparent red
  const std::vector<std::uint8_t> png = Kestrune::Window::EncodePng(pixels);
  MNGImage picture32;
  ASSERT_TRUE(picture32.Open(png));
  PageMask mask;
  mask.image = &picture32;
  mask.hitValue = 0x80800000;
  EXPECT_TRUE(mask.HitTest(1, 0));
  EXPECT_FALSE(mask.HitTest(0, 0));
  mask.hitValue = 0x800000;
  EXPECT_FALSE(mask.HitTest(1, 0));
}

TEST(DrawImage, FillsFirstAndDrawsTwentyFourBitPicturesOpaque) {
  const auto picture = IndexPicture();
  Surface target(4, 3);
  target.Fill(target.Bounds(), 0xFFFFFFFF);
  DrawImage(target, *picture, 1, 1, {0, 0, 3, 2}, 255, true);
  EXPECT_EQ(target.Pixel(0, 0), 0xFF000000u);  // filled black
  EXPECT_EQ(target.Pixel(1, 1), 0xFF000000u);
  EXPECT_EQ(target.Pixel(3, 2), 0xFF000005u);
  // A zero-size area draws nothing, but the fill still happens.
  target.Fill(target.Bounds(), 0xFFFFFFFF);
  DrawImage(target, *picture, 0, 0, {1, 0, 1, 2}, 255, true);
  EXPECT_EQ(target.Pixel(0, 0), 0xFF000000u);
  // Half alpha over white.
  target.Fill(target.Bounds(), 0xFFFFFFFF);
  DrawImage(target, *picture, 0, 0, {0, 0, 3, 2}, 128, false);
  EXPECT_EQ(target.Pixel(0, 0), 0xFF7F7F7Fu);
}

}  // namespace
