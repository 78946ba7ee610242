// The stopwatch and the reference window of Bench/Window/window.sh, on the X display of DISPLAY:
//   BenchWindow first-picture COMMAND [ARGUMENT...]
//     starts the command and prints "MILLISECONDS MILLISECONDS WINDOW PID MAPPED START": twice the time
//     from the start until the first window it maps shows a picture (its pixels are not all one colour),
//     that window's id, the command's process id, which is left running, the time from the start until
//     its first window was mapped, and the start on the wall clock in milliseconds since the epoch (to
//     set against the installer's INSTALLER_PRESENT_LOG). Without a window manager, so the program's
//     windows are the screen's own children. Fails after 30 s without a picture.
//   BenchWindow shows REFERENCE LEFT TOP WIDTH HEIGHT COMMAND [ARGUMENT...]
//     the same, its second time the moment that window shows the reference in the rectangle: REFERENCE
//     holds the rectangle's pixels as rows of R, G, B bytes (a crop of a screenshot of the page awaited).
//     Both times come from one run.
//   BenchWindow bare-window WIDTH HEIGHT
//     an SDL2 window in the top-left corner (away from the windows timed, which it would show through
//     until they draw), filled once and presented, then waiting for events until it is killed: what a
//     window at rest costs.
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int IgnoreErrors(Display*, XErrorEvent*) { return 0; }

// Whether the window shows more than one colour (false also when it cannot be read).
bool ShowsAPicture(Display* display, Window window) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const unsigned long first = XGetPixel(image, 0, 0);
  bool differs = false;
  for (int y = 0; y < image->height && !differs; y += 2) {
    for (int x = 0; x < image->width && !differs; x += 2) differs = XGetPixel(image, x, y) != first;
  }
  XDestroyImage(image);
  return differs;
}

// The mapped window's pixels in the rectangle are the reference's R, G, B bytes.
struct Region {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> reference;
};

int MaskShift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

bool ShowsTheRegion(Display* display, Window window, const Region& region) {
  XWindowAttributes attributes;
  if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) return false;
  if (region.left + region.width > attributes.width || region.top + region.height > attributes.height) return false;
  XImage* image = XGetImage(display, window, region.left, region.top, region.width, region.height, AllPlanes, ZPixmap);
  if (image == nullptr) return false;
  const int shifts[3] = {MaskShift(image->red_mask), MaskShift(image->green_mask), MaskShift(image->blue_mask)};
  bool same = true;
  for (int y = 0; y < region.height && same; ++y) {
    for (int x = 0; x < region.width && same; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      const unsigned char* expected = &region.reference[(static_cast<std::size_t>(y) * region.width + x) * 3];
      for (int channel = 0; channel < 3 && same; ++channel)
        same = ((pixel >> shifts[channel]) & 0xFF) == expected[channel];
    }
  }
  XDestroyImage(image);
  return same;
}

// Starts the command and waits until a window it mapped `shows`; prints the time of its first picture,
// the time `shows` held, the window and the process: "MILLISECONDS MILLISECONDS WINDOW PID".
int TimeUntil(char** command, const std::function<bool(Display*, Window)>& shows) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  // A window that has drawn nothing yet shows what lies under it (SDL's have no background of their
  // own): over the server's patterned root that would pass for a picture. The root is made one colour.
  const Window root = DefaultRootWindow(display);
  XSetWindowBackground(display, root, BlackPixel(display, DefaultScreen(display)));
  XClearWindow(display, root);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);
  const auto start = std::chrono::steady_clock::now();
  const long long startEpoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const pid_t child = fork();
  if (child == 0) {
    // The command's own words would mix with the figures on standard output.
    if (FILE* quiet = std::freopen("/dev/null", "w", stdout)) dup2(fileno(quiet), STDERR_FILENO);
    execvp(command[0], command);
    _exit(127);
  }
  std::vector<Window> mapped;
  const auto elapsed = [&start] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  double firstPicture = -1;
  double firstMapped = -1;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != MapNotify) continue;
      mapped.push_back(event.xmap.window);
      if (firstMapped < 0) firstMapped = elapsed();
    }
    for (Window window : mapped) {
      if (firstPicture < 0 && ShowsAPicture(display, window)) firstPicture = elapsed();
      if (firstPicture < 0 || !shows(display, window)) continue;
      std::printf("%.1f %.1f %lu %d %.1f %lld\n", firstPicture, elapsed(), window, static_cast<int>(child), firstMapped,
                  startEpoch);
      XCloseDisplay(display);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "nothing awaited from %s in 30 s\n", command[0]);
  XCloseDisplay(display);
  return 1;
}

int Shows(char** arguments, char** command) {
  Region region{std::stoi(arguments[1]), std::stoi(arguments[2]), std::stoi(arguments[3]), std::stoi(arguments[4]), {}};
  std::ifstream file(arguments[0], std::ios::binary);
  region.reference.assign(std::istreambuf_iterator<char>(file), {});
  if (region.width <= 0 || region.height <= 0 ||
      region.reference.size() != static_cast<std::size_t>(region.width) * region.height * 3) {
    std::fprintf(stderr, "%s does not hold %d x %d R, G, B pixels\n", arguments[0], region.width, region.height);
    return 2;
  }
  return TimeUntil(command,
                   [&region](Display* display, Window window) { return ShowsTheRegion(display, window, region); });
}

int BareWindow(int width, int height) {
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "%s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("bare", 0, 0, width, height, 0);
  SDL_Surface* surface = window != nullptr ? SDL_GetWindowSurface(window) : nullptr;
  if (surface == nullptr) {
    std::fprintf(stderr, "%s\n", SDL_GetError());
    return 1;
  }
  SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, 0x40, 0x30, 0x20));
  SDL_UpdateWindowSurface(window);
  SDL_Event event;
  while (SDL_WaitEvent(&event) != 0) {
    if (event.type == SDL_QUIT) break;
    if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_EXPOSED) SDL_UpdateWindowSurface(window);
  }
  SDL_Quit();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "first-picture") == 0) return TimeUntil(argv + 2, ShowsAPicture);
  if (argc >= 8 && std::strcmp(argv[1], "shows") == 0) return Shows(argv + 2, argv + 7);
  if (argc == 4 && std::strcmp(argv[1], "bare-window") == 0) return BareWindow(std::stoi(argv[2]), std::stoi(argv[3]));
  std::fprintf(stderr,
               "usage: %s first-picture COMMAND... | shows REFERENCE LEFT TOP WIDTH HEIGHT COMMAND... | bare-window "
               "WIDTH HEIGHT\n",
               argv[0]);
  return 2;
}
