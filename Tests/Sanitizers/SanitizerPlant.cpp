// A program with one planted fault per mode, built with the tree's sanitizer flags. The sanitizer test runs
// it to show that a report ends the program that met it: it prints "went on" only when the check let it
// continue past the fault.
//   SanitizerPlant signed-overflow | shift | heap-overflow | use-after-free
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The operands come from the command line so that nothing is folded away at compile time.
int Run(const char* mode, int small) {
  if (std::strcmp(mode, "signed-overflow") == 0) {
    int value = INT_MAX - 1 + small;
    return value + small;
  }
  if (std::strcmp(mode, "shift") == 0) return small << (31 + small);
  if (std::strcmp(mode, "heap-overflow") == 0) {
    char* block = static_cast<char*>(std::malloc(8));
    std::memset(block, 0, 8);
    int value = block[7 + small];
    std::free(block);
    return value;
  }
  if (std::strcmp(mode, "use-after-free") == 0) {
    char* block = static_cast<char*>(std::malloc(8));
    std::memset(block, 1, 8);
    // Read through a copy the compiler cannot follow, so that only the sanitizer sees the fault.
    char* volatile freed = block;
    std::free(block);
    return freed[small];
  }
  std::fprintf(stderr, "unknown mode %s\n", mode);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: SanitizerPlant MODE\n");
    return 2;
  }
  volatile int one = argc - 1;
  int result = Run(argv[1], one);
  std::printf("went on (%d)\n", result);
  return 0;
}
