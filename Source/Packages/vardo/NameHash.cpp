#include "Source/Packages/vardo/internal/NameHash.h"

#include <array>
#include <cstring>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/System/Hash/Lookup3.h"

namespace System_Vardo {
namespace {

constexpr std::uint32_t RotateLeft(std::uint32_t value, unsigned count) {
  count &= 31;
  return count == 0 ? value : (value << count) | (value >> (32 - count));
}
constexpr std::uint32_t RotateRight(std::uint32_t value, unsigned count) {
  count &= 31;
  return count == 0 ? value : (value >> count) | (value << (32 - count));
}

// Avalanche step, so that the low bits that pick the home slot depend on every input bit.
constexpr std::uint32_t Finish(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return h;
}

std::array<std::uint32_t, CipherTableWords> BuildTable() {
  // A counter-based generator: word i depends only on the seed and i. No word is zero, so the cipher's
  // pad never vanishes.
  std::array<std::uint32_t, CipherTableWords> words{};
  std::uint32_t state = CipherTableSeed;
  for (std::uint32_t& word : words) {
    state += 0x9E3779B9u;
    std::uint32_t z = state;
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    z ^= z >> 16;
    word = z == 0 ? 0x1u : z;
  }
  return words;
}

const std::uint32_t* Table() {
  static const std::array<std::uint32_t, CipherTableWords> table = BuildTable();
  return table.data();
}

constexpr unsigned char NormalizeNameByte(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
  return c == '/' ? '\\' : c;
}

// Key schedule between words: a xorshift step fed with the plain word, plus a constant so that a zero key
// over zero data does not stay at zero.
constexpr std::uint32_t NextKey(std::uint32_t key, std::uint32_t plainWord) {
  key ^= key << 13;
  key ^= key >> 17;
  key ^= key << 5;
  return key + plainWord + 0x6D2B79F5u;
}

std::uint32_t LoadWord(const unsigned char* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}
void StoreWord(unsigned char* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

// One hash type's running state: its quarter of the table and the value so far.
struct NameHashState {
  explicit NameHashState(std::uint32_t hashType)
      : column(Table() + 256 * (hashType & 3)), h(column[255] ^ ((hashType & 3) + 1) * 0x9E3779B9u) {}
  void Add(unsigned char c) {
    h ^= column[NormalizeNameByte(c)];
    h = RotateLeft(h, 11) * 0x01000193u;
    h += column[h >> 24];
  }
  std::uint32_t End(std::uint32_t length) const { return Finish(h ^ length * 0x27D4EB2Fu); }

  const std::uint32_t* column;
  std::uint32_t h;
};

}  // namespace

std::uint32_t CipherTableWord(std::size_t index) { return Table()[index % CipherTableWords]; }

std::uint32_t HashName(const char* name, std::uint32_t hashType) {
  NameHashState state(hashType);
  std::uint32_t length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name != nullptr ? name : ""); *p != 0; ++p) {
    state.Add(*p);
    ++length;
  }
  return state.End(length);
}

void EncryptBlock(std::uint32_t key, void* data, std::size_t length) {
  const std::uint32_t* stream = Table() + 1024;
  unsigned char* bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    std::uint32_t plain = LoadWord(bytes + i);
    std::uint32_t pad = stream[(key ^ static_cast<std::uint32_t>(i >> 2)) & 0xFF];
    StoreWord(bytes + i, RotateLeft(plain ^ key, key >> 27) + pad);
    key = NextKey(key, plain);
  }
}

void DecryptBlock(std::uint32_t key, void* data, std::size_t length) {
  const std::uint32_t* stream = Table() + 1024;
  unsigned char* bytes = static_cast<unsigned char*>(data);
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    std::uint32_t pad = stream[(key ^ static_cast<std::uint32_t>(i >> 2)) & 0xFF];
    std::uint32_t plain = RotateRight(LoadWord(bytes + i) - pad, key >> 27) ^ key;
    StoreWord(bytes + i, plain);
    key = NextKey(key, plain);
  }
}

std::uint32_t FileKey(const char* name, std::uint32_t blockFlags, std::uint64_t offsetInArchive,
                      std::uint64_t fileSize) {
  const char* lastComponent = name == nullptr ? "" : name;
  for (const char* p = lastComponent; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') lastComponent = p + 1;
  }
  std::uint32_t key = HashName(lastComponent, HashTypeFileKey);
  if ((blockFlags & BlockFlagKeyAdjusted) != 0) {
    key = (key + static_cast<std::uint32_t>(offsetInArchive)) ^ static_cast<std::uint32_t>(fileSize);
  }
  return key;
}

NameHashes HashNameForLookup(const char* name) {
  // The three classic hashes in one pass: their steps do not depend on each other, so they run side by
  // side instead of one after the other.
  NameHashState home(HashTypeHomeSlot), check1(HashTypeCheck1), check2(HashTypeCheck2);
  std::uint32_t length = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name != nullptr ? name : ""); *p != 0; ++p) {
    home.Add(*p);
    check1.Add(*p);
    check2.Add(*p);
    ++length;
  }
  return NameHashes{home.End(length), check1.End(length), check2.End(length), HetNameHash(name)};
}

std::uint64_t HetNameHash(const char* name) {
  char folded[260];
  std::size_t length = 0;
  if (name != nullptr) {
    for (; name[length] != 0 && length < 259; ++length) {
      folded[length] = static_cast<char>(NormalizeNameByte(static_cast<unsigned char>(name[length])));
    }
  }
  std::uint32_t first = 2;
  std::uint32_t second = 1;
  Kestrune::Hash::Lookup3HashLittle2(folded, length, &first, &second);
  return (std::uint64_t{second} << 32) + first;
}

}  // namespace System_Vardo
