// Page drawing on the headless window, with the demo's installer data:
//   BenchPages "INSTALLER DATA.vda" PAGE_LOCALIZATION.xml PAGE_VISUALS.xml ROUNDS [MOVIE.ogv]
// builds the busiest page from the demo's pictures (its backdrop, 30 widgets, 20 texts) and prints
// "name value" lines: a full draw of it against a plain fill + blit + present of a picture of the same size (goal: at most 2), a frame tick
// with nothing changed (goal: under 0.05 ms, and nothing presented), and the heap allocations of a full
// frame and of an idle tick (goal: 0). With a movie, the same page also shows the demo's slideshow with
// the movie as its slide caption, and each frame tick that plays the movie's next frame is set against
// the plain present loop (goal: at most 2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/Conditions/Conditions.h"
#include "Installer/Source/Foundation/SymbolTableXML/SymbolTableXML.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Installer/Source/Pages/PageView/ProcessPageHost.h"
#include "Installer/Source/Flow/Startup/ProcessObjects.h"
#include "Bench/Support/AllocationCount.h"

using namespace Kestrune::Installer;

namespace {

template <class Work>
double Seconds(int rounds, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The temporary data folder, where unpacked installer data files are found.
std::string DataFolder() {
  std::string folder = GetInstallerTempFolder();
  for (char& c : folder) c = c == '\\' ? '/' : c;
  return folder;
}

bool LoadTable(SymbolTable& table, const char* root, const char* path) {
  SymbolTableParser parser(table, root, true);
  return parser.LoadXMLFromDisk(path).GetLevel() < StatusError;
}

// The busiest page: the demo's backdrop, 30 widgets of its pictures, 20 of them with texts, and `more`.
std::string BusiestPage(const std::string& more) {
  std::string page = "<page backdrop=\"Images/MainBackdrop.jpg\" font=\"DejaVuSans.ttf\">\n";
  for (int i = 0; i < 30; ++i) {
    const std::string position = std::to_string(20 + (i % 3) * 260) + "," + std::to_string(60 + (i / 3) * 50);
    page += i < 20 ? "<page_link label=\"Choice " + std::to_string(i) +
                         "\" image=\"Images/Button.png\" "
                         "image_over=\"Images/ButtonOver.png\" position=\"" +
                         position + "\"/>\n"
                   : "<panel image=\"Images/Check.png\" position=\"" + position + "\"/>\n";
  }
  return page + more + "</page>\n";
}

// The demo's slideshow with the movie as the caption of each slide, shown by a slide caption widget.
std::string SlideshowWithCaption(const std::string& movie) {
  return "<slideshow image=\"Images/Slide1.jpg\" image_text=\"" + movie +
         "\" position=\"180,70\" slide_pacing=\"8\">\n"
         "  <slide image=\"Images/Slide2.png\" image_text=\"" +
         movie +
         "\"/>\n"
         "  <slide image=\"Images/Slide3.jpg\" image_text=\"" +
         movie +
         "\"/>\n"
         "</slideshow>\n"
         "<slide_text position=\"180,288\" volume=\"80\"/>\n"
         "<prev_slide position=\"138,178\" image=\"Images/SlidePrev.png\"/>\n"
         "<next_slide position=\"630,178\" image=\"Images/SlideNext.png\"/>\n";
}

bool WriteDataFile(const std::string& name, const std::string& text) {
  std::FILE* file = std::fopen((DataFolder() + name).c_str(), "wb");
  return file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size() && std::fclose(file) == 0;
}

// The busiest page again with the slideshow, its caption the movie at `path`. Each tick moves the clock
// by one frame of a 25 frames per second movie, so every tick shows a new movie frame; the ticks are set
// against the plain loop run right after them. False when the page does not load or its caption does
// not play the movie (the ratio would mean nothing).
template <class PlainFrame>
bool MeasureMovieFrames(const char* path, int rounds, Kestrune::Window::HeadlessWindowBackend& backend,
                        PageFrontEnd& frontEnd, PlainFrame plainFrame) {
  constexpr std::uint64_t MovieFrameMilliseconds = 40;
  std::error_code copied;
  std::filesystem::copy_file(path, DataFolder() + "BenchCaption.ogv", std::filesystem::copy_options::overwrite_existing,
                             copied);
  if (copied || !WriteDataFile("BenchMovie.xml", BusiestPage(SlideshowWithCaption("BenchCaption.ogv"))) ||
      LoadPage(frontEnd.Host().Page(), "BenchMovie.xml").GetLevel() >= StatusError) {
    std::fprintf(stderr, "BenchPages: the page with the movie does not load\n");
    return false;
  }
  // Past the page's fades; the movie's own clock starts with its first frame tick.
  backend.AdvanceClock(20000);
  frontEnd.OnFrame();
  const std::uint64_t before = backend.GetPresentCount();
  const double movieSeconds = Seconds(rounds, [&] {
    backend.AdvanceClock(MovieFrameMilliseconds);
    frontEnd.OnFrame();
  });
  const std::uint64_t presents = backend.GetPresentCount() - before;
  const double plainSeconds = Seconds(rounds, plainFrame);
  const PageView& view = frontEnd.Host().Page();
  const Widget* caption = view.GetSlot(SlotSlideCaption);
  const auto [width, height] = caption != nullptr && caption->currentImage != nullptr ? caption->currentImage->GetSize()
                                                                                      : std::pair<int, int>{0, 0};
  std::printf(
      "movie_widgets %zu\nmovie_caption %dx%d\nmovie_presents %llu\nmovie_frame_ms %.4f\nmovie_plain_ms %.4f\n"
      "movie_ratio %.3f\n",
      view.GetWidgets().size(), width, height, static_cast<unsigned long long>(presents), movieSeconds * 1000 / rounds,
      plainSeconds * 1000 / rounds, movieSeconds / plainSeconds);
  if (width == 0 || presents != static_cast<std::uint64_t>(rounds)) {
    std::fprintf(stderr, "BenchPages: the slide caption does not play the movie, so the ratio means nothing\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s DATA.vda PAGE_LOCALIZATION.xml PAGE_VISUALS.xml ROUNDS [MOVIE.ogv]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[4]);
  GetInstallerProductDefs().Define("ProductCode", "ASHK");
  GetInstallerProductData().Define("Win32_InstallerData", "");
  GetSymbols().Define("InternalArchive", argv[1]);
  if (GetInstallerTempFolder().empty() || !LoadTable(GetPageLocalization(), "localization", argv[2]) ||
      !LoadTable(GetPageVisuals(), "metrics", argv[3])) {
    std::fprintf(stderr, "BenchPages: the installer data cannot be used\n");
    return 1;
  }
  auto backend = Kestrune::Window::MakeHeadlessWindowBackend();
  backend->UseVirtualClock(1000);
  Kestrune::Window::SetWindowBackend(backend.get());
  const ProcessObjects objects = MakeProcessObjects();
  ProcessPageHost host(objects);
  PageFrontEnd frontEnd(host);
  InstallPageFrontEnd(frontEnd);
  InstallerWindow& window = host.MainWindow();
  window.CreateMainWindow({*backend, host.ProductData(), host.PageConditions(), objects.installerData});
  PageView& view = host.Page();

  if (!WriteDataFile("BenchBusiest.xml", BusiestPage(""))) {
    std::fprintf(stderr, "BenchPages: the page cannot be written\n");
    return 1;
  }
  const std::string busiest = "BenchBusiest.xml";
  if (LoadPage(view, busiest).GetLevel() >= StatusError) {
    std::fprintf(stderr, "BenchPages: the page does not load\n");
    return 1;
  }
  const std::size_t most = view.GetWidgets().size();
  std::size_t texts = 0;
  for (const auto& widget : view.GetWidgets()) texts += !widget->label.empty();
  std::printf("page %s\nwidgets %zu\ntexts %zu\n", busiest.c_str(), most, texts);
  // Fades, on-load pictures and the first animation frames are over; the clock then stands still, so
  // nothing changes.
  backend->AdvanceClock(20000);
  frontEnd.OnFrame();
  frontEnd.OnFrame();

  Kestrune::Window::Surface& backBuffer = window.GetBackBuffer();
  const auto fullFrame = [&] {
    PagePainter& painter = view.Painter();
    painter.MarkWholePageDirty();
    const std::vector<Rect>& dirty = painter.CollectDirtyRects();
    painter.Draw(backBuffer, backBuffer.Bounds());
    window.Present(dirty);
    painter.ClearDirtyFlags();
  };
  // The reference: the same size filled, a picture blended over it, and presented.
  Kestrune::Window::Surface picture(backBuffer.Width(), backBuffer.Height());
  picture.Fill(picture.Bounds(), 0xFF336699);
  const std::vector<Rect> whole{backBuffer.Bounds()};
  const auto plainFrame = [&] {
    backBuffer.Fill(backBuffer.Bounds(), 0xFF000000);
    backBuffer.Blend(picture.View(), picture.Bounds(), 0, 0, 255);
    window.Present(whole);
  };
  fullFrame();
  const double pageSeconds = Seconds(rounds, fullFrame);
  const double plainSeconds = Seconds(rounds, plainFrame);
  std::printf("draw_ms %.4f\nplain_ms %.4f\ndraw_ratio %.3f\n", pageSeconds * 1000 / rounds,
              plainSeconds * 1000 / rounds, pageSeconds / plainSeconds);

  const int ticks = rounds * 100;
  const std::uint64_t presents = backend->GetPresentCount();
  const double idleSeconds = Seconds(ticks, [&] { frontEnd.OnFrame(); });
  std::printf("idle_tick_ms %.5f\nidle_presents %llu\n", idleSeconds * 1000 / ticks,
              static_cast<unsigned long long>(backend->GetPresentCount() - presents));

  std::printf("allocations_per_frame %.1f\n", Kestrune::Bench::AllocationsPerRun(10, fullFrame));
  std::printf("allocations_per_idle_tick %.3f\n",
              Kestrune::Bench::AllocationsPerRun(1000, [&] { frontEnd.OnFrame(); }));

  const bool measured = argc != 6 || MeasureMovieFrames(argv[5], rounds, *backend, frontEnd, plainFrame);
  RemovePageFrontEnd(frontEnd);
  view.Clear();
  Kestrune::Window::SetWindowBackend(nullptr);
  return measured ? 0 : 1;
}
