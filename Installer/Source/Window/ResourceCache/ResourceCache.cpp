/*
 * Keeps whole files in memory by path and finds data files on disk. GetCachedFileBytes searches
 * one shared map and reads the disk on a miss, while LocateDataFile only works out a path and
 * leaves the map alone.
 */
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"

#include <cctype>

#include "Installer/Source/Engine/InstallerData/InstallerDataFiles.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Source/System/File/File.h"

namespace Kestrune::Installer {

namespace {

ResourceCache<std::vector<std::uint8_t>>& FileDataCache() {
  static ResourceCache<std::vector<std::uint8_t>> cache;
  return cache;
}

}  // namespace

std::size_t ResourceKeyHash::operator()(std::string_view key) const {
  std::uint32_t hash = 0x811C9DC5;
  // Bytes are taken as unsigned because std::toupper is undefined for negative values other than
  // EOF.
  for (unsigned char c : key) {
    hash ^= static_cast<unsigned char>(std::toupper(c));
    hash *= 0x01000193;
  }
  return hash;
}

// Must fold case exactly as the hash does, or equal keys would land in different buckets.
bool ResourceKeyEqual::operator()(std::string_view a, std::string_view b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

const std::vector<std::uint8_t>* GetCachedFileBytes(const std::string& path) {
  auto& cache = FileDataCache();
  auto found = cache.find(path);
  if (found != cache.end()) return &found->second;
  String::DynamicBuffer buffer;
  if (path.empty() || LoadDiskFile(path, buffer).GetLevel() >= StatusError || buffer.Capacity() == 0) return nullptr;
  // The entry is made only after a good, non-empty read. Map elements keep their address when the
  // map grows, so returned pointers hold until ReleaseFileDataCache.
  std::vector<std::uint8_t>& bytes = cache[path];
  bytes.assign(buffer.Data(), buffer.Data() + buffer.Capacity());
  return &bytes;
}

void ReleaseFileDataCache() { FileDataCache().clear(); }

std::string LocateDataFile(InstallerData& data, std::string_view name) {
  const std::optional<SafeRelativeName> checked = SafeRelativeName::Check(name);
  if (!checked) return {};
  InstallerStatus status;
  std::string path = data.FindDataFile(*checked, status, true);
  // A folder of that name counts as not found.
  return !path.empty() && File::GetType(path.c_str()) == File::FileTypeFile ? path : std::string();
}

}  // namespace Kestrune::Installer
