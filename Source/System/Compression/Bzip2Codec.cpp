/*
 * Wraps the one-call compress and decompress functions of libbz2 as codec stages, with
 * *outputLength as the capacity on entry and the produced length on return.
 */
#include <bzlib.h>

#include "Source/System/Compression/Codecs.h"

namespace System_TComp {

void Bzip2Compress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                   std::uint32_t inputLength, std::uint8_t) {
  constexpr int BlockSize900k = 9, Verbosity = 0, WorkFactor = 30;
  unsigned int produced = *outputLength;
  // Any failure, output that does not fit included, is reported as the input length, which tells
  // the caller that nothing was gained.
  int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(output), &produced,
                                        reinterpret_cast<char*>(const_cast<std::uint8_t*>(input)), inputLength,
                                        BlockSize900k, Verbosity, WorkFactor);
  *outputLength = result == BZ_OK ? produced : inputLength;
}

bool Bzip2Decompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                     std::uint32_t inputLength) {
  constexpr int NormalMemory = 0, Verbosity = 0;
  unsigned int produced = *outputLength;
  int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(output), &produced,
                                          reinterpret_cast<char*>(const_cast<std::uint8_t*>(input)), inputLength,
                                          NormalMemory, Verbosity);
  // The caller's length still holds the capacity after a failure.
  if (result != BZ_OK) return false;
  *outputLength = produced;
  return true;
}

}  // namespace System_TComp
