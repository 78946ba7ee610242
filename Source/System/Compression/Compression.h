// The compression dispatcher: every compressed block of the archive store (sectors, tables, patch data)
// passes through Compress and Decompress. A compressed block is one CompressionType byte followed by the
// output of its last stage; a block whose stored size equals its uncompressed size is the data itself,
// with no type byte, and the two are told apart by size alone.
//
// Thread safety: no state is kept between calls; each thread uses its own codec workspace, so any number
// of threads may call at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_TComp {

// The first byte of a compressed block. Pairs name two stages: on compress the first runs first, on
// decompress the order is reversed.
enum CompressionType : std::uint8_t {
  CompressionHuffman = 0x01,  // decode only
  CompressionZlib = 0x02,
  CompressionPkware = 0x08,  // PKWARE implode; offered to Compress but never wins
  CompressionBzip2 = 0x10,
  CompressionLzma = 0x12,
  CompressionSparse = 0x20,
  CompressionSparseZlib = 0x22,   // sparse, then zlib
  CompressionSparseBzip2 = 0x30,  // sparse, then bzip2
  CompressionAdpcmMono = 0x40,    // decode only, like every ADPCM type
  CompressionHuffmanAdpcmMono = 0x41,
  CompressionPkwareAdpcmMono = 0x48,
  CompressionAdpcmStereo = 0x80,
  CompressionHuffmanAdpcmStereo = 0x81,
  CompressionPkwareAdpcmStereo = 0x88,
};

// One candidate for Compress. Only zlib reads the level: 1 asks for level 9, 2 for level 1, anything
// else the library default.
struct CompressionRequest {
  std::uint8_t type;
  std::uint8_t level;
};

// Decodes one block. On entry *outputLength is the output capacity (the block's uncompressed size);
// on success it is the decoded size. Output and input may be the same or overlapping buffers.
// Fails (false, last error code and an error record of FacilityArchive) when the input is empty or longer
// than the capacity (ErrorInvalidParameter) or the type byte is not known (the type byte is the code); a
// failing codec returns false with at most its own record. An input exactly as long as the capacity is a
// stored block and is copied unchanged whatever its first byte.
bool Decompress(std::uint8_t* output, std::uint32_t* outputLength, const std::uint8_t* input,
                std::uint32_t inputLength);

// Tries the requests in order and keeps the smallest result, a later one winning a tie; the data is
// stored unchanged when no candidate is shorter than the input. On entry *outputLength is the size of
// the output buffer, which must hold at least inputLength bytes; on return it is the size written (type
// byte included). *needsChecksum is set unless the result is a plain zlib, bzip2 or LZMA block. Output
// and input may be the same or overlapping buffers. Fails (ErrorInvalidParameter) when the output buffer
// is smaller than the input and (the type as the code) for a type Compress does not offer; a codec that
// cannot shrink the data never fails the call.
bool Compress(std::uint8_t* output, std::uint32_t* outputLength, bool* needsChecksum, const std::uint8_t* input,
              std::uint32_t inputLength, std::uint32_t requestCount, const CompressionRequest* requests);

// The CRC-32 of zlib and gzip over `length` bytes, continuing `crc` (0 starts one; a null `data` gives 0,
// as zlib's crc32 does).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t length);
// The CRC-32 of bytes A then B from `first` (A's CRC-32), `second` (B's) and B's length, as zlib's
// crc32_combine gives it: pieces checked apart make the whole's checksum.
std::uint32_t Crc32Combine(std::uint32_t first, std::uint32_t second, std::uint64_t secondLength);
// The Adler-32 of zlib over `length` bytes, continuing `adler` (zlib starts one from 1; a null `data`
// gives 1, as zlib's adler32 does).
std::uint32_t Adler32(std::uint32_t adler, const void* data, std::size_t length);

}  // namespace System_TComp
