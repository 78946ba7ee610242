// Making patches: new-style patches of the kind the installer applies, built from the output of the
// standard bsdiff tool, so that patches can be made with a common tool and applied by Patch.h.
//
// Thread safety: every function is reentrant.
#pragma once

#include <cstdint>
#include <vector>

#include "Source/Packages/util/Patch/Patch.h"

namespace Kestrune::Patch {

// The run-length code of "BSD0" (without its size word): zero runs become one byte per 128 zeros,
// everything else literal runs of up to 128 bytes. ExpandRunLength turns it back.
std::vector<std::uint8_t> PackRunLength(const std::uint8_t* data, std::size_t size);

// "BSD0" transform data for BSDIFF40 data: the size word (the data's length plus `sizeBias`, 24 for a
// legacy patch, 0 for a new-style one) and the packed data. False, with an error record, when the size
// word cannot hold that length.
bool PackBsdiff40(const std::vector<std::uint8_t>& bsdiff40, std::uint32_t sizeBias, std::vector<std::uint8_t>* packed);

// Converts a patch written by the standard bsdiff tool (BSDIFF40 with bzip2-compressed blocks and 8-byte
// control numbers) into the plain BSDIFF40 data of PTC_Apply_BSDIff.h. False, with an error record, when
// the patch is malformed, a block does not decompress, or a number does not fit 31 bits.
bool ConvertBsdiffToolPatch(const std::uint8_t* patch, std::size_t size, std::vector<std::uint8_t>* bsdiff40);

// A new-style patch: "PTCH" (sizes), "MD5_" (digests), then "XFRM" with `transformTag` and its data.
// False, with an error record, when the patch would reach 4 GiB.
bool BuildNewStylePatch(const NewStyleHeader& header, std::uint32_t transformTag,
                        const std::vector<std::uint8_t>& transformData, std::vector<std::uint8_t>* patch);

}  // namespace Kestrune::Patch
