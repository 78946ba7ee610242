/*
 * Checks the header layout, the preparing of replies and the frame parser without a real socket.
 * Small helpers build wire bytes by hand or through EncodeHeader, and MemorySource feeds them to
 * ReadMessage while adding up how much the parser asks for. That sum lets the malformed cases show
 * where parsing stopped, not just that it failed.
 */
#include "Installer/Source/Product/MessageChannel/internal/ChannelMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace Kestrune::Installer::CommChannel;
using Bytes = std::vector<std::uint8_t>;

// Serves bytes from memory and notes how many were asked for.
class MemorySource : public FrameSource {
 public:
  explicit MemorySource(Bytes bytes) : bytes_(std::move(bytes)) {}
  bool ReadExactly(void* buffer, std::size_t length) override {
    // Counted before the check, so a read that fails still shows up in asked() with its full
    // length.
    asked_ += length;
    // position_ never passes the end, so the subtraction cannot wrap; adding length to position_
    // instead might overflow.
    if (length > bytes_.size() - position_) return false;
    std::memcpy(buffer, bytes_.data() + position_, length);
    position_ += length;
    return true;
  }
  std::size_t asked() const { return asked_; }

 private:
  Bytes bytes_;
  std::size_t position_ = 0;
  std::size_t asked_ = 0;
};

// Written out here rather than through EncodeFrameLength, so the expected bytes do not come from
// the code under test.
void AppendLength(Bytes* bytes, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<std::uint8_t>(length >> (8 * i)));
}

Bytes Header(const Message& message) {
  Bytes header(HeaderBytes);
  EncodeHeader(message, header.data());
  return header;
}

// A whole message on the wire: the header frame, and the extra frame when there is extra data.
Bytes Frames(const Message& message, const std::string& extra = "") {
  // The extra frame follows from the extra argument alone, not from message.extraLength. A header
  // can therefore announce data that is not there, which the malformed cases need.
  Bytes bytes;
  AppendLength(&bytes, HeaderBytes);
  Bytes header = Header(message);
  bytes.insert(bytes.end(), header.begin(), header.end());
  if (!extra.empty()) {
    AppendLength(&bytes, static_cast<std::uint32_t>(extra.size()));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
  }
  return bytes;
}

TEST(ChannelMessage, HeaderIsLaidOutLittleEndianWithLocalWordsZero) {
  Message message;
  message.flags = FlagWaitsForReply;
  message.type = TypeStatusText;
  // Each byte of a field differs, so a swapped order would show. Adding i changes only the lowest
  // byte: field 2 is 0x01020302 and goes out as 02 03 02 01.
  for (int i = 0; i < MessageFieldCount; ++i) message.fields[i] = 0x01020300u + static_cast<std::uint32_t>(i);
  message.sequenceId = 50002;
  message.extraLength = 0x11223344;
  std::uint8_t dummy = 0;
  // Both extraData and connection are set to something other than their defaults, so the
  // comparison below would fail if either were written to the header.
  message.extraData = &dummy;
  message.connection = 1234;

  Bytes expected(HeaderBytes, 0);
  expected[1] = 0x01;
  expected[4] = 0x04;
  expected[5] = 0x80;
  for (int i = 0; i < MessageFieldCount; ++i) {
    expected[8 + 4 * i] = static_cast<std::uint8_t>(i);
    expected[9 + 4 * i] = 0x03;
    expected[10 + 4 * i] = 0x02;
    expected[11 + 4 * i] = 0x01;
  }
  expected[36] = 0x52;  // 50002 = 0xC352
  expected[37] = 0xC3;
  expected[44] = 0x44;
  expected[45] = 0x33;
  expected[46] = 0x22;
  expected[47] = 0x11;
  EXPECT_EQ(Header(message), expected) << "no local address or socket reaches the peer";

  Message decoded;
  ASSERT_TRUE(DecodeHeader(expected.data(), &decoded));
  EXPECT_EQ(decoded.flags, message.flags);
  EXPECT_EQ(decoded.type, message.type);
  EXPECT_EQ(std::memcmp(decoded.fields, message.fields, sizeof message.fields), 0);
  EXPECT_EQ(decoded.sequenceId, message.sequenceId);
  EXPECT_EQ(decoded.extraLength, message.extraLength);
  // The decoded message must not carry over the sender's pointer or socket, which have no meaning
  // on this side.
  EXPECT_EQ(decoded.extraData, nullptr);
  EXPECT_EQ(decoded.connection, InvalidSocket);
}

TEST(ChannelMessage, ABigEndianSenderIsReadByItsMark) {
  Bytes header(HeaderBytes, 0);
  header[0] = 1;
  header[5] = 0x03;  // type 0x8003, big-endian
  header[4] = 0x80;
  // Field 1 fills bytes 8 to 11 and the sequence id bytes 36 to 39. In big-endian order the last
  // byte is the lowest, so 42 and 7 go there.
  header[11] = 42;  // field 1
  header[39] = 7;   // sequence id
  Message decoded;
  ASSERT_TRUE(DecodeHeader(header.data(), &decoded));
  EXPECT_EQ(decoded.type, TypeProgress);
  EXPECT_EQ(decoded.fields[0], 42u);
  EXPECT_EQ(decoded.sequenceId, 7u);
  // Only the marks 0 and 1 are known; 2 is the smallest value that must be refused.
  header[0] = 2;
  EXPECT_FALSE(DecodeHeader(header.data(), &decoded));
}

TEST(ChannelMessage, PrepareReplyAnswersOnlyRequestsThatWait) {
  Message request;
  request.type = TypeQuestion;
  request.sequenceId = 17;
  request.flags = FlagWaitsForReply;
  request.fields[0] = 1;
  Message reply;
  // A leftover from earlier use: PrepareReply has to wipe it, not just set the sequence id and
  // flag.
  reply.fields[3] = 9;
  reply.PrepareReply(&request);
  EXPECT_EQ(reply.sequenceId, 17u);
  EXPECT_EQ(reply.flags, FlagIsReply);
  EXPECT_EQ(reply.type, 0);
  EXPECT_EQ(reply.fields[3], 0u);
  request.flags = 0;
  reply.PrepareReply(&request);
  EXPECT_EQ(reply.flags, 0);
  reply.PrepareReply(nullptr);
  EXPECT_EQ(reply.sequenceId, 0u);
}

TEST(ReadMessage, ReadsAHeaderAndItsExtraData) {
  Message message;
  message.type = TypeStatusText;
  message.fields[4] = 3;
  message.extraLength = 8;
  // The zero byte in the middle shows that extra data is handled by length and not as a C string;
  // hence the explicit 8 here and in the comparison.
  MemorySource source(Frames(message, std::string("abc\0text", 8)));
  ReceivedMessage received;
  ASSERT_EQ(ReadMessage(source, &received), FrameResult::Ok);
  EXPECT_EQ(received.message.type, TypeStatusText);
  ASSERT_NE(received.message.extraData, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.message.extraData), 8), std::string("abc\0text", 8));

  Message plain;
  plain.type = TypeProgress;
  MemorySource single(Frames(plain));
  // Reuses received on purpose: the extra data of the first message must be gone after reading one
  // that has none.
  ASSERT_EQ(ReadMessage(single, &received), FrameResult::Ok);
  EXPECT_EQ(received.message.extraData, nullptr);
  EXPECT_EQ(received.extra, nullptr);
}

// Each malformed input ends the read before any extra data is reserved, and leaves nothing behind.
TEST(ReadMessage, MalformedFramesAreRefusedBeforeAnythingIsAllocated) {
  Message announcing;
  announcing.type = TypeStatusText;
  announcing.extraLength = 16;
  Message huge = announcing;
  huge.extraLength = 0xFFFFFFFF;
  Message overCap = announcing;
  overCap.extraLength = MaxExtraDataBytes + 1;

  auto withHeaderLength = [](std::uint32_t length, std::size_t bodyBytes) {
    Bytes bytes;
    AppendLength(&bytes, length);
    bytes.resize(bytes.size() + bodyBytes, 0);
    return bytes;
  };
  auto withExtraFrame = [](const Message& message, std::uint32_t frameLength, std::size_t bodyBytes) {
    Bytes bytes = Frames(message);
    AppendLength(&bytes, frameLength);
    bytes.resize(bytes.size() + bodyBytes, 'x');
    return bytes;
  };
  Bytes badMark = Frames(Message{});
  // Index 4 is the first header byte, right after the four-byte frame length, and so the
  // byte-order mark.
  badMark[4] = 9;

  struct Case {
    const char* what;
    Bytes input;
    FrameResult expected;
    // The limits add up the reads: 4 for the first length, 56 with the 52-byte header, 60 with the
    // second length, and 76 with the 16 announced bytes. A limit of 60 thus proves that a
    // mismatched extra frame is refused before its body is asked for.
    std::size_t mostBytesAsked;  // what the parser may ask its source for before it stops
  };
  const Case cases[] = {
      {"nothing at all", {}, FrameResult::SourceFailed, 4},
      {"a cut length", {52, 0}, FrameResult::SourceFailed, 4},
      {"a short header frame", withHeaderLength(51, 51), FrameResult::BadHeaderLength, 4},
      {"a long header frame", withHeaderLength(53, 53), FrameResult::BadHeaderLength, 4},
      {"a header frame of 0xFFFFFFFF", withHeaderLength(0xFFFFFFFF, 8), FrameResult::BadHeaderLength, 4},
      {"a header cut short", withHeaderLength(52, 30), FrameResult::SourceFailed, 56},
      {"an unknown byte-order mark", badMark, FrameResult::BadHeader, 56},
      {"extra data of 0xFFFFFFFF", Frames(huge), FrameResult::ExtraTooLong, 56},
      {"extra data beyond the cap", Frames(overCap), FrameResult::ExtraTooLong, 56},
      {"an extra frame longer than announced", withExtraFrame(announcing, 17, 17), FrameResult::ExtraLengthMismatch,
       60},
      {"an extra frame of 0xFFFFFFFF", withExtraFrame(announcing, 0xFFFFFFFF, 8), FrameResult::ExtraLengthMismatch, 60},
      {"an extra frame shorter than announced", withExtraFrame(announcing, 15, 15), FrameResult::ExtraLengthMismatch,
       60},
      {"extra data cut short", withExtraFrame(announcing, 16, 5), FrameResult::SourceFailed, 76},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.what);
    MemorySource source(item.input);
    ReceivedMessage received;
    // Planted so that the check for type 0 below proves the message was cleared on failure rather
    // than never touched.
    received.message.type = 0x1234;
    EXPECT_EQ(ReadMessage(source, &received), item.expected);
    EXPECT_LE(source.asked(), item.mostBytesAsked);
    EXPECT_EQ(received.extra, nullptr);
    EXPECT_EQ(received.message.extraData, nullptr);
    EXPECT_EQ(received.message.type, 0);
  }
}

// The cap itself is allowed; the case with MaxExtraDataBytes + 1 above covers the first length
// that is not.
TEST(ReadMessage, TheLargestExtraDataIsAccepted) {
  Message message;
  message.type = TypeStatusText;
  message.extraLength = MaxExtraDataBytes;
  MemorySource source(Frames(message, std::string(MaxExtraDataBytes, 'z')));
  ReceivedMessage received;
  ASSERT_EQ(ReadMessage(source, &received), FrameResult::Ok);
  EXPECT_EQ(received.message.extraData[MaxExtraDataBytes - 1], 'z');
}

}  // namespace
