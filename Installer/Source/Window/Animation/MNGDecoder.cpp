#include "Installer/Source/Window/Animation/MNGDecoder.h"

// libmng's header pulls in libjpeg's, which needs FILE declared first.
#include <cstdio>
#include <libmng.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "Source/System/Memory/AllocatorStack.h"
#include "Source/System/Memory/StackedAllocator.h"
#include "Source/System/Window/WindowBackend.h"

namespace Kestrune::Installer {

namespace {

std::uint32_t ReadWord(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

bool IsChunk(const std::uint8_t* type, const char* name) { return std::memcmp(type, name, 4) == 0; }

std::uint16_t ReadHalf(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]); }

// libmng repeats a TERM's or a LOOP's span without ever returning when the span shows no image, walks
// some ranges of object ids without end, and mishandles images of no size or above the size limit, so
// such a stream is refused before libmng reads it. Chunks are walked as stored, after the 8-byte
// signature, until the bytes end or a length passes them (libmng then fails itself). An image counts as
// shown unless a DEFI hides its object; SHOW counts only where it shows an object the stream made and
// did not discard, and PAST always shows its target.
class StreamScan {
 public:
  // The reason the stream is refused, or null.
  const char* Scan(const std::uint8_t* bytes, std::uint32_t size) {
    for (std::uint64_t at = 8; at + 12 <= size && refusal_ == nullptr;) {
      const std::uint32_t length = ReadWord(bytes + at);
      if (length > size - at - 12) break;
      Visit(bytes + at + 4, bytes + at + 8, length);
      at += 12ull + length;
    }
    if (refusal_ != nullptr) return refusal_;
    if (!loopStarts_.empty() && loopStarts_.back() == images_) return "a loop repeats without an image to show";
    return repeatsAll_ && images_ == 0 ? "it repeats without an image to show" : nullptr;
  }

 private:
  void Visit(const std::uint8_t* type, const std::uint8_t* data, std::uint32_t length) {
    if (IsChunk(type, "DEFI")) {
      defined_ = length >= 2 ? ReadHalf(data) : 0;
      hidden_ = length >= 3 && data[2] != 0;  // libmng hides for any value but 0
    }
    if (IsChunk(type, "IHDR") || IsChunk(type, "JHDR") || IsChunk(type, "BASI")) {
      // libmng keeps no pixels for an empty image, and sizes the pixels of a huge one in 32 bits: it
      // then reads or stores rows outside what it allocated.
      if (length < 8 || !Window::IsAcceptableImageSize(ReadWord(data), ReadWord(data + 4))) {
        refusal_ = "an image is empty or larger than a picture may be";
        return;
      }
      if (!hidden_) ++images_;
      if (defined_ != 0) visible_[defined_] = !hidden_;
    }
    if (IsChunk(type, "CLON") && length >= 4 && visible_.count(ReadHalf(data)) != 0)
      visible_[ReadHalf(data + 2)] = length >= 6 ? data[5] == 0 : visible_[ReadHalf(data)];
    if (IsChunk(type, "DISC")) Discard(data, length);
    if (IsChunk(type, "SHOW")) Show(data, length);
    if (IsChunk(type, "PAST")) ++images_;
    // libmng counts these ranges up in 16 bits, so one that ends at the largest id wraps round for ever
    // (a range given by its first id alone ends there).
    if ((IsChunk(type, "MOVE") || IsChunk(type, "CLIP") || IsChunk(type, "MAGN")) && length >= 2 &&
        ReadHalf(length >= 4 ? data + 2 : data) == 0xFFFF)
      refusal_ = "a range of objects never ends";
    // libmng goes back to the chunks after the TERM both to repeat them (3) and to show their first frame (2).
    if (IsChunk(type, "TERM") && length >= 1 && (data[0] == 2 || data[0] == 3)) repeatsAll_ = true;
    // A LOOP of one iteration repeats nothing.
    if (IsChunk(type, "LOOP")) loopStarts_.push_back(length >= 5 && ReadWord(data + 1) > 1 ? images_ : UINT64_MAX);
    if (IsChunk(type, "ENDL") && !loopStarts_.empty()) {
      if (loopStarts_.back() == images_) refusal_ = "a loop repeats without an image to show";
      loopStarts_.pop_back();
    }
  }

  void Discard(const std::uint8_t* data, std::uint32_t length) {
    if (length == 0) visible_.clear();
    for (std::uint32_t at = 0; at + 2 <= length; at += 2) visible_.erase(ReadHalf(data + at));
  }

  // SHOW walks its ids as signed 16-bit numbers, up when the last id is not below the first (as
  // unsigned), down otherwise, stopping past the last: a last id of 0x7FFF up or 0x8000 down is never
  // passed. Modes 0, 2 and 4 show the objects they leave visible; 6 shows one object of the range and
  // hides the rest, which this scan counts as hiding them all.
  void Show(const std::uint8_t* data, std::uint32_t length) {
    const std::uint16_t first = length >= 2 ? ReadHalf(data) : 1;
    const std::uint16_t last = length >= 4 ? ReadHalf(data + 2) : length >= 2 ? first : 0xFFFF;
    const std::uint8_t mode = length >= 5 ? data[4] : length >= 2 ? 0 : 2;
    const bool up = last >= first;
    if ((up && last == 0x7FFF) || (!up && last == 0x8000)) {
      refusal_ = "a range of objects never ends";
      return;
    }
    const auto from = static_cast<std::int16_t>(first);
    const auto to = static_cast<std::int16_t>(last);
    const std::int16_t low = up ? from : std::min(from, to);
    const std::int16_t high = up ? std::max(from, to) : from;
    bool shows = false;
    for (auto& [id, visible] : visible_) {
      const auto signedId = static_cast<std::int16_t>(id);
      if (signedId < low || signedId > high) continue;
      if (mode == 0 || mode == 3) visible = true;
      if (mode == 1 || mode == 6 || mode == 7) visible = false;
      if (mode == 4 || mode == 5) visible = !visible;
      if ((mode == 0 || mode == 2 || mode == 4) && visible) shows = true;
    }
    if (shows) ++images_;
  }

  const char* refusal_ = nullptr;
  bool repeatsAll_ = false;
  bool hidden_ = false;
  std::uint16_t defined_ = 0;              // the object the next image makes; 0 makes none
  std::map<std::uint16_t, bool> visible_;  // the objects made and not discarded, and whether shown
  std::uint64_t images_ = 0;               // shown
  std::vector<std::uint64_t> loopStarts_;  // images shown when each open LOOP began
};

const char* FindUnsafeStream(const std::uint8_t* bytes, std::uint32_t size) { return StreamScan().Scan(bytes, size); }

}  // namespace

// libmng's callbacks, with access to the decoder their handle carries.
struct MNGCallbacks {
  static MNGDecoder& Of(mng_handle handle) { return *static_cast<MNGDecoder*>(mng_get_userdata(handle)); }

  // The decoder libmng works for on this thread: its memory callbacks are given no handle.
  static thread_local MNGDecoder* working;
  struct Working {
    explicit Working(MNGDecoder& decoder) : previous(working) { working = &decoder; }
    ~Working() { working = previous; }
    MNGDecoder* previous;
  };

  // Refused, libmng gets no more memory: that ends whatever it is doing with an error (a callback that
  // returns false makes it spin instead).
  static mng_ptr MNG_DECL Allocate(mng_size_t size) {
    if (working != nullptr) {
      if (working->refusal_ != nullptr) return nullptr;
      if (size > working->MemoryLimit() - std::min(working->libraryMemory_, working->MemoryLimit())) {
        working->refusal_ = "it needs more memory than a picture of its size";
        return nullptr;
      }
      working->bytesThisUpdate_ += size;
      if (++working->allocationsThisUpdate_ > MNGDecoder::MaxAllocationsPerUpdate ||
          working->bytesThisUpdate_ > MNGDecoder::MaxBytesPerUpdateInLimits * working->MemoryLimit()) {
        working->refusal_ = "it draws without end";
        return nullptr;
      }
      mng_ptr block = Memory::AllocateBlockFlags(size, Memory::ZeroFlag);
      if (block != nullptr) working->libraryMemory_ += size;
      return block;
    }
    return Memory::AllocateBlockFlags(size, Memory::ZeroFlag);
  }
  static void MNG_DECL Free(mng_ptr block, mng_size_t size) {
    if (working != nullptr && block != nullptr)
      working->libraryMemory_ -= std::min<std::uint64_t>(size, working->libraryMemory_);
    Memory::FreeBlock(block);
  }
  static mng_bool MNG_DECL OpenOrClose(mng_handle) { return MNG_TRUE; }
  static mng_bool MNG_DECL ReadData(mng_handle handle, mng_ptr buffer, mng_uint32 count, mng_uint32p read) {
    MNGDecoder& decoder = Of(handle);
    const std::uint32_t copied = std::min(count, decoder.size_ - decoder.readPosition_);
    if (copied > 0) std::memcpy(buffer, decoder.bytes_ + decoder.readPosition_, copied);
    decoder.readPosition_ += copied;
    *read = copied;
    return MNG_TRUE;
  }
  // A row outside the canvas, or past the rows one update may draw, goes to a row that is thrown away,
  // and libmng is stopped at its next allocation. Before the first update there is no canvas yet: rows
  // are thrown away too.
  static mng_ptr MNG_DECL CanvasLine(mng_handle handle, mng_uint32 line) {
    MNGDecoder& decoder = Of(handle);
    if (line >= static_cast<std::uint32_t>(decoder.height_)) {
      decoder.refusal_ = "it draws outside its canvas";
    } else if (++decoder.rowsThisUpdate_ >
               MNGDecoder::MaxRowsPerCanvasRow * static_cast<std::uint64_t>(decoder.height_)) {
      decoder.refusal_ = "it draws without end";
    }
    if (decoder.canvasPixels_ == nullptr || decoder.refusal_ != nullptr) return decoder.discardedRow_.data();
    return decoder.canvasPixels_ + static_cast<std::size_t>(line) * decoder.width_;
  }
  static mng_bool MNG_DECL Refresh(mng_handle handle, mng_uint32, mng_uint32, mng_uint32, mng_uint32) {
    Of(handle).changed_ = true;
    return MNG_TRUE;
  }
  static mng_uint32 MNG_DECL TickCount(mng_handle) { return static_cast<mng_uint32>(MNGDecoder::Now()); }
  static mng_bool MNG_DECL SetTimer(mng_handle handle, mng_uint32 milliseconds) {
    Of(handle).dueTime_ = MNGDecoder::Now() + milliseconds;
    return MNG_TRUE;
  }
  // A header above the size limit stops the read before any canvas is asked for.
  static mng_bool MNG_DECL Header(mng_handle handle, mng_uint32 width, mng_uint32 height) {
    MNGDecoder& decoder = Of(handle);
    if (!Window::IsAcceptableImageSize(width, height)) return MNG_FALSE;
    // The caller's canvas has the size first read.
    if (decoder.width_ != 0 &&
        (decoder.width_ != static_cast<int>(width) || decoder.height_ != static_cast<int>(height)))
      return MNG_FALSE;
    decoder.width_ = static_cast<int>(width);
    decoder.height_ = static_cast<int>(height);
    decoder.discardedRow_.assign(width, 0);
    return mng_set_canvasstyle(handle, CanvasStyle(decoder.canvas_)) == MNG_NOERROR ? MNG_TRUE : MNG_FALSE;
  }

  static mng_uint32 CanvasStyle(MNGCanvasType canvas) {
    switch (canvas) {
      case MNGCanvasType::ABGR8: return MNG_CANVAS_ABGR8;
      case MNGCanvasType::BGRA8: return MNG_CANVAS_BGRA8;
      case MNGCanvasType::ABGR8Premultiplied: return MNG_CANVAS_ABGR8_PM;
      case MNGCanvasType::BGRA8Premultiplied: return MNG_CANVAS_BGRA8_PM;
    }
    return MNG_CANVAS_RGB8;
  }

  // Sets every callback; false at the first that libmng refuses.
  static bool Install(mng_handle handle) {
    return mng_setcb_openstream(handle, OpenOrClose) == MNG_NOERROR &&
           mng_setcb_readdata(handle, ReadData) == MNG_NOERROR &&
           mng_setcb_closestream(handle, OpenOrClose) == MNG_NOERROR &&
           mng_setcb_getcanvasline(handle, CanvasLine) == MNG_NOERROR &&
           mng_setcb_refresh(handle, Refresh) == MNG_NOERROR &&
           mng_setcb_gettickcount(handle, TickCount) == MNG_NOERROR &&
           mng_setcb_settimer(handle, SetTimer) == MNG_NOERROR &&
           mng_setcb_processheader(handle, Header) == MNG_NOERROR;
  }
};

thread_local MNGDecoder* MNGCallbacks::working = nullptr;

std::uint64_t MNGDecoder::Now() { return Window::GetWindowBackend().GetMilliseconds(); }

std::uint64_t MNGDecoder::MemoryLimit() const {
  const std::uint64_t pixels = static_cast<std::uint64_t>(width_) * static_cast<std::uint64_t>(height_);
  return std::min(BaseMemory + MemoryPerPixel * pixels, Window::MaxImageBytes);
}

void MNGDecoder::ResetWork() {
  rowsThisUpdate_ = 0;
  allocationsThisUpdate_ = 0;
  bytesThisUpdate_ = 0;
}

void MNGDecoder::Refuse(bool whileReading) {
  halted_ = true;
  if (whileReading) width_ = height_ = 0;
}

void MNGDecoder::Open(const std::uint8_t* bytes, std::uint32_t size, bool borrow, MNGCanvasType canvas) {
  Close();
  width_ = height_ = 0;
  halted_ = finished_ = false;
  refusal_ = nullptr;
  canvas_ = canvas;
  ownsBytes_ = !borrow;
  if (borrow) {
    bytes_ = bytes;
  } else {
    auto* copy = static_cast<std::uint8_t*>(Memory::AllocateBlock(std::max<std::uint32_t>(size, 1)));
    if (copy != nullptr) std::memcpy(copy, bytes, size);
    bytes_ = copy;
  }
  size_ = bytes_ != nullptr ? size : 0;
  Start();
}

void MNGDecoder::Start() {
  readPosition_ = 0;
  dueTime_ = startMark_ = Now();
  needsStart_ = true;
  halted_ = false;
  refusal_ = FindUnsafeStream(bytes_, size_);
  if (refusal_ != nullptr) return Refuse(true);
  ResetWork();
  MNGCallbacks::Working working(*this);
  mng_handle handle = mng_initialize(this, MNGCallbacks::Allocate, MNGCallbacks::Free, MNG_NULL);
  handle_ = handle;
  if (handle == nullptr || !MNGCallbacks::Install(handle) || mng_read(handle) != MNG_NOERROR) {
    halted_ = true;
    if (width_ * height_ == 0) width_ = height_ = 0;
  }
  if (refusal_ != nullptr) Refuse(true);
}

void MNGDecoder::Close() {
  if (handle_ != nullptr) {
    MNGCallbacks::Working working(*this);
    mng_handle handle = static_cast<mng_handle>(handle_);
    mng_cleanup(&handle);
    handle_ = nullptr;
    libraryMemory_ = 0;
  }
  if (ownsBytes_) Memory::FreeBlock(const_cast<std::uint8_t*>(bytes_));
  bytes_ = nullptr;
  ownsBytes_ = false;
  size_ = 0;
}

bool MNGDecoder::Update(std::uint32_t* canvas) {
  changed_ = false;
  ResetWork();
  MNGCallbacks::Working working(*this);
  for (int frame = 0; frame < MaxFramesPerUpdate && !halted_; ++frame) {
    if (Now() < dueTime_) break;
    canvasPixels_ = canvas;
    if (handle_ == nullptr) {
      halted_ = true;
      break;
    }
    mng_handle handle = static_cast<mng_handle>(handle_);
    mng_retcode result;
    if (needsStart_) {
      needsStart_ = false;
      std::memset(canvas, 0, static_cast<std::size_t>(width_) * height_ * 4);
      changed_ = true;
      // After mng_read the display is started with mng_display: mng_readdisplay would read again.
      result = mng_display(handle);
      // A PNG or JNG still is whole after its first display, though libmng may still ask for a wait.
      finished_ = result == MNG_NOERROR || mng_get_sigtype(handle) != mng_it_mng;
      if (finished_) result = MNG_NOERROR;
    } else {
      result = mng_display_resume(handle);
    }
    // MNG_NEEDTIMERWAIT: the timer callback has moved the due time; a wait already over goes round.
    if (result != MNG_NEEDTIMERWAIT) halted_ = true;
    if (refusal_ != nullptr) Refuse(false);
  }
  return changed_;
}

void MNGDecoder::Restart() {
  if (finished_) return;
  const std::uint64_t now = Now();
  if (needsStart_) {
    dueTime_ = dueTime_ - startMark_ + now;
    startMark_ = now;
    return;
  }
  if (refusal_ != nullptr) return;
  if (handle_ != nullptr) {
    MNGCallbacks::Working working(*this);
    mng_display_reset(static_cast<mng_handle>(handle_));
  }
  needsStart_ = true;
  halted_ = false;
  dueTime_ = startMark_ = now;
}

}  // namespace Kestrune::Installer
