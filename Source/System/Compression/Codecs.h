// The stage functions behind the compression types. Every decompress stage takes (output, in/out output
// length, input, input length): *outputLength is the capacity on entry and the produced size on
// success, and no stage reads or writes outside the two buffers, which must not overlap (the dispatcher
// sees to that; PkwareExplode accepts overlapping buffers because the sector reader calls it directly).
// Every compress stage also takes the request's level byte; it sets *outputLength to the produced size,
// or leaves it not below inputLength - 1 when it cannot gain, which the dispatcher reads as no gain.
//
// Thread safety: all codecs are reentrant; their state lives on the caller's stack or in the calling
// thread's codec workspace.
#pragma once

#include <cstdint>

namespace System_TComp {

using DecompressStage = bool (*)(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                                 std::uint32_t inputLength);
using CompressStage = void (*)(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                               std::uint32_t inputLength, std::uint8_t level);

// zlib streams (zlib header, Adler-32). Compress sizes the window to the input: 2^8 bytes up to 256
// bytes of input, doubling up to 2^15 above 16384. Level: 1 = 9, 2 = 1, else the library default.
void ZlibCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                  std::uint32_t inputLength, std::uint8_t level);
// Inflates the one whole stream at the start of the input (libdeflate, through the calling thread's
// decompressor); bytes after its Adler-32 are ignored. False for a bad header, damaged or truncated data,
// a wrong Adler-32, or output beyond the capacity; a shorter output succeeds with its length.
bool ZlibDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                    std::uint32_t inputLength);

// bzip2 streams, 900 k blocks.
void Bzip2Compress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                   std::uint32_t inputLength, std::uint8_t level);
bool Bzip2Decompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                     std::uint32_t inputLength);

// LZMA block: filter byte 0, the 5 coder property bytes, the uncompressed size (u64 little-endian), then
// the LZMA stream without end marker. Dropping the filter byte leaves a ".lzma" (LZMA alone) file.
constexpr std::uint32_t LzmaBlockHeaderSize = 14;
// Encodes with the normal parser, 64 fast bytes and a dictionary of the smallest power of two above the
// input length (at most 64 MiB). Returns 0 on success (*outputLength = bytes written), 1 when the output
// capacity was too small, -1 when the encoder failed.
int LzmaBlockCompress(const std::uint8_t* input, std::uint64_t inputLength, std::uint8_t* output,
                      std::uint64_t outputCapacity, std::uint64_t* outputLength);
// Decodes up to the capacity; the header's size field is not read. False for a header shorter than 14
// bytes, a filter byte other than 0, invalid properties or a decoder error.
bool LzmaBlockDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                         std::uint32_t inputLength);
// The compress stage of type 0x12: LzmaBlockCompress, any failure reported as no gain.
void LzmaCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                  std::uint32_t inputLength, std::uint8_t level);

// Sparse block: the uncompressed size (u32 big-endian), then runs. A run byte 0x80-0xFF is followed by
// (byte & 0x7F) + 1 literal bytes; a run byte 0x00-0x7F stands for byte + 3 zero bytes. Every run is cut
// to the bytes still missing, so the last run may claim more than remains.
void SparseCompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                    std::uint32_t inputLength, std::uint8_t level);
// False for a block shorter than 5 bytes, a size above the capacity, or runs that end before the size.
bool SparseDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                      std::uint32_t inputLength);

// IMA-style ADPCM of 16-bit samples (decode only): byte 0 unused, byte 1 the shift, one initial sample
// per channel (s16 little-endian), then one code byte per step, channels alternating in stereo. Returns
// the bytes written; stops quietly at the end of the input or when fewer than 2 bytes of output remain.
std::uint32_t AdpcmDecompress(std::uint8_t* output, std::uint32_t inputLength, std::uint32_t outputCapacity,
                              const std::uint8_t* input, unsigned channelCount);
bool AdpcmMonoDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                         std::uint32_t inputLength);
bool AdpcmStereoDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                           std::uint32_t inputLength);

// Adaptive Huffman (decode only); see HuffmanTree.h for the tree. Stops quietly at the end-of-block
// symbol, at the end of the input or when the output is full. False for an empty input, a block type
// above 8, or a stream that adds more literals than the node pool holds.
bool HuffmanDecompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                       std::uint32_t inputLength);

// PKWARE Data Compression Library "implode" streams (decode only): literal-coding byte (0 or 1),
// dictionary-size byte (4, 5 or 6), then literals and length/distance pairs, ending with length 519.
// False on a bad header byte, a distance before the start of the output, truncated input or output that
// would exceed the capacity. Input and output may overlap.
bool PkwareExplode(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                   std::uint32_t inputLength);
// The compress stage of type 0x08: there is no implode encoder, so it always reports no gain.
void PkwareImplodeNoGain(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                         std::uint32_t inputLength, std::uint8_t level);

}  // namespace System_TComp
