// Bob Jenkins' lookup3 hash in its two-result form (hashlittle2), the source of the archive format's
// 64-bit name hashes. Reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kestrune::Hash {

// Hashes `length` bytes. On entry `first` and `second` are the seeds (the internal state starts from
// 0xDEADBEEF + length + first, with second added to the third word); on return they hold the two
// 32-bit results (first is the better mixed one). Any alignment of `data` gives the same results.
// A length of 0 returns the initial state's third and second words unmixed.
void Lookup3HashLittle2(const void* data, std::size_t length, std::uint32_t* first, std::uint32_t* second);

}  // namespace Kestrune::Hash
