/*
 * Runs MD5 over several independent inputs at once, one per vector lane, because the steps within
 * one message depend on each other. A list of kernels, built on first use, offers a scalar one and
 * the vector ones the processor supports. A stream joins an MD5 context with its place in the
 * data: it is started, advanced by whole blocks alongside others, and finished by the scalar code,
 * which takes the tail and the padding. The job function at the end drives this cycle and refills
 * lanes as they fall free.
 */
#include "Source/System/Hash/MD5Lanes.h"

#include "Source/System/Hash/internal/DigestBlocks.h"
#include "Source/System/Hash/internal/MD5Rounds.h"

#include <algorithm>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KESTRUNE_MD5_X86_LANES 1
#endif

namespace Kestrune::Hash {
namespace {

using Detail::BlockSize;

// Looks at lane 0 only, which fits the lane count of 1 it is listed with.
void ScalarBlocks(std::uint32_t* const* states, const std::uint8_t* const* blocks, std::size_t blockCount) {
  Detail::MD5ProcessBlocks(states[0], blocks[0], blockCount);
}

#ifdef KESTRUNE_MD5_X86_LANES

// One 32-bit word of every lane. The compiler's vector type, so MD5Rounds' operators work on it as on
// a plain word; the intrinsics below only move the words in and out.
typedef std::uint32_t FourLaneWord __attribute__((vector_size(16)));
typedef std::uint32_t EightLaneWord __attribute__((vector_size(32)));

// The lanes' states from and back to their callers' A, B, C, D.
template <typename Word>
[[gnu::always_inline]] inline void GatherStates(Word* lanes, std::uint32_t* const* states) {
  // Turns states stored per lane into vectors stored per word: lanes[0] receives the A of every
  // lane, lanes[1] every B. sizeof(Word) / 4 is the number of lanes, 4 or 8.
  for (int word = 0; word < 4; ++word)
    for (std::size_t lane = 0; lane < sizeof(Word) / 4; ++lane) lanes[word][lane] = states[lane][word];
}

template <typename Word>
[[gnu::always_inline]] inline void ScatterStates(const Word* lanes, std::uint32_t* const* states) {
  for (int word = 0; word < 4; ++word)
    for (std::size_t lane = 0; lane < sizeof(Word) / 4; ++lane) states[lane][word] = lanes[word][lane];
}

[[gnu::target("sse2"), gnu::always_inline]] inline __m128i LoadRow(const std::uint8_t* bytes) {
  // The unaligned load is needed because blocks point into callers' data at any address; the
  // aligned form faults on addresses that are not multiples of 16.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

// Four 16-byte rows (one per lane) turned into four columns: word i of every lane.
[[gnu::target("sse2"), gnu::always_inline]] inline void Transpose4(__m128i r0, __m128i r1, __m128i r2, __m128i r3,
                                                                   __m128i* columns) {
  // With rows a, b, c and d, low01 is a0 b0 a1 b1 and low23 is c0 d0 c1 d1; joining their low
  // halves gives column 0, a0 b0 c0 d0, and their high halves column 1.
  __m128i low01 = _mm_unpacklo_epi32(r0, r1), low23 = _mm_unpacklo_epi32(r2, r3);
  __m128i high01 = _mm_unpackhi_epi32(r0, r1), high23 = _mm_unpackhi_epi32(r2, r3);
  columns[0] = _mm_unpacklo_epi64(low01, low23);
  columns[1] = _mm_unpackhi_epi64(low01, low23);
  columns[2] = _mm_unpacklo_epi64(high01, high23);
  columns[3] = _mm_unpackhi_epi64(high01, high23);
}

// Words 0-15 of the block at `at` in each of four lanes.
[[gnu::target("sse2")]] void SSE2Columns(const std::uint8_t* const* blocks, std::size_t at, FourLaneWord* words) {
  for (int row = 0; row < 4; ++row) {
    // A row is 16 bytes, or four words: row 2 reads bytes 32 to 47 of the block and fills words 8
    // to 11. No byte swap is needed, as x86 and MD5 are both little-endian.
    const std::size_t offset = at + 16 * row;
    Transpose4(LoadRow(blocks[0] + offset), LoadRow(blocks[1] + offset), LoadRow(blocks[2] + offset),
               LoadRow(blocks[3] + offset), reinterpret_cast<__m128i*>(words + 4 * row));
  }
}

// Lanes 0-3 in the low halves, 4-7 in the high halves: the 256-bit unpacks work on each half alone, so
// the same transpose serves both.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i LoadRows(const std::uint8_t* const* blocks, int lane,
                                                                    std::size_t offset) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(LoadRow(blocks[lane] + offset)),
                                 LoadRow(blocks[lane + 4] + offset), 1);
}

[[gnu::target("avx2"), gnu::always_inline]] inline void Transpose8(__m256i r0, __m256i r1, __m256i r2, __m256i r3,
                                                                   __m256i* columns) {
  // Column 0 ends up as word 0 of lanes 0 to 3, then of lanes 4 to 7, the same lane order
  // GatherStates uses for the states.
  __m256i low01 = _mm256_unpacklo_epi32(r0, r1), low23 = _mm256_unpacklo_epi32(r2, r3);
  __m256i high01 = _mm256_unpackhi_epi32(r0, r1), high23 = _mm256_unpackhi_epi32(r2, r3);
  columns[0] = _mm256_unpacklo_epi64(low01, low23);
  columns[1] = _mm256_unpackhi_epi64(low01, low23);
  columns[2] = _mm256_unpacklo_epi64(high01, high23);
  columns[3] = _mm256_unpackhi_epi64(high01, high23);
}

[[gnu::target("avx2")]] void AVX2Columns(const std::uint8_t* const* blocks, std::size_t at, EightLaneWord* words) {
  for (int row = 0; row < 4; ++row) {
    const std::size_t offset = at + 16 * row;
    Transpose8(LoadRows(blocks, 0, offset), LoadRows(blocks, 1, offset), LoadRows(blocks, 2, offset),
               LoadRows(blocks, 3, offset), reinterpret_cast<__m256i*>(words + 4 * row));
  }
}

// The kernels' common loop. Inlined into each target's own function, so the vector words are that
// target's registers; the column loader is a plain call the compiler may inline there too.
template <typename Word, void (*LoadColumns)(const std::uint8_t* const*, std::size_t, Word*)>
[[gnu::always_inline]] inline void LaneBlocks(std::uint32_t* const* states, const std::uint8_t* const* blocks,
                                              std::size_t blockCount) {
  // The states stay in vector form for the whole run and are gathered and scattered once, so one
  // call over many blocks costs less than many calls over one.
  Word state[4];
  GatherStates(state, states);
  for (std::size_t block = 0; block < blockCount; ++block) {
    Word words[16];
    LoadColumns(blocks, block * BlockSize, words);
    Detail::MD5Rounds(state, words);
  }
  ScatterStates(state, states);
}

[[gnu::target("sse2")]] void SSE2Blocks(std::uint32_t* const* states, const std::uint8_t* const* blocks,
                                        std::size_t blockCount) {
  LaneBlocks<FourLaneWord, SSE2Columns>(states, blocks, blockCount);
}

[[gnu::target("avx2")]] void AVX2Blocks(std::uint32_t* const* states, const std::uint8_t* const* blocks,
                                        std::size_t blockCount) {
  LaneBlocks<EightLaneWord, AVX2Columns>(states, blocks, blockCount);
}

#endif  // KESTRUNE_MD5_X86_LANES

struct KernelList {
  MD5LaneKernel kernels[3];
  std::size_t count = 0;
};

// Listed from narrowest to widest, since WidestMD5LaneKernel takes the last entry. The scalar
// kernel needs no processor support, so the list is never empty. Another kernel needs its place by
// width and room in the array.
KernelList FindKernels() {
  KernelList list;
  list.kernels[list.count++] = {"scalar", 1, ScalarBlocks};
#ifdef KESTRUNE_MD5_X86_LANES
  // Fills in the processor data the checks below read, in case this runs before the runtime has
  // done so.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) list.kernels[list.count++] = {"sse2", 4, SSE2Blocks};
  if (__builtin_cpu_supports("avx2")) list.kernels[list.count++] = {"avx2", 8, AVX2Blocks};
#endif
  return list;
}

const KernelList& Kernels() {
  // Built once, even when several threads come here first together; the spans and references
  // handed out point into it and stay valid while the program runs.
  static const KernelList kernels = FindKernels();
  return kernels;
}

}  // namespace

std::span<const MD5LaneKernel> AvailableMD5LaneKernels() { return {Kernels().kernels, Kernels().count}; }

const MD5LaneKernel& WidestMD5LaneKernel() { return Kernels().kernels[Kernels().count - 1]; }

MD5LaneStream StartMD5LaneStream(const void* data, std::size_t length) {
  MD5LaneStream stream;
  MD5Init(&stream.context);
  // The data is not copied, so it must stay in place until the stream is finished.
  stream.next = static_cast<const std::uint8_t*>(data);
  stream.remaining = length;
  return stream;
}

// Needs no more streams than the kernel has lanes, and at least blockCount whole blocks left in
// each. The blocks bypass the context's buffer, so each context must stand at a block boundary.
void AdvanceMD5Lanes(const MD5LaneKernel& kernel, std::span<MD5LaneStream* const> streams, std::size_t blockCount) {
  if (streams.empty() || blockCount == 0) return;
  std::uint32_t scratch[4];
  std::uint32_t* states[MostMD5Lanes];
  const std::uint8_t* blocks[MostMD5Lanes];
  for (std::size_t lane = 0; lane < kernel.laneCount; ++lane) {
    const bool used = lane < streams.size();
    states[lane] = used ? streams[lane]->context.state : scratch;
    // A vector kernel loads and stores all its lanes, used or not. Spare lanes read the first
    // stream's blocks, which are long enough, and share one scratch state that is then dropped.
    blocks[lane] = used ? streams[lane]->next : streams[0]->next;
  }
  kernel.processBlocks(states, blocks, blockCount);
  // The count MD5Update keeps, as if the blocks had gone through it.
  const std::uint64_t bytes = std::uint64_t{blockCount} * BlockSize;
  for (MD5LaneStream* stream : streams) {
    Detail::CountBytes(stream->context, bytes);
    stream->next += bytes;
    stream->remaining -= bytes;
  }
}

void FinishMD5LaneStream(MD5LaneStream* stream, std::uint8_t digest[MD5DigestSize]) {
  // Takes whatever is left, whole blocks included. The scalar update can carry on from the lanes
  // because AdvanceMD5Lanes kept the context's byte count up to date.
  MD5Update(&stream->context, stream->next, stream->remaining);
  stream->next += stream->remaining;
  stream->remaining = 0;
  MD5Final(&stream->context, digest);
}

void MD5DigestAll(const MD5LaneKernel& kernel, std::span<const MD5Job> jobs) {
  // Sized once up front: lanes holds pointers into this vector, which growing it would invalidate.
  std::vector<MD5LaneStream> streams(jobs.size());
  std::vector<MD5LaneStream*> lanes;
  // Runs in step with lanes: digests[i] receives the result of lanes[i], so both are pushed and
  // erased together.
  std::vector<std::uint8_t*> digests;
  std::size_t taken = 0;
  for (;;) {
    // Fill the free lanes; a stream without a whole block goes straight to the scalar finish.
    while (lanes.size() < kernel.laneCount && taken < jobs.size()) {
      const MD5Job& job = jobs[taken];
      streams[taken] = StartMD5LaneStream(job.data, job.length);
      if (WholeBlocksLeft(streams[taken]) == 0) {
        FinishMD5LaneStream(&streams[taken], job.digest);
      } else {
        lanes.push_back(&streams[taken]);
        digests.push_back(job.digest);
      }
      ++taken;
    }
    if (lanes.empty()) return;
    // With one stream left and no job to join it, the other lanes would do work for nothing, so
    // the scalar code takes the rest.
    if (lanes.size() == 1 && taken == jobs.size()) {
      FinishMD5LaneStream(lanes[0], digests[0]);
      return;
    }
    // The shortest stream sets the step: with 5, 3 and 9 blocks left, all advance by 3 and the
    // second is finished. Streams in a lane have at least one whole block, so each turn makes
    // progress.
    std::size_t step = WholeBlocksLeft(*lanes[0]);
    for (MD5LaneStream* lane : lanes) step = std::min(step, WholeBlocksLeft(*lane));
    AdvanceMD5Lanes(kernel, lanes, step);
    // Goes backwards so that erasing an entry does not shift the ones still to be visited.
    for (std::size_t lane = lanes.size(); lane-- > 0;) {
      if (WholeBlocksLeft(*lanes[lane]) != 0) continue;
      FinishMD5LaneStream(lanes[lane], digests[lane]);
      lanes.erase(lanes.begin() + static_cast<std::ptrdiff_t>(lane));
      digests.erase(digests.begin() + static_cast<std::ptrdiff_t>(lane));
    }
  }
}

}  // namespace Kestrune::Hash
