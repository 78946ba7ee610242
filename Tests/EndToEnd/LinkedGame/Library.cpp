// The shared library of the linked game: found by the loader through its soname link.
extern "C" const char* LinkedGameGreeting() { return "the library answered"; }
