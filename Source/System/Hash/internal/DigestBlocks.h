// The block framing that MD5 and SHA-1 share: input is cut into 64-byte blocks, a partial block waits
// in the context's buffer, the bit count is kept as two 32-bit words (low first), and the end is padded
// with 0x80, zeros and the 64-bit bit count. The two differ only in the byte order of that count.
#pragma once

#include "Source/System/Hash/ByteOrder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace Kestrune::Hash::Detail {

constexpr std::size_t BlockSize = 64;

// Runs the compression function over `blockCount` whole blocks.
using BlockFunction = void (*)(std::uint32_t* state, const std::uint8_t* blocks, std::size_t blockCount);

// Bit count 0 and the algorithm's initial state.
template <typename Context, std::size_t Words>
void Start(Context& context, const std::uint32_t (&initialState)[Words]) {
  static_assert(Words == std::size(Context{}.state));
  context.bitCount[0] = 0;
  context.bitCount[1] = 0;
  std::copy_n(initialState, Words, context.state);
}

template <typename Context>
std::size_t BufferedByteCount(const Context& context) {
  return (context.bitCount[0] >> 3) & (BlockSize - 1);
}

// Adds `length` bytes to the count (defined modulo 2^64 bits).
template <typename Context>
void CountBytes(Context& context, std::uint64_t length) {
  std::uint64_t bits = (std::uint64_t{context.bitCount[1]} << 32 | context.bitCount[0]) + (length << 3);
  context.bitCount[0] = static_cast<std::uint32_t>(bits);
  context.bitCount[1] = static_cast<std::uint32_t>(bits >> 32);
}

template <typename Context>
void AppendBytes(Context& context, const void* data, std::size_t length, BlockFunction processBlocks) {
  if (length == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::size_t buffered = BufferedByteCount(context);

  CountBytes(context, length);

  if (buffered != 0) {
    std::size_t take = BlockSize - buffered < length ? BlockSize - buffered : length;
    std::memcpy(context.buffer + buffered, bytes, take);
    bytes += take;
    length -= take;
    if (buffered + take < BlockSize) return;
    processBlocks(context.state, context.buffer, 1);
  }
  // Whole blocks go straight from the caller's data.
  std::size_t blockCount = length / BlockSize;
  if (blockCount != 0) processBlocks(context.state, bytes, blockCount);
  bytes += blockCount * BlockSize;
  length -= blockCount * BlockSize;
  if (length != 0) std::memcpy(context.buffer, bytes, length);
}

// The byte order of the padded length and of the digest's words.
enum class LengthOrder { LittleEndian, BigEndian };

// Pads a copy of the context and returns it; its state is the digest. The caller's context stays as it
// was, so it may be finished again or fed further.
template <typename Context>
Context FinishedCopy(const Context& context, LengthOrder order, BlockFunction processBlocks) {
  static constexpr std::uint8_t padding[BlockSize] = {0x80};
  Context finished = context;
  std::uint8_t length[8];
  if (order == LengthOrder::LittleEndian) {
    StoreLittle32(length, context.bitCount[0]);
    StoreLittle32(length + 4, context.bitCount[1]);
  } else {
    StoreBig32(length, context.bitCount[1]);
    StoreBig32(length + 4, context.bitCount[0]);
  }
  std::size_t buffered = BufferedByteCount(context);
  std::size_t paddingLength = buffered < 56 ? 56 - buffered : 120 - buffered;
  AppendBytes(finished, padding, paddingLength, processBlocks);
  AppendBytes(finished, length, sizeof length, processBlocks);
  return finished;
}

// Writes the digest of everything appended so far: the state words of a finished copy, each in `order`.
// The context stays as it was.
template <typename Context>
void WriteDigest(const Context& context, LengthOrder order, BlockFunction processBlocks, std::uint8_t* digest) {
  Context finished = FinishedCopy(context, order, processBlocks);
  for (std::size_t i = 0; i < std::size(finished.state); ++i) {
    if (order == LengthOrder::LittleEndian)
      StoreLittle32(digest + 4 * i, finished.state[i]);
    else
      StoreBig32(digest + 4 * i, finished.state[i]);
  }
}

}  // namespace Kestrune::Hash::Detail
