// The MD5 lists of streamed archives. An archive with MD5 chunks stores, behind the data of each entry,
// one 16-byte digest per chunk of that data; when such entries are produced locally the writer appends
// those digests from a list kept inside the streamed archive ("<archive>-md5.lst"). The list file is
// little-endian 32-bit fields: 4 unused bytes, the record count R, the digest count D, then R records
// of {key: low 32 bits of the entry's offset, 4 unused bytes, n, n digests}.
//
// A list is checked whole before it is used: every record must lie inside the bytes the header
// announces and the records must hold exactly the digests it counts, so a lookup never reads outside.
//
// Thread safety: a parsed list is immutable and may be read by any number of threads. The process holds
// one current list; ReadInterleavedMD5List replaces it (the install thread, before the writes that use
// it), and a reader keeps the list it took alive for as long as it holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

constexpr std::size_t MD5ListHeaderSize = 12;
constexpr std::size_t MD5ListRecordHeaderSize = 12;
constexpr std::size_t MD5DigestSize = 16;

// The digests of one entry, in chunk order: `count` x 16 bytes at `digests`.
struct MD5ListRecord {
  std::uint32_t count;
  const std::uint8_t* digests;
};

// What a list file's first 12 bytes announce.
struct MD5ListHeader {
  std::uint32_t records;
  std::uint32_t digests;
  // R x 12 + D x 16: the bytes of the records behind the header (64-bit: it does not fit 32).
  std::uint64_t RecordBytes() const;
};

MD5ListHeader ReadMD5ListHeader(const std::uint8_t (&bytes)[MD5ListHeaderSize]);

enum class MD5ListCheck {
  Whole,
  Truncated,   // fewer record bytes than the header announces
  DoesNotFit,  // a record runs past the end, or the records do not hold the digests counted
};

class InterleavedMD5List {
 public:
  // An empty list: no record for any key.
  InterleavedMD5List() = default;

  // Takes the record bytes behind a header (bytes beyond header.RecordBytes() are ignored). On
  // Whole, `list` holds them; otherwise `list` is left empty. An existing key keeps its first record.
  static MD5ListCheck Parse(const MD5ListHeader& header, std::vector<std::uint8_t> records, InterleavedMD5List& list);

  // The record of the entry whose offset has these low 32 bits; null when the list has none.
  const MD5ListRecord* Find(std::uint32_t key) const;
  bool IsEmpty() const { return byKey_.empty(); }

 private:
  std::vector<std::uint8_t> block_;
  std::map<std::uint32_t, MD5ListRecord> byKey_;
};

// The list read last (an empty one before any read). Never null.
std::shared_ptr<const InterleavedMD5List> GetInterleavedMD5List();

// Drops the current list, then reads the list `name` from `archive`; for the four speech lists of
// Traditional Chinese ("speech-zhTW-md5.lst" and "expansion1-" to "expansion3-" before it) the
// "speech2" list of that name is read when the first is not there. A list in neither place is no error:
// OK with an empty list. Errors (level 3, naming `name`; the current list stays empty):
//   "{CouldntOpenFile%s} (ReadInterleavedMD5List-Header)": fewer than 12 bytes could be read;
//   "{CouldntOpenFile%s} (ReadInterleavedMD5List-MD5 Count)": the records could not be read, or the
//     file is shorter than its header announces (checked before anything is allocated);
//   "{File%sIsCorrupt} {ContactTechSupport} (ReadInterleavedMD5List)": the records do not fit.
InstallerStatus ReadInterleavedMD5List(HTARCHIVE archive, std::string_view name);

}  // namespace Kestrune::Installer
