// A shared library opened while the program runs, for one it needs only now and then: the program
// does not load it (and the libraries it needs in turn) at its start. The host's implementation lives
// in Source/Platform/SharedLibrary.
//
// Thread safety: any thread.
#pragma once

namespace Kestrune::SharedLibrary {

// Opens the library of that file name (its soname, looked for as the system's loader looks for it), its
// symbols resolved at once and kept to it; null when it cannot be opened. It stays open for the rest of
// the process.
void* Open(const char* name);

// The address of the library's function or object of that name; null when it has none.
void* Find(void* library, const char* symbol);

}  // namespace Kestrune::SharedLibrary
