// MD5 of several independent byte streams at once, one stream per SIMD lane (multi-buffer): 4 lanes with
// SSE2, 8 with AVX2, the kernel picked for the processor at run time. A stream's digest is always the
// one MD5Digest gives for the same bytes: the lanes run only whole 64-byte blocks, and each stream's
// last partial block and padding go through the scalar code.
// Kernels are stateless and reentrant; a stream belongs to one caller at a time.
#pragma once

#include "Source/System/Hash/MD5.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace Kestrune::Hash {

// The widest kernel's lane count.
constexpr std::size_t MostMD5Lanes = 8;

// One way of running MD5's compression function over whole blocks of `laneCount` streams in step.
struct MD5LaneKernel {
  const char* name;  // "scalar", "sse2" or "avx2"
  std::size_t laneCount;
  // For every lane below laneCount: runs `blockCount` blocks starting at blocks[lane] (contiguous) into
  // states[lane] (A, B, C, D).
  void (*processBlocks)(std::uint32_t* const* states, const std::uint8_t* const* blocks, std::size_t blockCount);
};

// The kernels this processor can run, the scalar one (one lane) first, then wider ones in order.
std::span<const MD5LaneKernel> AvailableMD5LaneKernels();
// The widest of them: what hashing uses unless told otherwise.
const MD5LaneKernel& WidestMD5LaneKernel();

// A stream on its way through the lanes: its context (whole blocks hashed so far, nothing buffered)
// and the bytes still to come.
struct MD5LaneStream {
  MD5Context context;
  const std::uint8_t* next;
  std::size_t remaining;
};

// A stream of `length` bytes at `data` with nothing hashed yet.
MD5LaneStream StartMD5LaneStream(const void* data, std::size_t length);
inline std::size_t WholeBlocksLeft(const MD5LaneStream& stream) { return stream.remaining / 64; }
// Runs the next `blockCount` whole blocks of each of `streams` through the kernel's lanes. REQUIRES: at
// most laneCount streams, each with at least blockCount whole blocks left. Lanes without a stream run
// a copy of the first one's blocks into a scratch state.
void AdvanceMD5Lanes(const MD5LaneKernel& kernel, std::span<MD5LaneStream* const> streams, std::size_t blockCount);
// Hashes what is left of `stream` with the scalar code and writes its digest.
void FinishMD5LaneStream(MD5LaneStream* stream, std::uint8_t digest[MD5DigestSize]);

// The digest of one byte range, written to `digest` (16 bytes).
struct MD5Job {
  const void* data;
  std::size_t length;
  std::uint8_t* digest;
};

// Hashes every job, keeping the lanes full: a lane whose stream has no whole block left takes the next
// job; when one stream is left alone it is finished by the scalar code.
void MD5DigestAll(const MD5LaneKernel& kernel, std::span<const MD5Job> jobs);

}  // namespace Kestrune::Hash
