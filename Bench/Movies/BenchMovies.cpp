// Theora decode and colour conversion of every frame of a movie, as the player does them:
//   BenchMovies MOVIE.ogv ROUNDS
// prints "name value" lines (movies.sh sets them against ffmpeg).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Installer/Source/Window/Movies/FrameConversion.h"
#include "Installer/Source/Window/Movies/MovieReader.h"

using namespace Kestrune::Installer;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: BenchMovies MOVIE.ogv ROUNDS\n");
    return 2;
  }
  const int rounds = std::atoi(argv[2]);
  long frames = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    MovieReader reader(OpenMovieFile(argv[1]));
    if (!reader.Open() || !reader.HasVideo()) {
      std::fprintf(stderr, "%s: no picture\n", argv[1]);
      return 1;
    }
    const VideoFormat& format = reader.GetVideoFormat();
    std::vector<std::uint32_t> pixels(std::size_t{format.pictureWidth} * format.pictureHeight);
    th_ycbcr_buffer planes;
    while (reader.DecodeVideoFrame(planes)) {
      ConvertFrame(planes, format, pixels.data());
      ++frames;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("movie_frames %ld\nmovie_ours_seconds %.4f\nmovie_ours_ms_per_frame %.4f\n", frames, seconds,
              frames != 0 ? seconds * 1000 / frames : 0.0);
  return 0;
}
