// What the kernel says about the threads of the thread tests, read from /proc so that the tests check
// the module against a view of their own.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Kestrune::Thread {

// The calling thread's name as the system keeps it.
inline std::string SystemThreadName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// The processors the thread with this system id may run on ("Cpus_allowed_list: 0-2,5" in its status);
// empty when the status cannot be read.
inline std::vector<int> AllowedProcessors(std::uint32_t threadId) {
  std::ifstream status("/proc/self/task/" + std::to_string(threadId) + "/status");
  std::vector<int> allowed;
  for (std::string line; std::getline(status, line);) {
    const std::string label = "Cpus_allowed_list:";
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream ranges(line.substr(label.size()));
    for (std::string range; std::getline(ranges, range, ',');) {
      std::size_t dash = range.find('-');
      int first = std::stoi(range);
      int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int processor = first; processor <= last; ++processor) allowed.push_back(processor);
    }
  }
  return allowed;
}

}  // namespace Kestrune::Thread
