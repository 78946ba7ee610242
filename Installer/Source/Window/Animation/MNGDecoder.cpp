#include "Installer/Source/Window/Animation/MNGDecoder.h"

// libmng's header pulls in libjpeg's, which needs FILE declared first.
#include <cstdio>
#include <libmng.h>

#include <algorithm>
#include <cstring>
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

// libmng repeats a TERM's or a LOOP's span without ever returning when the span shows no image, and
// mishandles images of no size or above the size limit, so such a stream is refused before libmng reads
// it: the reason, or null. Chunks are walked as stored, after the 8-byte signature, until the bytes end
// or a length passes them (libmng then fails itself). An image after a DEFI that hides its object is
// not shown; SHOW and PAST show objects.
const char* FindUnsafeStream(const std::uint8_t* bytes, std::uint32_t size) {
  bool repeatsAll = false;
  bool hidden = false;
  std::uint64_t images = 0;               // shown
  std::vector<std::uint64_t> loopStarts;  // images seen when each open LOOP began
  for (std::uint64_t at = 8; at + 12 <= size;) {
    const std::uint32_t length = ReadWord(bytes + at);
    if (length > size - at - 12) break;
    const std::uint8_t* type = bytes + at + 4;
    const std::uint8_t* data = type + 4;
    if (IsChunk(type, "DEFI")) hidden = length >= 3 && data[2] != 0;  // libmng hides for any value but 0
    if (IsChunk(type, "IHDR") || IsChunk(type, "JHDR") || IsChunk(type, "BASI")) {
      // libmng keeps no pixels for an empty image, and sizes the pixels of a huge one in 32 bits: it
      // then reads or stores rows outside what it allocated.
      if (length < 8 || !Window::IsAcceptableImageSize(ReadWord(data), ReadWord(data + 4)))
        return "an image is empty or larger than a picture may be";
      if (!hidden) ++images;
    }
    if (IsChunk(type, "SHOW") || IsChunk(type, "PAST")) ++images;
    // libmng goes back to the chunks after the TERM both to repeat them (3) and to show their first frame (2).
    if (IsChunk(type, "TERM") && length >= 1 && (data[0] == 2 || data[0] == 3)) repeatsAll = true;
    // A LOOP of one iteration repeats nothing.
    if (IsChunk(type, "LOOP")) loopStarts.push_back(length >= 5 && ReadWord(data + 1) > 1 ? images : UINT64_MAX);
    if (IsChunk(type, "ENDL") && !loopStarts.empty()) {
      if (loopStarts.back() == images) return "a loop repeats without an image to show";
      loopStarts.pop_back();
    }
    at += 12ull + length;
  }
  if (!loopStarts.empty() && loopStarts.back() == images) return "a loop repeats without an image to show";
  return repeatsAll && images == 0 ? "it repeats without an image to show" : nullptr;
}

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
  rowsThisUpdate_ = 0;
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
