// The messages of the local message channel and the frames that carry them. Every unit on a channel's
// connection is a frame: a 4-byte length (unsigned, little-endian) and that many bytes. A message is
// one frame holding its 52-byte header and, when the header announces extra data, a second frame
// holding exactly that data. ReadMessage is the one parser of incoming frames: it checks every length
// before it reserves memory, so a peer cannot make the receiver allocate more than MaxExtraDataBytes.
//
// Thread safety: the functions keep no state; a Message is a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Source/System/Sockets/SocketPlatform.h"

namespace Kestrune::Installer::CommChannel {

using Sockets::InvalidSocket;
using Sockets::SocketHandle;

constexpr std::uint32_t HeaderBytes = 52;
constexpr std::uint32_t FrameLengthBytes = 4;
// The most extra data one message may carry; longer announcements end the connection.
constexpr std::uint32_t MaxExtraDataBytes = 1u << 20;

enum MessageType : std::uint16_t {
  TypeHelloAnswer = 0,          // server to client: answers the hello with the same header
  TypeHello = 0x7000,           // client to server, the first message of a connection
  TypeAnswer = 0x7001,          // partner to installer: answers a question; field 1 = 0 means yes
  TypeConnectionLost = 0x7002,  // made locally for a connection's own handler, never sent
  TypeQuestion = 0x8002,        // installer to partner, waits for the answer: field 1 = 1, field 2 = flag
  TypeProgress = 0x8003,        // field 1 = percentage, field 2 = a second value
  TypeStatusText = 0x8004,      // fields 1-6 and extra data: see CommChannelClient::SendText
};

enum MessageFlags : std::uint8_t {
  FlagWaitsForReply = 0x1,
  FlagIsReply = 0x2,
};

constexpr int MessageFieldCount = 7;

// One message as this program holds it. The header's reserved and extra-address words are not kept:
// on the wire they are sent as 0 (a local address means nothing to the peer, and is not its business);
// on receipt the connection and the receiver's copy of the extra data take their place.
struct Message {
  std::uint8_t flags = 0;                        // MessageFlags
  std::uint16_t type = 0;                        // MessageType
  std::uint32_t fields[MessageFieldCount] = {};  // fields[0] is "field 1"
  std::uint32_t sequenceId = 0;
  std::uint32_t extraLength = 0;            // bytes of extra data, 0 = none
  const std::uint8_t* extraData = nullptr;  // extraLength bytes (sender: its data; receiver: its copy)
  SocketHandle connection = InvalidSocket;  // on receipt: the connection it came from

  // Every field zero (no extra data, no connection).
  void Clear();
  // Clears the message; from a request (null: none) takes its sequence id, and sets the reply flag
  // when the request waits for a reply.
  void PrepareReply(const Message* request);
};

// The 52 header bytes of a message: little-endian fields, byte-order mark 0.
void EncodeHeader(const Message& message, std::uint8_t header[HeaderBytes]);
// Reads a header whose byte-order mark says how its fields are written (0 little-, 1 big-endian).
// False for any other mark. The extra-data pointer and connection are left empty.
bool DecodeHeader(const std::uint8_t header[HeaderBytes], Message* message);

// Where ReadMessage takes bytes from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Fills `buffer` with exactly `length` bytes; false when they cannot all be had.
  virtual bool ReadExactly(void* buffer, std::size_t length) = 0;
};

enum class FrameResult {
  Ok,
  SourceFailed,         // the bytes ran out or the connection failed
  BadHeaderLength,      // the header frame's length is not HeaderBytes
  BadHeader,            // the header does not decode
  ExtraTooLong,         // the header announces more than MaxExtraDataBytes
  ExtraLengthMismatch,  // the extra-data frame's length differs from the announced one
  NoMemory,             // the announced extra data could not be allocated
};

// A received message and the extra data it owns.
struct ReceivedMessage {
  Message message;
  std::unique_ptr<std::uint8_t[]> extra;
};

// Reads one message: the header frame, and the extra-data frame when the header announces one.
// Nothing is allocated before the lengths have been checked. On failure the message is left cleared.
FrameResult ReadMessage(FrameSource& source, ReceivedMessage* received);
// Reads the header frame alone (for the hello, which carries no extra data).
FrameResult ReadHeaderFrame(FrameSource& source, Message* message);

// The 4 bytes of a frame length.
void EncodeFrameLength(std::uint32_t length, std::uint8_t bytes[FrameLengthBytes]);

}  // namespace Kestrune::Installer::CommChannel
