// A program for the process tests to start. It records what it was given and can wait:
//   KESTRUNE_TEST_CHILD_OUTPUT  file that receives every argv entry (argv[0] first), each ending in '\0';
//                               the descriptors it holds above standard error go to that file + ".fds"
//   KESTRUNE_TEST_CHILD_WAIT    file whose appearance it waits for (at most 30 s) before it ends
//   KESTRUNE_TEST_CHILD_EXIT    its exit status (default 0)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

void WriteFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());  // the test never sees half a record
}

// The descriptors are checked again once the listing is over, which leaves out the listing's own.
std::string OpenDescriptorsAboveStandardError() {
  std::vector<std::string> listed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error))
    listed.push_back(entry.path().filename().string());
  if (error) return "?";
  std::string list;
  for (const std::string& name : listed) {
    int fd = std::atoi(name.c_str());
    std::error_code gone;
    if (fd > 2 && std::filesystem::is_symlink("/proc/self/fd/" + name, gone)) list += name + " ";
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* output = std::getenv("KESTRUNE_TEST_CHILD_OUTPUT")) {
    std::string record;
    for (int i = 0; i < argc; ++i) record.append(argv[i]).push_back('\0');
    WriteFile(std::string(output) + ".fds", OpenDescriptorsAboveStandardError());
    WriteFile(output, record);
  }
  if (const char* wait = std::getenv("KESTRUNE_TEST_CHILD_WAIT")) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(wait); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const char* exitStatus = std::getenv("KESTRUNE_TEST_CHILD_EXIT");
  return exitStatus != nullptr ? std::atoi(exitStatus) : 0;
}
