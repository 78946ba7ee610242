// The transforms of the patch package: BSDIFF40 application, the run-length code of "BSD0", and the
// dispatch of a new-style "XFRM" chunk to its transform.
//
// BSDIFF40 data as this package stores it (little-endian):
//   0  "BSDIFF40"
//   8  control block length   } 8-byte sign-magnitude numbers (sign in the top bit) of which the low
//   16 diff block length      } 32 bits are used
//   24 target size            }
//   32 control block, diff block, extra block (to the end); none compressed.
// A control entry is three 32-bit sign-magnitude numbers (add length x, copy length y, seek z). The
// standard bsdiff tool's output differs (bzip2 blocks, 8-byte control numbers): PatchWriter.h converts it.
//
// Every function fails with false and an error record (archive facility, last error code set) on data
// that does not check out, and reads and writes only inside the buffers it is given.
#pragma once

#include <cstdint>

namespace Kestrune::Patch {

constexpr std::uint32_t BsdiffHeaderSize = 32;
constexpr std::uint32_t BsdiffControlEntrySize = 12;

// Applies BSDIFF40 data D of `length` bytes to `source` into `target`. The header's target size must equal
// `targetSize`; every control entry must stay inside the target and inside its blocks, and the control,
// diff and extra blocks must be used up exactly.
bool ApplyBsdiff40(const std::uint8_t* data, std::uint32_t length, const std::uint8_t* source, std::uint32_t sourceSize,
                   std::uint8_t* target, std::uint32_t targetSize);

// Expands the run-length code into exactly `outputLength` bytes. A byte c is followed by (c & 0x7F) + 1
// literal bytes when c has bit 0x80, and stands for (c & 0x7F) + 1 zero bytes otherwise; a run that
// passes the end of the output is cut there, and packed bytes after that are not read. Fails when the
// packed bytes end before the output is full (a truncated patch).
bool ExpandRunLength(const std::uint8_t* packed, std::uint32_t packedLength, std::uint8_t* output,
                     std::uint32_t outputLength);

// "BSD0" data: a u32 size word, then the run-length code of BSDIFF40 data whose length is the size word
// minus `sizeBias` (24 in legacy patches, whose word counts their header too; 0 in new-style ones).
// Applies it as ApplyBsdiff40 would apply the expansion, expanding each block as it is used, so the whole
// expansion is never held in memory. A size word below the bias fails.
bool ApplyPackedBsdiff40(const std::uint8_t* data, std::uint32_t length, std::uint32_t sizeBias,
                         const std::uint8_t* source, std::uint32_t sourceSize, std::uint8_t* target,
                         std::uint32_t targetSize);

// Applies a new-style "XFRM" chunk: "BSD0" and "BSDP" through the functions above, "COPY" as a copy of
// the source when the sizes are equal, "COUP" fails without a record, anything else (and "COPY" with
// unequal sizes) pushes error 1006 "Kestrune::Patch::ApplyTransform - apply patch error TAG LENGTH
// TARGET SOURCE". REQUIRES: the whole chunk, as long as its size field says, is readable at `chunk`.
bool ApplyTransform(const std::uint8_t* chunk, std::uint32_t sourceSize, std::uint32_t targetSize, std::uint8_t* target,
                    const std::uint8_t* source);

}  // namespace Kestrune::Patch
