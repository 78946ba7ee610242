// Puts PNG stills and MNG animations into a caller's 32-bit canvas through libmng, pacing the frames of
// an animation by the window backend's clock (virtual under tests). The whole stream is read when the
// decoder opens; frames are drawn when they are due, a bounded number per update, so an animation with
// zero delays cannot hold the UI thread. A stream that would make libmng spin, draw outside the canvas,
// draw without end in one update or take more memory than its size calls for is refused (GetRefusal
// says why).
//
// Thread safety: UI thread only.
#pragma once

#include <cstdint>
#include <vector>

namespace Kestrune::Installer {

// The canvas layouts of libmng a decoder can draw in.
enum class MNGCanvasType : std::int32_t {
  ABGR8 = 0,
  BGRA8 = 1,
  ABGR8Premultiplied = 2,
  BGRA8Premultiplied = 3,  // the surfaces' own form
};

class MNGDecoder {
 public:
  // Frames drawn at most in one Update, however short their delays.
  static constexpr int MaxFramesPerUpdate = 16;
  // Canvas rows libmng may draw in one Update, per row of the canvas: frames of many layers redraw
  // rows, but an animation without delays that libmng repeats inside one call would draw for ever.
  static constexpr std::uint64_t MaxRowsPerCanvasRow = 64 * MaxFramesPerUpdate;
  // Allocations libmng may make in one Update, or in the read, and the bytes they may ask for together
  // (as a share of what it may hold): a frame takes a few. A repeat of images that draw few canvas rows
  // or none (outside the canvas, or small in a tall one) would churn memory for a long time before the
  // rows above run out.
  static constexpr std::uint64_t MaxAllocationsPerUpdate = 256 * MaxFramesPerUpdate;
  static constexpr std::uint64_t MaxBytesPerUpdateInLimits = 4;
  // The memory libmng may hold for one picture: a base for its own records and, per canvas pixel, room
  // for a few 64-bit copies of it; never more than the largest picture itself.
  static constexpr std::uint64_t BaseMemory = 16ull << 20;
  static constexpr std::uint64_t MemoryPerPixel = 32;

  MNGDecoder() = default;
  ~MNGDecoder() { Close(); }
  MNGDecoder(const MNGDecoder&) = delete;
  MNGDecoder& operator=(const MNGDecoder&) = delete;

  // Reads the stream. With `borrow` the bytes must outlive the decoder; otherwise it keeps a copy. A
  // stream libmng cannot read, or whose header is above the size limit, leaves the decoder halted with
  // its size as far as the header was read (0 x 0 without one). A stream over the limits above is
  // refused: halted, 0 x 0, with its refusal.
  void Open(const std::uint8_t* bytes, std::uint32_t size, bool borrow, MNGCanvasType canvas);
  void Close();

  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }
  bool HasNoHandle() const { return handle_ == nullptr; }
  // Nothing more will be drawn: a still once drawn, an animation at its end, or a failed stream.
  bool IsHalted() const { return halted_; }
  // The first display drew the whole stream (a still, or an animation of one frame): nothing more will
  // change.
  bool IsWhole() const { return finished_ && halted_; }
  // Why the stream was refused (over which limit), or null.
  const char* GetRefusal() const { return refusal_; }

  // Draws what is due into the canvas (width x height 32-bit pixels); true when its pixels changed.
  bool Update(std::uint32_t* canvas);
  // Starts the animation over; before its first frame, the first frame keeps its remaining wait.
  void Restart();

 private:
  void Start();
  static std::uint64_t Now();
  // Ends the display of a refused stream; refused while reading, it also has no size.
  void Refuse(bool whileReading);
  std::uint64_t MemoryLimit() const;
  // Starts an Update's, or the read's, count of rows drawn and memory asked for.
  void ResetWork();

  const std::uint8_t* bytes_ = nullptr;
  std::uint32_t size_ = 0;
  bool ownsBytes_ = false;
  MNGCanvasType canvas_ = MNGCanvasType::BGRA8Premultiplied;
  std::uint32_t readPosition_ = 0;
  void* handle_ = nullptr;  // mng_handle
  std::uint64_t dueTime_ = 0;
  std::uint64_t startMark_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool finished_ = false;  // the first display drew the whole stream
  bool needsStart_ = true;
  bool halted_ = false;
  std::uint32_t* canvasPixels_ = nullptr;
  bool changed_ = false;
  const char* refusal_ = nullptr;
  std::uint64_t libraryMemory_ = 0;  // what libmng holds now
  std::uint64_t rowsThisUpdate_ = 0;
  std::uint64_t allocationsThisUpdate_ = 0;
  std::uint64_t bytesThisUpdate_ = 0;        // asked for by this Update's allocations, freed or not
  std::vector<std::uint32_t> discardedRow_;  // where rows outside the canvas go

  friend struct MNGCallbacks;
};

}  // namespace Kestrune::Installer
