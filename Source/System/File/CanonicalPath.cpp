#include "Source/System/File/CanonicalPath.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "Source/System/File/File.h"
#include "Source/System/Module/ModuleRegistry.h"
#include "Source/System/String/String.h"

namespace Kestrune::File {
namespace {

std::mutex cacheLock;
// A plain pointer, not a static object: the module's shutdown may run after this unit's static objects
// are destroyed (whoever uses the module last decides when), so only the shutdown frees the cache.
std::unordered_map<std::string, std::string>* cache = nullptr;

// Registers module "Kestrune::Inode" and holds one use of it until static destruction.
struct InodeModuleRegistration : Using::ScopedUse {
  InodeModuleRegistration() : ScopedUse(InodeModule) { Using::SetModuleShutdown(InodeModule, &ShutdownInodeCache); }
} inodeModuleRegistration;

}  // namespace

std::string MakeAbsolutePathString(const char* path) {
  char absolute[CanonicalPathSize];
  if (path == nullptr || !MakeAbsolutePath(path, absolute, sizeof absolute)) return {};
  std::string result(absolute);
  for (char& c : result) {
    if (c == '/') c = '\\';
  }
  return result;
}

std::string GetCanonicalPath(const char* path) {
  if (path == nullptr) return {};
  std::lock_guard lock(cacheLock);
  if (cache == nullptr) cache = new std::unordered_map<std::string, std::string>;
  auto known = cache->find(path);
  if (known != cache->end()) return known->second;
  std::string canonical = MakeAbsolutePathString(path);
  if (canonical.empty()) return canonical;
  String::ToLower(canonical.data());
  cache->emplace(path, canonical);
  return canonical;
}

void ShutdownInodeCache() {
  std::lock_guard lock(cacheLock);
  delete cache;
  cache = nullptr;
}

}  // namespace Kestrune::File
