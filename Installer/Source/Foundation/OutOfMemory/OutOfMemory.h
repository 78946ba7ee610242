// The installer's one answer to memory running out where no caller could handle it: a std::bad_alloc
// that escapes the run, on the main thread or on any other, ends the process with the out-of-memory
// message on standard error and the failed exit status, never with an abort. The next run finds what a
// commit left in its journal and undoes or finishes it.
//
// Thread safety: RunStoppingOnOutOfMemory is called once, by main; the handler it installs serves every
// thread.
#pragma once

#include <functional>

namespace Kestrune::Installer {

// Runs `run` and returns what it returns. A std::bad_alloc that escapes it, or escapes any thread while
// it runs, writes "installer: out of memory ..." to standard error and exits the process at once with
// `failedStatus`. Any other exception leaves as it would without this (out of `run` to the caller, or
// out of a thread to std::terminate).
int RunStoppingOnOutOfMemory(const std::function<int()>& run, int failedStatus);

}  // namespace Kestrune::Installer
