// The clocks the time module reads from the operating system: one monotonic counter and the wall clock.
// Time.h builds every clock of the core on these two; Source/Platform/Time defines them for the host.
//
// Thread safety: both may be called from any thread at any time, static initialisers included.
#pragma once

#include <cstdint>

namespace Kestrune::Time::Platform {

// Nanoseconds on a counter that never goes back, whatever happens to the wall clock, counted from an
// unspecified start (the host's boot).
std::int64_t MonotonicNanoseconds();
// Nanoseconds since 1970-01-01 00:00:00 UTC by the wall clock, which may be set back or forth.
std::int64_t WallClockNanoseconds();

}  // namespace Kestrune::Time::Platform
