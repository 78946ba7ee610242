/*
 * Lends pictures out by path. A request becomes a backslash key, the key's extension picks a
 * loader, and the key's cache entry hands back a free instance or adds one; the user gives it back
 * through Release. Drawing and the page mask read pixels through Image::View, and custom cursors
 * have a cache of their own. ReleaseImageCache empties both caches, so pointers obtained from
 * either must not be used after it.
 */
#include "Installer/Source/Window/Pictures/ImageCache.h"

#include <algorithm>
#include <cctype>

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Files/InstallerFile.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Source/System/Log/Log.h"
#include "Source/System/Window/CursorFile.h"

namespace Kestrune::Installer {

namespace {

ResourceCache<ImageCacheEntry>& ImageCache() {
  static ResourceCache<ImageCacheEntry> cache;
  return cache;
}

ResourceCache<Window::CursorId>& CursorCache() {
  static ResourceCache<Window::CursorId> cache;
  return cache;
}

// The extension is given in lower case, as only the path's letters are lowered. A dot before the
// last separator belongs to a folder: in "pages.v2\back" the dot is at 5 and the separator at 8,
// so there is no extension. Lengths must match too, so "jpeg" is not "jpg".
bool HasExtension(const std::string& path, const char* extension) {
  const std::size_t separator = path.find_last_of("\\/");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return false;
  const std::string found = path.substr(dot + 1);
  return std::equal(found.begin(), found.end(), extension, extension + std::char_traits<char>::length(extension),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

std::unique_ptr<Image> LoadJPEGImage(InstallerData& data, const std::string& name) {
  // A JPEG is decoded once and shared, so its bytes are not kept.
  const std::string path = LocateDataFile(data, name);
  String::DynamicBuffer bytes;
  if (path.empty() || LoadDiskFile(path, bytes).GetLevel() >= StatusError) return nullptr;
  int warnings = 0;
  std::unique_ptr<Image> image = DecodeJPEGImage(bytes.Data(), bytes.Capacity(), &warnings);
  if (image != nullptr && warnings != 0) {
    Log::Printf(0, GetInstallerErrorsLogPath(), "%s: damaged JPEG picture (%d warnings)\n", name.c_str(), warnings);
  }
  return image;
}

std::unique_ptr<Image> LoadMNGImage(InstallerData& data, const std::string& name) {
  const std::string path = LocateDataFile(data, name);
  // The decoder reads the cached bytes in place: the cache keeps them until shutdown.
  const std::vector<std::uint8_t>* bytes = path.empty() ? nullptr : GetCachedFileBytes(path);
  // MNGImage::Open narrows the size to 32 bits, so a longer file would be read with a wrong
  // length.
  if (bytes == nullptr || bytes->size() > UINT32_MAX) return nullptr;
  auto image = std::make_unique<MNGImage>();
  const bool opened = image->Open(*bytes);
  // Refused on open, or in its first frame: the author learns which limit the picture passed.
  if (const char* refusal = image->GetRefusal()) {
    Log::Printf(0, GetInstallerErrorsLogPath(), "%s: picture refused: %s\n", name.c_str(), refusal);
  }
  return opened ? std::move(image) : nullptr;
}

std::unique_ptr<Image> LoadTheoraImage(InstallerData& data, const std::string& name) {
  return std::make_unique<TheoraImage>(data, name);
}

ImageLoader GetImageLoader(const std::string& path) {
  if (HasExtension(path, "jpg")) return LoadJPEGImage;
  if (HasExtension(path, "png") || HasExtension(path, "mng")) return LoadMNGImage;
  if (HasExtension(path, "ogv") || HasExtension(path, "ogm")) return LoadTheoraImage;
  return nullptr;
}

Image* ImageCacheEntry::Acquire() {
  for (const auto& instance : instances_) {
    if (instance->Acquire()) return instance.get();
  }
  // A picture that never changes is not decoded again for its next user (a page's many buttons).
  std::unique_ptr<Image> made = instances_.empty() ? nullptr : instances_.front()->CopyUnchanging();
  // The loader runs for an entry's first instance and for pictures that give no copy. The front
  // instance is the one asked because it came from the loader; a StillImage gives no copy itself.
  const ImageLoader loader = made == nullptr ? GetImageLoader(path_) : nullptr;
  if (loader != nullptr) made = loader(data_, path_);
  if (made == nullptr) return nullptr;
  // Marked before it is stored; otherwise the next request would find it free and lend it to a
  // second user.
  made->Acquire();
  // The entry owns its pictures through pointers, so growth of the vector leaves lent addresses
  // valid.
  instances_.push_back(std::move(made));
  return instances_.back().get();
}

Image* LoadCachedImage(InstallerData& data, const std::string& path) {
  const std::string key = ToBackslashes(path);
  return GetImageLoader(key) != nullptr ? GetCachedImage(data, key) : nullptr;
}

Image* GetCachedImage(InstallerData& data, const std::string& path) {
  // An existing entry keeps its first InstallerData by reference and ignores this one, so that
  // object must outlive the entry's loads.
  return ImageCache().try_emplace(path, path, data).first->second.Acquire();
}

std::size_t CountCachedImages(const std::string& path) {
  const auto found = ImageCache().find(ToBackslashes(path));
  return found != ImageCache().end() ? found->second.InstanceCount() : 0;
}

void ReleaseImageCache() {
  ImageCache().clear();
  CursorCache().clear();
}

// In use is a flag, not a count: setting a picture LoadCachedImage has already acquired changes
// nothing, and one Release frees it. A picture held before is not released here, so call Release
// first.
void ImageRef::Set(Image* image) {
  image_ = image;
  if (image_ != nullptr) image_->Acquire();
}

void ImageRef::Release() {
  if (image_ != nullptr) image_->Release();
  image_ = nullptr;
}

void DrawImage(Window::Surface& target, const Image& image, int x, int y, SourceRect area, std::uint8_t alpha,
               bool fill) {
  if (fill) target.Fill(target.Bounds(), 0xFF000000);
  target.Blend(image.View(), area, x, y, alpha);
}

bool PageMask::HitTest(int x, int y) const {
  if (image == nullptr) return false;
  const auto [width, height] = image->GetSize();
  if (x < 0 || y < 0 || x >= width || y >= height) return false;
  const int bits = image->GetBitsPerPixel();
  if (bits != 24 && bits != 32) return false;
  const std::uint32_t pixel = image->View().At(x, y);
  // A 24-bit pixel reads with 0xFF on top, so 0xFF000005 is cut to 5 before comparing; a 32-bit
  // one must match with its alpha.
  return (bits == 32 ? pixel : pixel & 0xFFFFFF) == hitValue;
}

void SetArrowCursor(Window::WindowBackend& backend) { backend.SetCursor(Window::ArrowCursor); }

void SetWaitCursor(Window::WindowBackend& backend) { backend.SetCursor(Window::WaitCursor); }

const Window::CursorId* LoadCustomCursor(Window::WindowBackend& backend, InstallerData& data, const std::string& name) {
  // The record starts at 0 and stays so when loading fails, so a missing cursor file, unlike a
  // missing picture, is not looked for again until ReleaseImageCache.
  auto [entry, made] = CursorCache().try_emplace(name, 0);
  if (!made) return &entry->second;
  const std::string path = LocateDataFile(data, name);
  const std::vector<std::uint8_t>* bytes = path.empty() ? nullptr : GetCachedFileBytes(path);
  Window::CursorPicture cursor;
  if (bytes != nullptr && Window::ReadCursorFile(bytes->data(), bytes->size(), &cursor)) {
    entry->second = backend.CreateCursor(cursor.picture, cursor.hotX, cursor.hotY);
  }
  return &entry->second;
}

void SetCursorIfAny(Window::WindowBackend& backend, const Window::CursorId* cursor) {
  if (cursor != nullptr && *cursor != 0) backend.SetCursor(*cursor);
}

}  // namespace Kestrune::Installer
