// Pictures as the pages draw them: one interface for stills, animations and movies, and the JPEG and
// PNG/MNG pictures with their decoders. Every loader is safe on hostile files:
// a damaged file, a file above the size limit (Window::IsAcceptableImageSize) or one libjpeg, libpng
// or libmng refuses gives no image, never a crash or a hang.
//
// Pixel buffers: 24-bit pictures hold rows of R, G, B bytes (width x 3, no padding); 32-bit ones
// premultiplied B, G, R, A words, the surfaces' own form. Rows are top-down.
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Installer/Source/Window/Animation/MNGDecoder.h"
#include "Installer/Source/Window/Movies/TheoraPlayer.h"
#include "Source/System/Window/Surface.h"

namespace Kestrune::Installer {

class InstallerData;

class Image {
 public:
  virtual ~Image() = default;
  virtual std::pair<int, int> GetSize() const = 0;
  virtual const void* GetPixels() const = 0;
  // 24 or 32; 0 for a movie that is not open.
  virtual int GetBitsPerPixel() const = 0;
  // True when nothing more will change.
  virtual bool IsFinished() const = 0;
  // Rewinds an animation or movie.
  virtual void Restart() = 0;
  // Advances to what is due now; true when the pixels changed.
  virtual bool Update() = 0;
  // Stops a movie and its sound.
  virtual void Stop() = 0;
  // Marks the instance in use; true when it was free (a shared still is always free).
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
  virtual void SetLooping(bool) {}
  virtual void SetVolume(int) {}
  virtual void Mute() {}
  virtual void Unmute() {}
  virtual bool IsMuted() const { return false; }
  // Another instance with the same pixels, made without decoding again, for a picture whose pixels will
  // never change (a whole still); null for any other (the cache then has its loader make one).
  virtual std::unique_ptr<Image> CopyUnchanging() const { return nullptr; }

  // The pixels as the surfaces read them.
  Window::PixelView View() const;
};

// A picture that never changes: a decoded JPEG (opaque R, G, B rows, one instance shared by every user)
// or the copy of a whole PNG or MNG picture (premultiplied words, one instance per user, as the picture
// it copies).
class StillImage : public Image {
 public:
  StillImage(int width, int height, int bitsPerPixel, std::vector<std::uint8_t> pixels, bool shared)
      : width_(width), height_(height), bitsPerPixel_(bitsPerPixel), shared_(shared), pixels_(std::move(pixels)) {}
  std::pair<int, int> GetSize() const override { return {width_, height_}; }
  const void* GetPixels() const override { return pixels_.data(); }
  int GetBitsPerPixel() const override { return bitsPerPixel_; }
  bool IsFinished() const override { return true; }
  void Restart() override {}
  bool Update() override { return false; }
  void Stop() override {}
  bool Acquire() override { return shared_ || !std::exchange(inUse_, true); }
  void Release() override { inUse_ = false; }

 private:
  int width_;
  int height_;
  int bitsPerPixel_;
  bool shared_;
  bool inUse_ = false;
  std::vector<std::uint8_t> pixels_;
};

// A PNG still or an MNG animation, one instance per simultaneous user (each has its animation state).
class MNGImage : public Image {
 public:
  std::pair<int, int> GetSize() const override { return {decoder_.GetWidth(), decoder_.GetHeight()}; }
  const void* GetPixels() const override {
    DrawDueStill();
    return pixels_.data();
  }
  int GetBitsPerPixel() const override { return 32; }
  // A still (drawn or not), an animation at its end, or a stream that failed.
  bool IsFinished() const override { return stillDue_ || decoder_.HasNoHandle() || decoder_.IsHalted(); }
  void Restart() override {
    if (!stillDue_) decoder_.Restart();
  }
  bool Update() override {
    DrawDueStill();
    return decoder_.Update(pixels_.data());
  }
  void Stop() override {}
  bool Acquire() override { return !std::exchange(inUse_, true); }
  void Release() override { inUse_ = false; }
  // A PNG, or an MNG drawn whole by its first display, that nothing refused.
  std::unique_ptr<Image> CopyUnchanging() const override;

  // Opens the decoder on bytes that outlive the image; false (the image is then of no use) when the
  // stream gives no size. An animation's first frame is drawn now; a PNG still is drawn when its pixels
  // are first wanted, as a page loads pictures it only shows under the pointer or when pressed.
  bool Open(const std::vector<std::uint8_t>& bytes);
  // Why the decoder refused the stream (over which limit), or null.
  const char* GetRefusal() const { return decoder_.GetRefusal(); }

 private:
  // Draws a still that was not drawn yet. Drawing it changes nothing anyone saw, hence const.
  void DrawDueStill() const {
    if (std::exchange(stillDue_, false)) decoder_.Update(pixels_.data());
  }

  mutable MNGDecoder decoder_;
  mutable std::vector<std::uint32_t> pixels_;
  mutable bool stillDue_ = false;
  bool inUse_ = false;
};

// A movie: its player is opened on the first use that needs it (a failed open is tried again by the next
// one), one instance per simultaneous user. A movie without a picture that can be shown is a finished
// picture of 0 x 0.
class TheoraImage : public Image {
 public:
  // `name`: the movie's name in `data`, which must outlive the movie.
  TheoraImage(InstallerData& data, std::string name);
  ~TheoraImage() override;
  std::pair<int, int> GetSize() const override;
  const void* GetPixels() const override;
  int GetBitsPerPixel() const override;
  bool IsFinished() const override;
  void Restart() override;
  bool Update() override;
  void Stop() override;
  bool Acquire() override { return !std::exchange(inUse_, true); }
  void Release() override { inUse_ = false; }
  void SetLooping(bool looping) override;
  // The sound's volume and mute reach a player that exists; they open none. IsMuted: all sound muted.
  void SetVolume(int level) override;
  void Mute() override;
  void Unmute() override;
  bool IsMuted() const override;

 private:
  // The player with a picture, opened now when there is none yet; null when the movie has no picture.
  TheoraPlayer* OpenPlayer() const;

  InstallerData& data_;
  std::string name_;
  mutable std::unique_ptr<TheoraPlayer> player_;
  bool inUse_ = false;
};

// Decoders over bytes in memory; null for a damaged, hostile or unsupported file. A file libjpeg could
// read only in part (corrupt data, an early end) still decodes; *warnings counts what it found.
std::unique_ptr<Image> DecodeJPEGImage(const std::uint8_t* bytes, std::size_t size, int* warnings = nullptr);

// A PNG in memory decoded for the skinned dialogs; empty when it cannot be decoded.
Window::Surface LoadPngBitmap(const std::uint8_t* bytes, std::size_t size);

}  // namespace Kestrune::Installer
