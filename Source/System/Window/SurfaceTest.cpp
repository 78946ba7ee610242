#include "Source/System/Window/Surface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"
#include "Tests/Support/RequiredTools.h"
#include "Tests/Support/TemporaryFolder.h"

using namespace Kestrune::Window;
using Kestrune::Testing::RunCommand;

namespace {

// The examples of the pixel conversions: JPEG rows are R, G, B; straight B, G, R, A is premultiplied
// with floor(c * A / 255).
TEST(Surface, ConvertsTwentyFourAndThirtyTwoBitPixels) {
  Surface surface(2, 1);
  const std::uint8_t rgb[] = {0x10, 0x20, 0x30, 0xFF, 0x00, 0x80};
  ASSERT_TRUE(surface.ConvertPixels(rgb, 2, 24));
  EXPECT_EQ(surface.Pixel(0, 0), 0xFF102030u);
  EXPECT_EQ(surface.Pixel(1, 0), 0xFFFF0080u);
  const std::uint8_t bgra[] = {200, 100, 50, 128, 255, 255, 255, 0};
  ASSERT_TRUE(surface.ConvertPixels(bgra, 2, 32));
  EXPECT_EQ(surface.Pixel(0, 0), 0x80193264u);  // A 128, R 25, G 50, B 100
  EXPECT_EQ(surface.Pixel(1, 0), 0u);
  EXPECT_FALSE(surface.ConvertPixels(rgb, 2, 16));
  EXPECT_FALSE(surface.ConvertPixels(rgb, 3, 24));  // more pixels than the surface
}

TEST(Surface, CopyPixelsOnlyWhenTheRunFits) {
  Surface surface(3, 2);
  const std::uint32_t words[] = {1, 2, 3};
  EXPECT_TRUE(surface.CopyPixels(words, 3, 3));  // ends exactly at the last pixel
  EXPECT_EQ(surface.Pixel(2, 1), 3u);
  EXPECT_FALSE(surface.CopyPixels(words, 4, 3));  // one pixel further
  EXPECT_EQ(surface.Pixel(0, 1), 1u);
  EXPECT_FALSE(surface.CopyPixels(words, ~std::uint64_t{0}, 2));  // the end wraps round
}

TEST(Surface, RefusesSizesAboveTheLimitBeforeAllocating) {
  EXPECT_EQ(Surface(16384, 2).Width(), 16384);
  EXPECT_EQ(Surface(2, 16384).Height(), 16384);
  for (const auto& [width, height] :
       std::vector<std::pair<int, int>>{{16385, 1}, {1, 16385}, {16384, 16384}, {0, 5}, {-1, 5}}) {
    const Surface surface(width, height);
    EXPECT_TRUE(surface.IsEmpty()) << width << " x " << height;
    EXPECT_EQ(surface.Width(), 0);
  }
}

// Blends of one source pixel over one destination pixel at several constant alphas, against the
// formula Dst = Src * a + Dst * (1 - SrcA * a) computed in floating point by python.
TEST(Surface, BlendFollowsTheAlphaBlendFormula) {
  KESTRUNE_REQUIRE_TOOLS("python3");
  const std::vector<std::uint32_t> sources = {0xFF102030, 0x80193264, 0x00000000, 0x40404040, 0xFFFFFFFF};
  const std::vector<std::uint32_t> destinations = {0xFF808080, 0x00000000, 0xFF0000FF, 0x20101010};
  const std::vector<int> alphas = {0, 1, 128, 254, 255};
  std::ostringstream script;
  script << "python3 -c '\n"
            "for s in [";
  for (std::uint32_t s : sources) script << s << ",";
  script << "]:\n for d in [";
  for (std::uint32_t d : destinations) script << d << ",";
  script << "]:\n  for a in [";
  for (int a : alphas) script << a << ",";
  script << "]:\n"
            "   sa = (s >> 24) / 255 * a / 255\n"
            "   print(\" \".join(str(round(min(255, ((s >> k) & 255) * a / 255 + ((d >> k) & 255) * (1 - sa)))) for k "
            "in (0, 8, 16, 24)))\n"
            "'";
  std::istringstream expected(RunCommand(script.str()));
  for (std::uint32_t s : sources) {
    for (std::uint32_t d : destinations) {
      for (int a : alphas) {
        Surface source(1, 1), destination(1, 1);
        source.Pixels()[0] = s;
        destination.Pixels()[0] = d;
        destination.Blend(source.View(), source.Bounds(), 0, 0, static_cast<std::uint8_t>(a));
        const std::uint32_t got = destination.Pixel(0, 0);
        for (int shift = 0; shift < 32; shift += 8) {
          int want = -1;
          ASSERT_TRUE(expected >> want);
          EXPECT_NEAR(static_cast<int>((got >> shift) & 0xFF), want, 1)
              << std::hex << "src " << s << " dst " << d << " alpha " << std::dec << a << " channel " << shift / 8;
        }
        if (a == 0) {
          EXPECT_EQ(got, d);
        }
        if (a == 255 && (s >> 24) == 255) {
          EXPECT_EQ(got, s);
        }
      }
    }
  }
}

// Each drawing operation over the whole surface changes only the pixels inside the clip; a clip that
// reaches outside the surface is cut to it, and clearing it makes the whole surface drawable again.
TEST(Surface, DrawingStaysInsideTheClip) {
  Surface picture(6, 4);
  picture.Fill(picture.Bounds(), 0xFF336699);
  const std::vector<std::uint8_t> coverage(6 * 4, 200);
  struct Case {
    const char* what;
    std::function<void(Surface&)> draw;
  };
  const std::vector<Case> cases = {
      {"fill", [](Surface& s) { s.Fill(s.Bounds(), 0xFF112233); }},
      {"blend", [&](Surface& s) { s.Blend(picture.View(), picture.Bounds(), 0, 0, 255); }},
      {"blend at half alpha", [&](Surface& s) { s.Blend(picture.View(), picture.Bounds(), 0, 0, 128); }},
      {"copy", [&](Surface& s) { s.Copy(picture, picture.Bounds(), 0, 0); }},
      {"coverage", [&](Surface& s) { s.BlendCoverage(coverage.data(), 6, 4, 0, 0, {0xFFFFFFFF}); }},
  };
  const std::vector<Rect> clips = {{1, 1, 4, 3}, {-5, -5, 2, 2}, {4, 2, 60, 60}, {3, 3, 3, 3}};
  for (const Case& c : cases) {
    Surface whole(6, 4);
    c.draw(whole);
    for (const Rect& clip : clips) {
      Surface clipped(6, 4);
      clipped.SetClip(clip);
      c.draw(clipped);
      const Rect inside = clipped.Clip();
      for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
          const bool in = x >= clip.left && x < clip.right && y >= clip.top && y < clip.bottom;
          EXPECT_EQ(clipped.Pixel(x, y), in ? whole.Pixel(x, y) : 0u)
              << c.what << " clip " << clip.left << "," << clip.top << " at " << x << "," << y;
        }
      }
      EXPECT_GE(inside.left, 0);
      EXPECT_GE(inside.top, 0);
      EXPECT_LE(inside.right, 6);
      EXPECT_LE(inside.bottom, 4);
      clipped.ClearClip();
      EXPECT_EQ(clipped.Clip(), clipped.Bounds());
      c.draw(clipped);
      EXPECT_EQ(clipped.Pixel(5, 0), whole.Pixel(5, 0)) << c.what << ": drawn everywhere again";
    }
  }
}

// R, G, B rows draw as their opaque 32-bit words would, at full and at partial constant alpha, and
// within the cut area only.
TEST(Surface, TwentyFourBitRowsBlendAsTheirOpaqueWords) {
  const std::vector<std::uint8_t> rgb = {0x10, 0x20, 0x30, 0xF0, 0x80, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF};
  const PixelView view{rgb.data(), 2, 2, 24};
  Surface words(2, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) words.Row(y)[x] = view.At(x, y);
  }
  for (int alpha : {255, 128, 1}) {
    for (const Rect& area : {Rect{0, 0, 2, 2}, Rect{1, 0, 2, 2}}) {
      Surface fromRows(3, 3), fromWords(3, 3);
      fromRows.Fill(fromRows.Bounds(), 0x80402010);
      fromWords.Fill(fromWords.Bounds(), 0x80402010);
      fromRows.Blend(view, area, 1, 1, static_cast<std::uint8_t>(alpha));
      fromWords.Blend(words.View(), area, 1, 1, static_cast<std::uint8_t>(alpha));
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
          EXPECT_EQ(fromRows.Pixel(x, y), fromWords.Pixel(x, y)) << "alpha " << alpha << " at " << x << "," << y;
        }
      }
    }
  }
}

// Where a 2 x 2 source lands on a 4 x 3 destination for source rectangles and points that reach
// outside: what is outside either one is cut, and the rest stays where it belongs.
TEST(Surface, BlendCutsTheSourceAndTheDestinationTogether) {
  struct Case {
    const char* name;
    Rect area;
    int x, y;
    std::vector<std::string> rows;  // destination after the blend: '.' untouched, a..d the source pixel
  };
  const std::vector<Case> cases = {
      {"whole", {0, 0, 2, 2}, 1, 1, {"....", ".ab.", ".cd."}},
      {"negative source corner", {-1, -1, 2, 2}, 0, 0, {"....", ".ab.", ".cd."}},
      {"beyond the source", {1, 1, 5, 5}, 0, 0, {"d...", "....", "...."}},
      {"negative point", {0, 0, 2, 2}, -1, -1, {"d...", "....", "...."}},
      {"past the right and bottom", {0, 0, 2, 2}, 3, 2, {"....", "....", "...a"}},
      {"entirely outside", {0, 0, 2, 2}, 4, 0, {"....", "....", "...."}},
      {"zero width", {1, 0, 1, 2}, 0, 0, {"....", "....", "...."}},
      {"zero height", {0, 1, 2, 1}, 0, 0, {"....", "....", "...."}},
  };
  Surface source(2, 2);
  for (int i = 0; i < 4; ++i) source.Pixels()[i] = 0xFF000000u | ('a' + i);
  for (const Case& c : cases) {
    Surface destination(4, 3);
    destination.Blend(source.View(), c.area, c.x, c.y, 255);
    std::vector<std::string> rows;
    for (int y = 0; y < 3; ++y) {
      std::string row;
      for (int x = 0; x < 4; ++x)
        row += destination.Pixel(x, y) == 0 ? '.' : static_cast<char>(destination.Pixel(x, y) & 0xFF);
      rows.push_back(row);
    }
    EXPECT_EQ(rows, c.rows) << c.name;
  }
}

// Coverage tinting: A = c, colour * c / 255 truncated, then blended at alpha 255; the highlight columns
// take the second colour; a colour with alpha 0 draws nothing.
TEST(Surface, BlendCoverageTintsAndHighlights) {
  const std::uint8_t coverage[] = {255, 127, 15, 0};
  Surface surface(4, 1);
  surface.BlendCoverage(coverage, 4, 1, 0, 0, {0xFFC08040, 0xFF0000FF, 1, 2});
  EXPECT_EQ(surface.Pixel(0, 0), 0xFFC08040u);
  EXPECT_EQ(surface.Pixel(1, 0), 0x7F00007Fu);  // highlight colour
  EXPECT_EQ(surface.Pixel(2, 0), 0x0F000000u | (0xC0 * 15 / 255) << 16 | (0x80 * 15 / 255) << 8 | 0x40 * 15 / 255);
  EXPECT_EQ(surface.Pixel(3, 0), 0u);

  Surface untouched(4, 1);
  untouched.BlendCoverage(coverage, 4, 1, 0, 0, {0x00FFFFFF, 0xFFFFFFFF, 0, 4});
  EXPECT_EQ(untouched.Pixel(0, 0), 0u);

  Surface clipped(2, 1);
  clipped.BlendCoverage(coverage, 4, 1, -1, 0, {0xFFFFFFFF});
  EXPECT_EQ(clipped.Pixel(0, 0), 0x7F7F7F7Fu);
  EXPECT_EQ(clipped.Pixel(1, 0), 0x0F0F0F0Fu);
}

// PNG export against ImageMagick's reading of it, and our own decoder on the same file.
TEST(Surface, PngExportReadsBackThroughImageMagick) {
  KESTRUNE_REQUIRE_TOOLS("convert-im6.q16");
  Kestrune::Testing::TemporaryFolder folder;
  Surface surface(3, 2);
  surface.Pixels()[0] = 0xFFFF0000;
  surface.Pixels()[1] = 0x80008000;  // half-transparent green: straight 0, 255, 0
  surface.Pixels()[5] = 0xFF0000FF;
  const std::string path = folder.Join("out.png");
  ASSERT_TRUE(WritePngFile(surface, path));
  const std::string text = RunCommand("convert-im6.q16 '" + path + "' -depth 8 txt:- | tail -n +2 | awk '{print $3}'");
  EXPECT_EQ(text, "#FF0000FF\n#00FF0080\n#00000000\n#00000000\n#00000000\n#0000FFFF\n");
  const std::vector<std::uint8_t> bytes = Kestrune::Testing::ReadFileBytes(path);
  Surface decoded;
  ASSERT_TRUE(DecodePng(bytes.data(), bytes.size(), &decoded));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(decoded.Pixels()[i], surface.Pixels()[i]) << i;
}

}  // namespace
