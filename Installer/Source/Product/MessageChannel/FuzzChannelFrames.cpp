// Untrusted bytes from a channel peer through the frame parser: message after message until the input
// runs out or a frame is refused, as a connection's read loop would take them. A parser that reserved
// memory for a length before checking it would trip the fuzzer's allocation limit.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "Installer/Source/Product/MessageChannel/internal/ChannelMessage.h"

using namespace Kestrune::Installer::CommChannel;

namespace {

class FuzzSource : public FrameSource {
 public:
  FuzzSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool ReadExactly(void* buffer, std::size_t length) override {
    if (length > size_ - position_) return false;
    if (length != 0) std::memcpy(buffer, data_ + position_, length);
    position_ += length;
    return true;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSource source(data, size);
  ReceivedMessage received;
  while (ReadMessage(source, &received) == FrameResult::Ok) {
    const Message& message = received.message;
    if (message.extraLength > MaxExtraDataBytes) __builtin_trap();
    if ((message.extraLength == 0) != (message.extraData == nullptr)) __builtin_trap();
    // Whatever was read must encode again and decode to the same header.
    std::uint8_t header[HeaderBytes];
    EncodeHeader(message, header);
    Message again;
    if (!DecodeHeader(header, &again) || again.type != message.type || again.sequenceId != message.sequenceId ||
        again.extraLength != message.extraLength ||
        std::memcmp(again.fields, message.fields, sizeof again.fields) != 0) {
      __builtin_trap();
    }
    if (message.extraLength != 0) {
      volatile std::uint8_t last = message.extraData[message.extraLength - 1];
      (void)last;
    }
  }
  return 0;
}
