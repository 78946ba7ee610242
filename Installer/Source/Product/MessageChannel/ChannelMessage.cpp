/*
 * Turns channel messages into bytes and back. A header has a fixed size and is written
 * little-endian; on the way in, a mark in its first byte tells which byte order the sender used.
 * On the wire a message is a length-prefixed header frame, followed by a second length-prefixed
 * frame when the header announces extra data. ReadMessage pulls both from a FrameSource and checks
 * each length before acting on it, so the caller gets either a whole message or a cleared one with
 * an error.
 */
#include "Installer/Source/Product/MessageChannel/internal/ChannelMessage.h"

#include <new>

namespace Kestrune::Installer::CommChannel {
namespace {

constexpr std::size_t FieldsOffset = 8;
constexpr std::size_t SequenceOffset = 36;
constexpr std::size_t ExtraLengthOffset = 44;

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value);
  at[1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Builds the value byte by byte, so the result does not depend on this machine's byte order: 0x80
// 0x03 gives 0x8003 when bigEndian is set, else 0x0380.
std::uint32_t Get(const std::uint8_t* at, int bytes, bool bigEndian) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) {
    int shift = bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
    value |= static_cast<std::uint32_t>(at[i]) << shift;
  }
  return value;
}

FrameResult ReadLength(FrameSource& source, std::uint32_t* length) {
  std::uint8_t bytes[FrameLengthBytes];
  if (!source.ReadExactly(bytes, sizeof bytes)) return FrameResult::SourceFailed;
  *length = Get(bytes, 4, false);
  return FrameResult::Ok;
}

}  // namespace

void Message::Clear() { *this = Message{}; }

void Message::PrepareReply(const Message* request) {
  Clear();
  if (request == nullptr) return;
  sequenceId = request->sequenceId;
  if ((request->flags & FlagWaitsForReply) != 0) flags |= FlagIsReply;
}

void EncodeHeader(const Message& message, std::uint8_t header[HeaderBytes]) {
  // Zeroing first fills the gaps between the fields and leaves byte 0 at 0, the mark DecodeHeader
  // takes as little-endian.
  for (std::uint32_t i = 0; i < HeaderBytes; ++i) header[i] = 0;
  header[1] = message.flags;
  Put16(header + 4, message.type);
  for (int i = 0; i < MessageFieldCount; ++i) Put32(header + FieldsOffset + 4 * i, message.fields[i]);
  Put32(header + SequenceOffset, message.sequenceId);
  Put32(header + ExtraLengthOffset, message.extraLength);
}

bool DecodeHeader(const std::uint8_t header[HeaderBytes], Message* message) {
  if (header[0] > 1) return false;
  const bool bigEndian = header[0] == 1;
  // Decoded into a local, so a refused header leaves *message alone and an accepted one puts
  // extraData and connection back to their defaults.
  Message decoded;
  decoded.flags = header[1];
  decoded.type = static_cast<std::uint16_t>(Get(header + 4, 2, bigEndian));
  for (int i = 0; i < MessageFieldCount; ++i) decoded.fields[i] = Get(header + FieldsOffset + 4 * i, 4, bigEndian);
  decoded.sequenceId = Get(header + SequenceOffset, 4, bigEndian);
  decoded.extraLength = Get(header + ExtraLengthOffset, 4, bigEndian);
  *message = decoded;
  return true;
}

void EncodeFrameLength(std::uint32_t length, std::uint8_t bytes[FrameLengthBytes]) { Put32(bytes, length); }

FrameResult ReadHeaderFrame(FrameSource& source, Message* message) {
  message->Clear();
  std::uint32_t length = 0;
  if (FrameResult result = ReadLength(source, &length); result != FrameResult::Ok) return result;
  if (length != HeaderBytes) return FrameResult::BadHeaderLength;
  std::uint8_t header[HeaderBytes];
  if (!source.ReadExactly(header, sizeof header)) return FrameResult::SourceFailed;
  if (!DecodeHeader(header, message)) return FrameResult::BadHeader;
  return FrameResult::Ok;
}

FrameResult ReadMessage(FrameSource& source, ReceivedMessage* received) {
  received->extra.reset();
  Message& message = received->message;
  FrameResult result = ReadHeaderFrame(source, &message);
  // Has to come before the allocation below, whose size is chosen by the peer.
  if (result == FrameResult::Ok && message.extraLength > MaxExtraDataBytes) result = FrameResult::ExtraTooLong;
  if (result == FrameResult::Ok && message.extraLength != 0) {
    std::uint32_t length = 0;
    result = ReadLength(source, &length);
    if (result == FrameResult::Ok && length != message.extraLength) result = FrameResult::ExtraLengthMismatch;
    if (result == FrameResult::Ok) {
      received->extra.reset(new (std::nothrow) std::uint8_t[length]);
      if (received->extra == nullptr) result = FrameResult::NoMemory;
    }
    if (result == FrameResult::Ok && !source.ReadExactly(received->extra.get(), length)) {
      result = FrameResult::SourceFailed;
    }
    // A borrowed pointer: received->extra owns the bytes, so message.extraData is good only as
    // long as that buffer lives.
    message.extraData = received->extra.get();
  }
  if (result != FrameResult::Ok) {
    // Clears extraData along with the rest, so no pointer into the buffer freed next is left
    // behind.
    message.Clear();
    received->extra.reset();
  }
  return result;
}

}  // namespace Kestrune::Installer::CommChannel
