// The stopwatch and the reference window of Bench/Window/window.sh, on the X display of DISPLAY:
//   BenchWindow first-picture COMMAND [ARGUMENT...]
//     starts the command and prints "MILLISECONDS WINDOW PID": the time from the start until the first
//     window it maps shows a picture (its pixels are not all one colour), that window's id and the
//     command's process id, which is left running. Without a window manager, so the program's windows
//     are the screen's own children. Fails after 30 s without a picture.
//   BenchWindow bare-window WIDTH HEIGHT
//     an SDL2 window filled once and presented, then waiting for events until it is killed: what a
//     window at rest costs.
#include <SDL.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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

int FirstPicture(char** command) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreErrors);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    // The command's own words would mix with the figures on standard output.
    if (FILE* quiet = std::freopen("/dev/null", "w", stdout)) dup2(fileno(quiet), STDERR_FILENO);
    execvp(command[0], command);
    _exit(127);
  }
  std::vector<Window> mapped;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify) mapped.push_back(event.xmap.window);
    }
    for (Window window : mapped) {
      if (!ShowsAPicture(display, window)) continue;
      const double milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      std::printf("%.1f %lu %d\n", milliseconds, window, static_cast<int>(child));
      XCloseDisplay(display);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::fprintf(stderr, "no picture from %s in 30 s\n", command[0]);
  XCloseDisplay(display);
  return 1;
}

int BareWindow(int width, int height) {
  SDL_SetHintWithPriority(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0", SDL_HINT_DEFAULT);
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    std::fprintf(stderr, "%s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("bare", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width, height, 0);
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
  if (argc >= 3 && std::strcmp(argv[1], "first-picture") == 0) return FirstPicture(argv + 2);
  if (argc == 4 && std::strcmp(argv[1], "bare-window") == 0) return BareWindow(std::stoi(argv[2]), std::stoi(argv[3]));
  std::fprintf(stderr, "usage: %s first-picture COMMAND... | bare-window WIDTH HEIGHT\n", argv[0]);
  return 2;
}
