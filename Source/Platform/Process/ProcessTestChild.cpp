// A program for the process tests to start. It records what it was given and can wait:
//   KESTRUNE_TEST_CHILD_OUTPUT  file that receives every argv entry (argv[0] first), each ending in '\0';
//                               the descriptors it holds above standard error go to that file + ".fds"
//   KESTRUNE_TEST_CHILD_WAIT    file whose appearance it waits for (at most 30 s) before it ends
//   KESTRUNE_TEST_CHILD_EXIT    its exit status (default 0)
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void WriteFile(const std::string& path, const std::string& content) {
  std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(content.data(), 1, content.size(), file);
  std::fclose(file);
  std::rename(temporary.c_str(), path.c_str());  // the test never sees half a record
}

std::string OpenDescriptorsAboveStandardError() {
  std::string list;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return "?";
  int own = dirfd(folder);
  while (dirent* entry = readdir(folder)) {
    int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || fd <= 2 || fd == own) continue;
    list += std::to_string(fd) + " ";
  }
  closedir(folder);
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
    for (int i = 0; i < 3000 && access(wait, F_OK) != 0; ++i) usleep(10000);
  }
  const char* exitStatus = std::getenv("KESTRUNE_TEST_CHILD_EXIT");
  return exitStatus != nullptr ? std::atoi(exitStatus) : 0;
}
