// Encoders for the formats the system only decodes (adaptive Huffman, PKWARE implode), so that tests
// and fuzzers can make streams of any content. The implode streams are also checked against an
// independent decoder, which vouches for the code tables both sides share.
#pragma once

#include <cstdint>
#include <vector>

namespace System_TComp::Testing {

// A Huffman block of `type` holding `data`, bytes missing from the tree added as new literals, closed by
// the end symbol unless `withEnd` is false.
std::vector<std::uint8_t> HuffmanEncode(unsigned type, const std::vector<std::uint8_t>& data, bool withEnd = true);

// An implode stream of `data` with greedy matching; literals Huffman-coded or plain, a window of
// 64 << dictionaryBits bytes (dictionaryBits 4, 5 or 6).
std::vector<std::uint8_t> PkwareImplode(const std::vector<std::uint8_t>& data, bool codedLiterals,
                                        unsigned dictionaryBits);

}  // namespace System_TComp::Testing
