// The system loader's dlopen, for System/SharedLibrary/SharedLibrary.h.
#include <dlfcn.h>

#include "Source/System/SharedLibrary/SharedLibrary.h"

namespace Kestrune::SharedLibrary {

// Opens shared libraries and finds their symbols, answering null for a null argument, since dlopen
// would take a null name for the main program.
void* Open(const char* name) { return name != nullptr ? dlopen(name, RTLD_NOW | RTLD_LOCAL) : nullptr; }

void* Find(void* library, const char* symbol) {
  return library != nullptr && symbol != nullptr ? dlsym(library, symbol) : nullptr;
}

}  // namespace Kestrune::SharedLibrary
