/*
 * Turns file bytes into the pixel buffers the surfaces draw. JPEGs are decoded whole by libjpeg,
 * whose fatal errors come back to DecodeJPEGImage by longjmp; PNG and MNG pictures draw through
 * MNGDecoder into a buffer the image owns; movies go through a TheoraPlayer. A PNG is drawn when
 * its pixels are first wanted and a movie is opened by the first call that needs its picture, so
 * even const getters may do that work.
 */
#include <cstdio>
// libjpeg's header needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <iterator>

#include "Installer/Source/Window/Pictures/Image.h"
#include "Installer/Source/Window/ResourceCache/ResourceCache.h"
#include "Installer/Source/Window/Sound/Sound.h"

namespace Kestrune::Installer {

namespace {

// libjpeg's error manager with a way back: a fatal error jumps out of the library instead of ending
// the process; warnings (corrupt data, a file that ends early) are counted.
struct JPEGErrors {
  // Must stay the first member: libjpeg hands back a pointer to the manager, and the handlers cast
  // it to JPEGErrors.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  int warnings;
};

// libjpeg requires error_exit not to return. The jump makes setjmp in DecodeJPEGImage return 1,
// which skips the assignment to decoded and leaves it false.
[[noreturn]] void LeaveJPEGDecode(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump, 1);
}

void CountJPEGWarning(j_common_ptr info, int level) {
  // Warnings come with level -1; levels from 0 up are trace messages.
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
  // Checked on the header alone, before jpeg_start_decompress and the pixel buffer allocate memory
  // by the claimed size.
  if (!Window::IsAcceptableImageSize(info->image_width, info->image_height)) return false;
  // Grey pictures are converted to three channels; libjpeg has no conversion from CMYK to RGB and
  // raises a fatal error, so those give no image.
  info->out_color_space = JCS_RGB;
  if (!jpeg_start_decompress(info)) return false;
  decode->width = static_cast<int>(info->output_width);
  decode->height = static_cast<int>(info->output_height);
  if (info->output_components != 3) return false;
  decode->pixels.resize(static_cast<std::size_t>(decode->width) * decode->height * 3);
  while (info->output_scanline < info->output_height) {
    // libjpeg advances output_scanline itself. In a picture 40 wide, row 2 (counted from 0) starts
    // at byte 2 x 40 x 3 = 240.
    JSAMPROW row = decode->pixels.data() + static_cast<std::size_t>(info->output_scanline) * decode->width * 3;
    if (jpeg_read_scanlines(info, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(info);
  return true;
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
  static constexpr std::uint8_t PNGSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The content decides, not the file's extension. The length test comes first so that a shorter
  // file is not read past its end.
  stillDue_ = bytes.size() >= sizeof PNGSignature &&
              std::equal(std::begin(PNGSignature), std::end(PNGSignature), bytes.begin());
  if (!stillDue_) decoder_.Update(pixels_.data());
  return true;
}

std::unique_ptr<Image> MNGImage::CopyUnchanging() const {
  // Drawn first, so that IsWhole and the refusal speak of the drawn picture and the copy holds its
  // pixels.
  DrawDueStill();
  if (!decoder_.IsWhole() || decoder_.GetRefusal() != nullptr) return nullptr;
  std::vector<std::uint8_t> copy(pixels_.size() * sizeof(std::uint32_t));
  std::memcpy(copy.data(), pixels_.data(), copy.size());
  return std::make_unique<StillImage>(decoder_.GetWidth(), decoder_.GetHeight(), 32, std::move(copy), false);
}

TheoraImage::TheoraImage(InstallerData& data, std::string name) : data_(data), name_(std::move(name)) {}

TheoraImage::~TheoraImage() = default;

TheoraPlayer* TheoraImage::OpenPlayer() const {
  if (player_ == nullptr) {
    player_ = std::make_unique<TheoraPlayer>();
    // Located (and unpacked) at each attempt, so a movie that arrives later opens then.
    if (!player_->Open(LocateDataFile(data_, name_))) player_.reset();
  }
  // A player without video is kept, so its file is not opened again, but callers get null and see
  // a 0 x 0 picture.
  return player_ != nullptr && player_->HasVideo() ? player_.get() : nullptr;
}

std::pair<int, int> TheoraImage::GetSize() const {
  const TheoraPlayer* player = OpenPlayer();
  return player != nullptr ? player->GetFrameSize() : std::pair<int, int>{0, 0};
}

const void* TheoraImage::GetPixels() const {
  const TheoraPlayer* player = OpenPlayer();
  return player != nullptr ? player->GetFrame() : nullptr;
}

int TheoraImage::GetBitsPerPixel() const { return OpenPlayer() != nullptr ? 32 : 0; }

bool TheoraImage::IsFinished() const {
  const TheoraPlayer* player = OpenPlayer();
  return player == nullptr || player->IsFinished();
}

void TheoraImage::Restart() {
  if (TheoraPlayer* player = OpenPlayer()) player->Restart();
}

bool TheoraImage::Update() {
  TheoraPlayer* player = OpenPlayer();
  return player != nullptr && player->Update();
}

void TheoraImage::Stop() {
  if (TheoraPlayer* player = OpenPlayer()) player->Stop();
}

// Opens the movie if need be, since the setting is held by the player alone.
void TheoraImage::SetLooping(bool looping) {
  if (TheoraPlayer* player = OpenPlayer()) player->SetLooping(looping);
}

void TheoraImage::SetVolume(int level) {
  if (player_ != nullptr) player_->SetVolume(level);
}

void TheoraImage::Mute() {
  if (player_ != nullptr) player_->Mute();
}

void TheoraImage::Unmute() {
  if (player_ != nullptr) player_->Unmute();
}

bool TheoraImage::IsMuted() const { return player_ != nullptr && IsSoundMuted(); }

std::unique_ptr<Image> DecodeJPEGImage(const std::uint8_t* bytes, std::size_t size, int* warnings) {
  if (warnings != nullptr) *warnings = 0;
  if (size == 0) return nullptr;
  jpeg_decompress_struct info;
  JPEGErrors errors;
  info.err = jpeg_std_error(&errors.manager);
  // Set after jpeg_std_error, which fills in the handlers and would overwrite these.
  errors.manager.error_exit = LeaveJPEGDecode;
  errors.manager.emit_message = CountJPEGWarning;
  errors.warnings = 0;
  // On the heap, because non-volatile locals changed between setjmp and longjmp have no defined
  // value after the jump.
  auto decode = std::make_unique<JPEGDecode>();
  JPEGDecode* state = decode.get();
  bool decoded = false;
  jpeg_create_decompress(&info);
  if (setjmp(errors.jump) == 0) decoded = ReadJPEG(&info, bytes, size, state);
  // Reached on success, refusal and jump alike, so libjpeg's memory is freed whichever way the
  // decode ended.
  jpeg_destroy_decompress(&info);
  if (!decoded) return nullptr;
  if (warnings != nullptr) *warnings = errors.warnings;
  return std::make_unique<StillImage>(state->width, state->height, 24, std::move(state->pixels), true);
}

Window::Surface LoadPngBitmap(const std::uint8_t* bytes, std::size_t size) {
  Window::Surface surface;
  Window::DecodePng(bytes, size, &surface);
  return surface;
}

}  // namespace Kestrune::Installer
