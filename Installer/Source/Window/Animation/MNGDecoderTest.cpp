// The decoder on fixtures ImageMagick makes, paced by the headless backend's virtual clock.
#include "Installer/Source/Window/Animation/MNGDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Installer/Source/Window/Animation/Test/MNGStreams.h"
#include "Source/System/Window/WindowBackend.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Installer;
using namespace Kestrune::Installer::Testing;

namespace {

constexpr std::uint32_t Red = 0xFFFF0000;
constexpr std::uint32_t Lime = 0xFF00FF00;

// A chunk whose data is 16-bit object ids, then the given bytes.
Bytes IdChunk(const char (&type)[5], std::initializer_list<std::uint16_t> ids, const Bytes& rest = {}) {
  Bytes data;
  for (std::uint16_t id : ids)
    data.insert(data.end(), {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)});
  data.insert(data.end(), rest.begin(), rest.end());
  return Chunk(type, data);
}

// A SHOW of the objects first to last in the mode (0 shows them, 1 hides them).
Bytes Show(std::uint16_t first, std::uint16_t last, std::uint8_t mode) {
  return IdChunk("SHOW", {first, last}, {mode});
}

// A DEFI that makes the next image object 5, shown.
const Bytes Object5 = IdChunk("DEFI", {5}, {0, 0});

class MNGDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
    backend_->UseVirtualClock(1000);
    Kestrune::Window::SetWindowBackend(backend_.get());
  }
  void TearDown() override { Kestrune::Window::SetWindowBackend(nullptr); }

  // Opens the decoder on a picture ImageMagick makes from the arguments.
  void Open(const std::string& arguments, const std::string& name) {
    const std::string path = folder_.Join(name);
    int status = -1;
    Kestrune::Testing::RunCommand("convert-im6.q16 " + arguments + " -strip '" + path + "'", &status);
    ASSERT_EQ(status, 0);
    bytes_ = Kestrune::Testing::ReadFileBytes(path);
    OpenBytes();
  }
  void OpenBytes() {
    decoder_.Open(bytes_.data(), static_cast<std::uint32_t>(bytes_.size()), false, MNGCanvasType::BGRA8Premultiplied);
    canvas_.assign(static_cast<std::size_t>(decoder_.GetWidth()) * decoder_.GetHeight(), 0xDEADBEEF);
  }
  bool Update() { return decoder_.Update(canvas_.data()); }

  std::unique_ptr<Kestrune::Window::HeadlessWindowBackend> backend_ = Kestrune::Window::MakeHeadlessWindowBackend();
  Kestrune::Testing::TemporaryFolder folder_;
  std::vector<std::uint8_t> bytes_;
  MNGDecoder decoder_;
  std::vector<std::uint32_t> canvas_;
};

TEST_F(MNGDecoderTest, AStillIsDrawnOnceAndThenFinished) {
  Open("-size 5x3 xc:red", "still.png");
  EXPECT_EQ(decoder_.GetWidth(), 5);
  EXPECT_EQ(decoder_.GetHeight(), 3);
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[0], Red);
  EXPECT_EQ(canvas_[14], Red);
  EXPECT_TRUE(decoder_.IsHalted());
  backend_->AdvanceClock(1000);
  EXPECT_FALSE(Update());
  decoder_.Restart();  // nothing to start over
  EXPECT_FALSE(Update());
  EXPECT_TRUE(decoder_.IsHalted());
}

// Frames follow their delays on the clock; a restart clears the canvas and begins at the first frame.
TEST_F(MNGDecoderTest, FramesComeWhenTheirDelayIsOver) {
  Open("-delay 10 -loop 0 -size 4x2 xc:red xc:lime", "two.mng");
  ASSERT_EQ(decoder_.GetWidth(), 4);
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[0], Red);
  backend_->AdvanceClock(50);
  EXPECT_FALSE(Update());
  EXPECT_EQ(canvas_[0], Red);
  backend_->AdvanceClock(60);
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[7], Lime);
  EXPECT_FALSE(decoder_.IsHalted());
  decoder_.Restart();
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[0], Red);
}

// A looping animation without delays would redraw for ever: one update draws a bounded number of
// frames and returns.
TEST_F(MNGDecoderTest, ZeroDelaysCannotHoldTheUIThread) {
  Open("-delay 0 -loop 0 -size 4x2 xc:red xc:lime", "busy.mng");
  ASSERT_EQ(decoder_.GetWidth(), 4);
  for (int i = 0; i < 3; ++i) {
    Update();
    EXPECT_FALSE(decoder_.IsHalted());
  }
}

TEST_F(MNGDecoderTest, RestartBeforeTheFirstFrameKeepsItsWait) {
  Open("-delay 10 -loop 0 -size 4x2 xc:red xc:lime", "wait.mng");
  backend_->AdvanceClock(30);
  decoder_.Restart();  // the first frame was due at once; it still is
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[0], Red);
}

TEST_F(MNGDecoderTest, DamagedStreamsHalt) {
  Open("-delay 10 -size 40x20 xc:red xc:lime xc:blue", "three.mng");
  bytes_.resize(bytes_.size() / 2);
  OpenBytes();
  EXPECT_EQ(decoder_.GetWidth(), 40);  // the header was read
  Update();
  EXPECT_TRUE(decoder_.IsHalted());

  bytes_ = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0};
  OpenBytes();
  EXPECT_EQ(decoder_.GetWidth(), 0);
  EXPECT_TRUE(decoder_.IsHalted());
  EXPECT_FALSE(Update());
}

// Streams made to hurt: each is refused (halted, no size, the reason) before it can spin, draw outside
// the canvas or take memory its size does not call for.
TEST_F(MNGDecoderTest, HostileStreamsAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    Bytes stream;
    const char* refusal;
  };
  const Bytes shown = RedImage(4, 4);
  const std::vector<Case> cases = {
      {"a repeat with nothing to show", Stream({AnimationHeader(4, 4), RepeatForEver(), Chunk("MEND")}),
       "it repeats without an image to show"},
      {"a show of the first frame with nothing to show",
       Stream({AnimationHeader(4, 4), RepeatForEver(2), Chunk("MEND")}), "it repeats without an image to show"},
      {"a loop with nothing in it",
       Stream({AnimationHeader(4, 4), Loop(0x7FFFFFFF), Chunk("ENDL", {0}), shown, Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"a repeat of a hidden image", Stream({AnimationHeader(4, 4), RepeatForEver(), Hidden(1), shown, Chunk("MEND")}),
       "it repeats without an image to show"},
      {"a loop of a hidden image",
       Stream({AnimationHeader(4, 4), Loop(0x7FFFFFFF), Hidden(1), shown, Chunk("ENDL", {0}), Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"a loop of an image hidden by a flag of neither 0 nor 1",
       Stream({AnimationHeader(4, 4), Loop(0x7FFFFFFF), Chunk("DEFI", {0, 0x42, 0x41, 0x53}), shown, Chunk("ENDL", {0}),
               Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"an image of no height", Stream({AnimationHeader(4, 4), ImageHeader(4, 0, 8, 6), Chunk("IEND"), Chunk("MEND")}),
       "an image is empty or larger than a picture may be"},
      {"an image whose pixels pass 32 bits, its rows stored",
       Stream({AnimationHeader(4, 4), ImageHeader(0x40000004, 4, 8, 6),
               Chunk("IDAT", {0x78, 0x9C, 0x63, 0, 0, 0, 1, 0, 1}), Chunk("IEND"), Chunk("MEND")}),
       "an image is empty or larger than a picture may be"},
      {"a repeat of an image of no width",
       Stream(
           {AnimationHeader(4, 4), RepeatForEver(), Frame(0), ImageHeader(0, 4, 8, 6), Chunk("IEND"), Chunk("MEND")}),
       "an image is empty or larger than a picture may be"},
      {"an unclosed loop with nothing after it", Stream({AnimationHeader(4, 4), shown, Loop(1000), Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"an image far larger than the canvas",
       Stream({AnimationHeader(4, 4), ImageHeader(4096, 4096, 16, 6), Chunk("IEND"), Chunk("MEND")}),
       "it needs more memory than a picture of its size"},
      {"an image of 30000 x 30000 in a canvas of 4 x 4",
       Stream({AnimationHeader(4, 4), ImageHeader(30000, 30000, 16, 6), Chunk("IEND"), Chunk("MEND")}),
       "an image is empty or larger than a picture may be"},
      {"a repeat of a show of an object never made",
       Stream({AnimationHeader(4, 4), RepeatForEver(), Show(5, 5, 0), Chunk("MEND")}),
       "it repeats without an image to show"},
      {"a loop of a show of a discarded object",
       Stream({AnimationHeader(4, 4), Object5, shown, IdChunk("DISC", {5}), Loop(0x7FFFFFFF), Show(5, 5, 0),
               Chunk("ENDL", {0}), Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"a loop of a show that hides its object",
       Stream(
           {AnimationHeader(4, 4), Object5, shown, Loop(0x7FFFFFFF), Show(5, 5, 1), Chunk("ENDL", {0}), Chunk("MEND")}),
       "a loop repeats without an image to show"},
      {"a show counted up to 0x7FFF", Stream({AnimationHeader(4, 4), Show(0x5000, 0x7FFF, 0), Chunk("MEND")}),
       "a range of objects never ends"},
      {"a show counted down to 0x8000", Stream({AnimationHeader(4, 4), Show(0x9000, 0x8000, 2), Chunk("MEND")}),
       "a range of objects never ends"},
      {"a show of object 0x7FFF alone", Stream({AnimationHeader(4, 4), IdChunk("SHOW", {0x7FFF}), Chunk("MEND")}),
       "a range of objects never ends"},
      {"a move up to the largest id",
       Stream({AnimationHeader(4, 4), IdChunk("MOVE", {1, 0xFFFF}, Bytes(9, 0)), Chunk("MEND")}),
       "a range of objects never ends"},
      {"a clip up to the largest id",
       Stream({AnimationHeader(4, 4), IdChunk("CLIP", {1, 0xFFFF}, Bytes(17, 0)), Chunk("MEND")}),
       "a range of objects never ends"},
      {"a magnification of the largest id alone",
       Stream({AnimationHeader(4, 4), IdChunk("MAGN", {0xFFFF}), Chunk("MEND")}), "a range of objects never ends"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bytes_ = c.stream;
    OpenBytes();
    EXPECT_TRUE(decoder_.IsHalted());
    EXPECT_EQ(decoder_.GetWidth(), 0);
    ASSERT_NE(decoder_.GetRefusal(), nullptr);
    EXPECT_STREQ(decoder_.GetRefusal(), c.refusal);
  }
}

// libmng repeats an animation of frames without delays inside one call, never returning: the update
// stops it once it has drawn more rows than any frame needs, and the animation halts with its size.
TEST_F(MNGDecoderTest, AnAnimationThatWouldDrawForEverInOneUpdateHalts) {
  bytes_ = Stream({AnimationHeader(4, 4), RepeatForEver(), Frame(0), RedImage(4, 4), Chunk("MEND")});
  OpenBytes();
  ASSERT_EQ(decoder_.GetWidth(), 4);
  EXPECT_EQ(decoder_.GetRefusal(), nullptr);
  EXPECT_TRUE(Update());
  EXPECT_EQ(canvas_[15], Red);
  EXPECT_TRUE(decoder_.IsHalted());
  EXPECT_STREQ(decoder_.GetRefusal(), "it draws without end");
  decoder_.Restart();  // a refused stream stays halted
  EXPECT_FALSE(Update());
  EXPECT_TRUE(decoder_.IsHalted());
}

// An image placed outside the canvas draws no rows, so only the memory libmng asks for while it repeats
// the image shows the repeat: the update stops it as well.
TEST_F(MNGDecoderTest, ARepeatThatDrawsNothingHaltsInOneUpdate) {
  Bytes outside = {0, 1, 0, 0};
  AppendWord(outside, 1000);  // left of the image, far right of the canvas
  AppendWord(outside, 0);
  bytes_ =
      Stream({AnimationHeader(4, 4), RepeatForEver(), Frame(0), Chunk("DEFI", outside), RedImage(4, 4), Chunk("MEND")});
  OpenBytes();
  ASSERT_EQ(decoder_.GetWidth(), 4);
  EXPECT_EQ(decoder_.GetRefusal(), nullptr);
  Update();
  EXPECT_TRUE(decoder_.IsHalted());
  EXPECT_STREQ(decoder_.GetRefusal(), "it draws without end");
}

// The limits leave ordinary animations alone: a loop of shown images, and a repeat of one, play.
TEST_F(MNGDecoderTest, RepeatsAndLoopsOfImagesPlay) {
  const std::vector<Bytes> streams = {
      Stream({AnimationHeader(4, 4), RepeatForEver(), Frame(10), RedImage(4, 4), Chunk("MEND")}),
      Stream({AnimationHeader(4, 4), RepeatForEver(), Frame(10), Hidden(1), RedImage(4, 4), Chunk("DEFI", {0, 2, 0, 0}),
              RedImage(4, 4), Chunk("MEND")}),
      Stream({AnimationHeader(4, 4), Loop(0x7FFFFFFF), Frame(10), RedImage(4, 4), Chunk("ENDL", {0}), Chunk("MEND")}),
      // An object made hidden, then shown again and again.
      Stream({AnimationHeader(4, 4), Frame(10), Hidden(5), RedImage(4, 4), Loop(0x7FFFFFFF), Show(1, 9, 0),
              Chunk("ENDL", {0}), Chunk("MEND")}),
  };
  for (const Bytes& stream : streams) {
    bytes_ = stream;
    OpenBytes();
    EXPECT_EQ(decoder_.GetRefusal(), nullptr);
    ASSERT_EQ(decoder_.GetWidth(), 4);
    EXPECT_TRUE(Update());
    EXPECT_EQ(canvas_[15], Red);
    for (int i = 0; i < 5; ++i) {
      backend_->AdvanceClock(20);
      Update();
    }
    EXPECT_FALSE(decoder_.IsHalted());
    EXPECT_EQ(decoder_.GetRefusal(), nullptr);
  }
}

}  // namespace
