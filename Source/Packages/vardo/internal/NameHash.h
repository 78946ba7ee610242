// Name hashing and table enciphering of the Vardo archive format. One routine (HashName) places names in
// the hash table and derives file keys; one cipher (EncryptBlock/DecryptBlock) protects stored tables and
// enciphered files. Both draw on a 1280-word table generated once from a fixed seed. Every reader and
// writer of archives must use exactly these, since they decide where names land and what bytes mean.
//
// Thread safety: all functions are reentrant; the table is built once, on first use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_Vardo {

// The four uses of HashName. Each draws on its own quarter of the table, so the results are independent.
enum HashType : std::uint32_t {
  HashTypeHomeSlot = 0,  // AND (hash count - 1) gives the home slot
  HashTypeCheck1 = 1,    // first check hash of a hash entry
  HashTypeCheck2 = 2,    // second check hash of a hash entry
  HashTypeFileKey = 3,   // base of an enciphered file's key
};

constexpr std::size_t CipherTableWords = 1280;
constexpr std::uint32_t CipherTableSeed = 0x4B655374;  // the table is generated from this seed

// Keys of the stored tables: the hash and HET tables use one, the block and BET tables the other.
constexpr std::uint32_t HashTableKey = 0x5C3A91E7;
constexpr std::uint32_t BlockTableKey = 0xA8D24F3B;

// Word i of the generated table (i < CipherTableWords).
std::uint32_t CipherTableWord(std::size_t index);

// 32-bit hash of a name for one HashType (a type above 3 is taken modulo 4). ASCII letters hash the same
// in either case and '/' hashes like '\', so "Data/A.txt" and "data\a.TXT" name the same entry. A null
// name hashes like the empty one.
std::uint32_t HashName(const char* name, std::uint32_t hashType);

// Enciphers or deciphers `length` bytes in place, word by word (little-endian words). Trailing bytes that
// do not fill a word are left as they are. DecryptBlock(key) exactly inverts EncryptBlock(key).
void EncryptBlock(std::uint32_t key, void* data, std::size_t length);
void DecryptBlock(std::uint32_t key, void* data, std::size_t length);

// The key of an enciphered file: HashName of the name's last component (after the last '/' or '\') with
// HashTypeFileKey; with block flag 0x00020000 (BlockFlagKeyAdjusted) it becomes
// (key + (offset - archive start)) XOR file size, on the low 32 bits.
std::uint32_t FileKey(const char* name, std::uint32_t blockFlags, std::uint64_t offsetInArchive,
                      std::uint64_t fileSize);

// 64-bit name hash of the HET table: the name with 'A'-'Z' folded to lower case and '/' turned into '\'
// (at most 259 characters) hashed by lookup3's two-result form with seeds 2 and 1; the result is
// (second << 32) + first.
std::uint64_t HetNameHash(const char* name);

// Every hash a lookup of one name needs: the classic table's home slot and check hashes and the HET
// name hash. A lookup that searches many archives makes them once and hands them to each.
struct NameHashes {
  std::uint32_t homeSlot;  // HashName type 0, before AND (count - 1)
  std::uint32_t check1;
  std::uint32_t check2;
  std::uint64_t het;
};
NameHashes HashNameForLookup(const char* name);

}  // namespace System_Vardo
