/*
 * Runs Xvfb as a child process and learns its display number through a pipe. Start spawns the
 * child, reads the pipe until a newline or the deadline, and fills display_; a child that reports
 * no number is ended through Stop, which also reaps it. pid_ ties the two together: above zero it
 * means a child that still has to be waited for.
 */
#include "Tests/Support/XvfbServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

extern char** environ;

namespace Kestrune::Testing {

namespace {

constexpr int StartMilliseconds = 20000;
constexpr auto StopBound = std::chrono::seconds(5);

}  // namespace

bool XvfbServer::Start(int width, int height, std::string* whyNot) {
  Stop();
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    *whyNot = "no pipe";
    return false;
  }
  // The writing end goes to the child under a number it keeps across exec.
  const int childEnd = 3;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, ready[1], childEnd);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // Through setpriv, so that the server ends with the test that started it even when that test is killed.
  std::vector<std::string> words = {
      "setpriv", "--pdeathsig", "TERM", "Xvfb",      "-displayfd", std::to_string(childEnd),
      "-screen", "0",           screen, "-nolisten", "tcp",        "-noreset"};
  std::vector<char*> arguments;
  for (std::string& word : words) arguments.push_back(word.data());
  arguments.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "setpriv", &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy closed, a child that dies early gives end of file on the reading end instead of
  // a wait for the full 20 seconds.
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    *whyNot = "Xvfb could not be started";
    return false;
  }
  pid_ = pid;
  // Xvfb writes its display number and a newline once it accepts clients.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StartMilliseconds);
  while (number.empty() || number.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd waiting{ready[0], POLLIN, 0};
    char c = 0;
    // The time left shrinks toward one fixed deadline, so bytes that trickle in cannot stretch the
    // wait; at end of file read returns 0, which ends the loop too.
    if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0 || read(ready[0], &c, 1) != 1)
      break;
    number += c;
  }
  close(ready[0]);
  // A lone newline has size 1 and names no display; "99\n" passes and becomes ":99".
  if (number.size() < 2 || number.back() != '\n') {
    Stop();
    *whyNot = "Xvfb did not report a display";
    return false;
  }
  number.pop_back();
  display_ = ":" + number;
  return true;
}

void XvfbServer::Stop() {
  // Without this check, kill with pid -1 would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + StopBound;
  int status = 0;
  // waitpid gives 0 only while the child still runs; its pid or -1 ends the loop.
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait needs no bound of its own.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  display_.clear();
}

}  // namespace Kestrune::Testing
