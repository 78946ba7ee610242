// A game program that needs its bundled library, which the loader finds as lib/<soname> beside it.
#include <cstdio>

extern "C" const char* LinkedGameGreeting();

int main() {
  std::puts(LinkedGameGreeting());
  return 0;
}
