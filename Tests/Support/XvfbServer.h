// A real X display for tests: Xvfb on a display number it chooses itself (-displayfd, so parallel tests
// never collide), waited for until it reports ready, and stopped by its own pid (SIGTERM, then SIGKILL
// after a bound). Tests that need it skip where Xvfb is missing, except under CI.
//
// Not thread-safe: one test thread starts and stops it.
#pragma once

#include <string>

namespace Kestrune::Testing {

class XvfbServer {
 public:
  XvfbServer() = default;
  ~XvfbServer() { Stop(); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // Starts a 24-bit screen of the size; false (with the reason in *whyNot) when it did not come up
  // within 20 seconds.
  bool Start(int width, int height, std::string* whyNot);
  void Stop();
  // ":N", the value for DISPLAY.
  const std::string& Display() const { return display_; }

 private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace Kestrune::Testing
