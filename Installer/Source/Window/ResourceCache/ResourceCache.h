// The process-wide, name-keyed caches of pictures, fonts and whole files: a key is a path as the caller
// gives it, hashed with 32-bit FNV-1a over its upper-cased bytes and compared without case. Entries live
// from first use until the cache is released at shutdown. Also the one place data-file names are
// located: a picture, font or cursor name never leaves the installer's data folders.
//
// Thread safety: UI thread only; the caches have no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace Kestrune::Installer {

class InstallerData;

struct ResourceKeyHash {
  std::size_t operator()(std::string_view key) const;
};
struct ResourceKeyEqual {
  bool operator()(std::string_view a, std::string_view b) const;
};

template <class Value>
using ResourceCache = std::unordered_map<std::string, Value, ResourceKeyHash, ResourceKeyEqual>;

// The whole file's bytes, read once per path. A file that cannot be read is not kept (so a picture
// extracted later loads then): null, and the next request reads again.
const std::vector<std::uint8_t>* GetCachedFileBytes(const std::string& path);
void ReleaseFileDataCache();

// The path of a data file (picture, font, cursor) in `data`, unpacked first when needed; empty when the
// name is not a plain relative name (a "..", a root or a drive would leave the data folders) or nothing
// is found.
std::string LocateDataFile(InstallerData& data, std::string_view name);

}  // namespace Kestrune::Installer
