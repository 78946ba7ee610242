// Tells what cursor the X server shows now, as the XFixes extension reports it: its serial (new for each
// cursor made), its name (empty for one made from a picture), its size and hot spot, and a checksum of
// its pixels, one line: "SERIAL NAME WIDTHxHEIGHT+X+Y CHECKSUM" (the name "-" when it has none). Exit
// status 1 without a display or the extension.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdint>
#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "CursorProbe: no display\n");
    return 1;
  }
  int eventBase = 0, errorBase = 0;
  XFixesCursorImage* image =
      XFixesQueryExtension(display, &eventBase, &errorBase) ? XFixesGetCursorImage(display) : nullptr;
  if (image == nullptr) {
    std::fprintf(stderr, "CursorProbe: the X server tells no cursor\n");
    XCloseDisplay(display);
    return 1;
  }
  std::uint32_t checksum = 0;
  for (int i = 0; i < image->width * image->height; ++i) {
    checksum = checksum * 31 + static_cast<std::uint32_t>(image->pixels[i]);
  }
  std::printf("%lu %s %ux%u+%u+%u %08x\n", image->cursor_serial,
              image->name != nullptr && image->name[0] != '\0' ? image->name : "-", image->width, image->height,
              image->xhot, image->yhot, checksum);
  XFree(image);
  XCloseDisplay(display);
  return 0;
}
