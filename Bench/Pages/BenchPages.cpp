// Page drawing on the headless window, with the demo's installer data:
//   BenchPages "INSTALLER DATA.vda" PAGE_LOCALIZATION.xml PAGE_VISUALS.xml ROUNDS
// builds the busiest page from the demo's pictures (its backdrop, 30 widgets, 20 texts) and prints
// "name value" lines: a full draw of it against a plain fill + blit + present of a picture of the same size (goal: at most 2), a frame tick
// with nothing changed (goal: under 0.05 ms, and nothing presented), and the heap allocations of a full
// frame and of an idle tick (goal: 0).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Installer/Source/Engine/InstallerData/DataLocator.h"
#include "Installer/Source/Foundation/App/StartupValues.h"
#include "Installer/Source/Foundation/App/SymbolTableXML.h"
#include "Installer/Source/Foundation/DataFolders/DataFolders.h"
#include "Installer/Source/Foundation/Symbols/SymbolTable.h"
#include "Installer/Source/Pages/PageFrontEnd/PageFrontEnd.h"
#include "Installer/Source/Pages/PageLoading/PageLoading.h"
#include "Installer/Source/Pages/PageView/PageView.h"
#include "Bench/Support/AllocationCount.h"

using namespace Kestrune::Installer;

namespace {

template <class Work>
double Seconds(int rounds, Work work) {
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool LoadTable(SymbolTable& table, const char* root, const char* path) {
  SymbolTableParser parser(table, root, true);
  return parser.LoadXMLFromDisk(path).GetLevel() < StatusError;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DATA.vda PAGE_LOCALIZATION.xml PAGE_VISUALS.xml ROUNDS\n", argv[0]);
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
  PageFrontEnd frontEnd;
  InstallPageFrontEnd(frontEnd);
  InstallerWindow& window = GetInstallerWindow();
  window.CreateMainWindow();
  PageView& view = GetPageView();

  // The busiest page: the demo's backdrop, 30 widgets of its pictures, 20 of them with texts.
  std::string page = "<page backdrop=\"Images/MainBackdrop.jpg\" font=\"DejaVuSans.ttf\">\n";
  for (int i = 0; i < 30; ++i) {
    const std::string position = std::to_string(20 + (i % 3) * 260) + "," + std::to_string(60 + (i / 3) * 50);
    page += i < 20 ? "<page_link label=\"Choice " + std::to_string(i) + "\" image=\"Images/Button.png\" "
                     "image_over=\"Images/ButtonOver.png\" position=\"" + position + "\"/>\n"
                   : "<panel image=\"Images/Check.png\" position=\"" + position + "\"/>\n";
  }
  page += "</page>\n";
  std::string folder = GetInstallerTempFolder();
  for (char& c : folder) c = c == '\\' ? '/' : c;
  std::FILE* file = std::fopen((folder + "BenchBusiest.xml").c_str(), "wb");
  if (file == nullptr || std::fwrite(page.data(), 1, page.size(), file) != page.size() || std::fclose(file) != 0) {
    std::fprintf(stderr, "BenchPages: the page cannot be written\n");
    return 1;
  }
  const std::string busiest = "BenchBusiest.xml";
  if (LoadPage(busiest).GetLevel() >= StatusError) {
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
    view.MarkWholePageDirty();
    const std::vector<Rect>& dirty = view.CollectDirtyRects();
    view.Draw(backBuffer, backBuffer.Bounds());
    window.Present(dirty);
    view.ClearDirtyFlags();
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
  std::printf("allocations_per_idle_tick %.3f\n", Kestrune::Bench::AllocationsPerRun(1000, [&] { frontEnd.OnFrame(); }));
  RemovePageFrontEnd();
  view.Clear();
  Kestrune::Window::SetWindowBackend(nullptr);
  return 0;
}
