// The picture loaders, the image cache and what draws from it: cached pictures per path (a still shared by all, an animation
// one instance per simultaneous user), drawing a picture into a surface, the page mask's hit test, and
// the cursors pages set.
//
// Thread safety: UI thread only; the caches have no locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Installer/Source/Window/Pictures/Image.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

class InstallerData;

// The loaders by file name: the picture's name is located in the installer data first.
using ImageLoader = std::unique_ptr<Image> (*)(InstallerData& data, const std::string& name);
std::unique_ptr<Image> LoadJPEGImage(InstallerData& data, const std::string& name);
std::unique_ptr<Image> LoadMNGImage(InstallerData& data, const std::string& name);
// Always an image: the movie is opened (located in `data`) on first use.
std::unique_ptr<Image> LoadTheoraImage(InstallerData& data, const std::string& name);
// "jpg" gives the JPEG loader, "png" and "mng" the MNG loader, "ogv" and "ogm" the movie loader (any
// case); anything else none.
ImageLoader GetImageLoader(const std::string& path);

// The pictures made for one path, in creation order, located in the installer data of the path's first
// request.
class ImageCacheEntry {
 public:
  ImageCacheEntry(std::string path, InstallerData& data) : path_(std::move(path)), data_(data) {}
  // The first instance that is free, else a new one: a copy of the first when its pixels never change,
  // otherwise from the path's loader (null when it fails; nothing is remembered, so the next request
  // loads again). The result is acquired.
  Image* Acquire();
  std::size_t InstanceCount() const { return instances_.size(); }

 private:
  std::string path_;
  InstallerData& data_;
  std::vector<std::unique_ptr<Image>> instances_;
};

// The picture of the path ('/' read as '\') in `data`, acquired; null when its extension has no loader
// (no entry is made) or it cannot be loaded.
Image* LoadCachedImage(InstallerData& data, const std::string& path);
// GetCachedImage: the same for a path whose loader is known to exist.
Image* GetCachedImage(InstallerData& data, const std::string& path);
// How many instances the cache holds for the path (tests and diagnostics).
std::size_t CountCachedImages(const std::string& path);
// Deletes every picture (in use or not) and the custom cursors' records.
void ReleaseImageCache();

// A holder that keeps its picture acquired.
class ImageRef {
 public:
  void Set(Image* image);
  void Release();
  Image* Get() const { return image_; }

 private:
  Image* image_ = nullptr;
};

// Image rectangles: edges left and top inclusive, right and bottom exclusive.
using SourceRect = Window::Rect;

// Draws `area` of the picture with its top-left at (x, y) into the surface with the constant alpha,
// after filling the whole surface with black when `fill` is set. The area is cut to the picture and the
// placement to the surface together; 24-bit pictures draw opaque.
void DrawImage(Window::Surface& target, const Image& image, int x, int y, SourceRect area, std::uint8_t alpha,
               bool fill);

// The page's mask: its picture's pixels of the hit value are the window's caption, where it is dragged.
struct PageMask {
  Image* image = nullptr;
  std::uint32_t hitValue = 0;  // 0xAARRGGBB of premultiplied 32-bit masks, 0xRRGGBB of 24-bit ones
  int menuX = 0;
  int menuY = 0;
  Window::Rect iconRegion;
  Window::Rect titleRegion;

  // True when the mask's pixel at (x, y) holds the hit value; false outside the picture (a point beside
  // a row never reads into the next one) or without one.
  bool HitTest(int x, int y) const;
};

// Cursors of the backend: standard ones and one per cursor file (a CUR, ICO or PNG located in the
// installer data of its first use), made on first use and kept per path. SetCursorIfAny sets nothing for null or a cursor that
// failed to load.
void SetArrowCursor(Window::WindowBackend& backend);
void SetWaitCursor(Window::WindowBackend& backend);
const Window::CursorId* LoadCustomCursor(Window::WindowBackend& backend, InstallerData& data, const std::string& name);
void SetCursorIfAny(Window::WindowBackend& backend, const Window::CursorId* cursor);

}  // namespace Kestrune::Installer
