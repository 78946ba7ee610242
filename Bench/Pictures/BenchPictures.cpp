// Pictures and texts: JPEG decodes against a plain in-process libjpeg decode of the same bytes, PNG
// decodes through the picture loader's decoder (pictures.sh sets them against pngtopnm), new and cached
// text runs, and the allocations of one drawn frame once its pictures and texts are cached:
//   BenchPictures PICTURE.jpg PICTURE.png FONT.ttf ROUNDS
// prints "name value" lines.
#include <cstdio>
// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "Installer/Source/Window/Fonts/Fonts.h"
#include "Installer/Source/Window/Pictures/ImageCache.h"
#include "Bench/Support/AllocationCount.h"

using namespace Kestrune::Installer;

namespace {

std::vector<std::uint8_t> ReadAll(const char* path) {
  std::ifstream input(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

// The reference: libjpeg with its standard error manager into one buffer, nothing else.
void PlainJPEGDecode(const std::vector<std::uint8_t>& bytes, std::vector<std::uint8_t>& pixels) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  pixels.resize(static_cast<std::size_t>(info.output_width) * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

template <class Work>
double Seconds(int rounds, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) work(round);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PICTURE.jpg PICTURE.png FONT.ttf ROUNDS\n", argv[0]);
    return 2;
  }
  const std::vector<std::uint8_t> jpeg = ReadAll(argv[1]);
  const std::vector<std::uint8_t> png = ReadAll(argv[2]);
  const int rounds = std::atoi(argv[4]);
  std::vector<std::uint8_t> plain;
  const double plainSeconds = Seconds(rounds, [&](int) { PlainJPEGDecode(jpeg, plain); });
  const double oursSeconds = Seconds(rounds, [&](int) { DecodeJPEGImage(jpeg.data(), jpeg.size()); });
  std::printf("jpeg_plain_seconds %.4f\njpeg_ours_seconds %.4f\njpeg_ratio %.3f\n", plainSeconds, oursSeconds,
              oursSeconds / plainSeconds);
  const double pngSeconds = Seconds(rounds, [&](int) {
    MNGImage image;
    image.Open(png);
  });
  std::printf("png_ours_seconds %.4f\n", pngSeconds);

  const auto font = LoadPrivateFont(argv[3]);
  if (font == nullptr) return 1;
  constexpr int TextRounds = 200;
  const double newSeconds = Seconds(TextRounds, [&](int round) {
    GetGlyphRun(font.get(), "Choose where to install the game " + std::to_string(round), 14, true);
  });
  std::printf("text_new_ms %.4f\n", newSeconds * 1000 / TextRounds);

  // One frame as a page draws it: a background, a picture with alpha and two texts (held as the
  // page holds them, so that no text is made for the call).
  const auto background = DecodeJPEGImage(jpeg.data(), jpeg.size());
  MNGImage button;
  button.Open(png);
  Kestrune::Window::Surface frame(800, 600);
  const std::string title = "Install |Dunmarrow|";
  const std::string next = "Next";
  auto draw = [&](int) {
    DrawImage(frame, *background, 0, 0, {0, 0, 800, 600}, 255, true);
    DrawImage(frame, button, 100, 100, {0, 0, 200, 100}, 200, false);
    DrawTextWithFont(frame, font.get(), title, 14, 20, 500, 0xFFFFFFFF, 0xFFFFC040, true);
    DrawTextWithFont(frame, font.get(), next, 12, 700, 550, 0xFFFFFFFF, 0xFFFFFFFF, false);
  };
  draw(0);  // caches the texts
  const double cachedSeconds = Seconds(
      TextRounds, [&](int) { DrawTextWithFont(frame, font.get(), next, 12, 700, 550, 0xFFFFFFFF, 0xFFFFFFFF, false); });
  std::printf("text_cached_ms %.4f\n", cachedSeconds * 1000 / TextRounds);
  std::printf("allocations_per_frame %.1f\n", Kestrune::Bench::AllocationsPerRun(10, [&] { draw(0); }));
  return 0;
}
