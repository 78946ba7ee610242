#include <cstdio>
// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>

#include "Installer/Source/Repack/Files/InstallerFile.h"
#include "Installer/Source/Win32/Pictures/Image.h"
#include "Installer/Source/Win32/ResourceCache/ResourceCache.h"
#include "Source/System/Log/Log.h"

namespace Kestrune::Installer {

namespace {

// libjpeg's error manager with a way back: a fatal error jumps out of the library instead of ending
// the process; warnings (corrupt data, a file that ends early) are counted.
struct JPEGErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings;
};

[[noreturn]] void LeaveJPEGDecode(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump, 1); }

void CountJPEGWarning(j_common_ptr info, int level) {
  if (level < 0) ++reinterpret_cast<JPEGErrors*>(info->err)->warnings;
}

// What a decode builds, reached through a pointer so that a jump out of libjpeg finds it intact.
struct JPEGDecode {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};

// Runs under the caller's jump buffer: no object with a destructor may live in this frame. False when
// the picture is refused or its scan lines stop coming.
bool ReadJPEG(jpeg_decompress_struct* info, const std::uint8_t* bytes, std::size_t size, JPEGDecode* decode) {
  jpeg_mem_src(info, bytes, static_cast<unsigned long>(size));
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) return false;
  if (!Window::IsAcceptableImageSize(info->image_width, info->image_height)) return false;
  info->out_color_space = JCS_RGB;
  if (!jpeg_start_decompress(info)) return false;
  decode->width = static_cast<int>(info->output_width);
  decode->height = static_cast<int>(info->output_height);
  if (info->output_components != 3) return false;
  decode->pixels.resize(static_cast<std::size_t>(decode->width) * decode->height * 3);
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = decode->pixels.data() + static_cast<std::size_t>(info->output_scanline) * decode->width * 3;
    if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(info);
  return true;
}

bool HasExtension(const std::string& path, const char* extension) {
  const std::size_t separator = path.find_last_of("\\/");
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (separator != std::string::npos && dot < separator)) return false;
  const std::string found = path.substr(dot + 1);
  return std::equal(found.begin(), found.end(), extension, extension + std::char_traits<char>::length(extension),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

Window::PixelView Image::View() const {
  const auto [width, height] = GetSize();
  return {GetPixels(), width, height, GetBitsPerPixel()};
}

bool MNGImage::Open(const std::vector<std::uint8_t>& bytes) {
  decoder_.Open(bytes.data(), static_cast<std::uint32_t>(bytes.size()), true, MNGCanvasType::BGRA8Premultiplied);
  if (decoder_.GetWidth() * decoder_.GetHeight() == 0) return false;
  pixels_.assign(static_cast<std::size_t>(decoder_.GetWidth()) * decoder_.GetHeight(), 0);
  decoder_.Update(pixels_.data());
  return true;
}

std::unique_ptr<Image> DecodeJPEGImage(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return nullptr;
  jpeg_decompress_struct info;
  JPEGErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = LeaveJPEGDecode;
  errors.manager.emit_message = CountJPEGWarning;
  errors.warnings = 0;
  auto decode = std::make_unique<JPEGDecode>();
  JPEGDecode* state = decode.get();
  bool decoded = false;
  jpeg_create_decompress(&info);
  if (setjmp(errors.jump) == 0) decoded = ReadJPEG(&info, bytes, size, state);
  jpeg_destroy_decompress(&info);
  if (!decoded) return nullptr;
  if (errors.warnings != 0) Log::Printf(0, "Logs/pictures.log", "damaged JPEG picture: %d warnings\n", errors.warnings);
  return std::make_unique<JPEGImage>(state->width, state->height, std::move(state->pixels));
}

std::unique_ptr<Image> LoadJPEGImage(const std::string& name) {
  // A JPEG is decoded once and shared, so its bytes are not kept.
  const std::string path = LocateDataFile(name);
  String::DynamicBuffer bytes;
  if (path.empty() || LoadDiskFile(path, bytes).GetLevel() >= StatusError) return nullptr;
  return DecodeJPEGImage(bytes.Data(), bytes.Capacity());
}

std::unique_ptr<Image> LoadMNGImage(const std::string& name) {
  const std::string path = LocateDataFile(name);
  // The decoder reads the cached bytes in place: the cache keeps them until shutdown.
  const std::vector<std::uint8_t>* bytes = path.empty() ? nullptr : GetCachedFileBytes(path);
  if (bytes == nullptr || bytes->size() > UINT32_MAX) return nullptr;
  auto image = std::make_unique<MNGImage>();
  return image->Open(*bytes) ? std::move(image) : nullptr;
}

ImageLoader GetImageLoader(const std::string& path) {
  if (HasExtension(path, "jpg")) return LoadJPEGImage;
  if (HasExtension(path, "png") || HasExtension(path, "mng")) return LoadMNGImage;
  return nullptr;
}

Window::Surface LoadPngBitmap(const std::uint8_t* bytes, std::size_t size) {
  Window::Surface surface;
  Window::DecodePng(bytes, size, &surface);
  return surface;
}

}  // namespace Kestrune::Installer
