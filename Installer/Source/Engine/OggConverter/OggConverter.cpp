/*
 * Turns an Ogg Vorbis stream held in memory into a WAV image, either whole in a caller's buffer or
 * piece by piece through a sink. Both routes open an OggDecoder, whose callbacks feed
 * libvorbisfile from an OggMemoryStream, then pull PCM with ov_read until it returns 0. Decode
 * writes the header last, once the real length and the format of each link are known. Stream must
 * write the header first, so it commits to the promised length and the first link's format and
 * returns false when the stream departs from either.
 */
#include "Installer/Source/Engine/OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Installer/Source/Engine/OggConverter/internal/OggMemoryStream.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

std::size_t OggMemoryRead(void* buffer, std::size_t elementSize, std::size_t count, void* source) {
  auto* stream = static_cast<OggMemoryStream*>(source);
  // Guards the division below; fread also returns 0 for elements of no size.
  if (elementSize == 0) return 0;
  // The division rounds down, so a partial element at the end stays unread: 3 bytes left at
  // element size 2 give 1 element. It also keeps the product below within the bytes left, so it
  // cannot overflow.
  const std::size_t elements = std::min(count, (stream->size - stream->position) / elementSize);
  const std::size_t bytes = elements * elementSize;
  // An empty input may come with a null data pointer, which memcpy must not get even for a length
  // of 0.
  if (bytes != 0) std::memcpy(buffer, stream->data + stream->position, bytes);
  stream->position += bytes;
  return elements;
}

int OggMemorySeek(void* source, ogg_int64_t offset, int origin) {
  auto* stream = static_cast<OggMemoryStream*>(source);
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return 0;
  // Each base is at most size, so `size - base` below cannot wrap.
  const std::size_t base = origin == SEEK_SET ? 0 : origin == SEEK_CUR ? stream->position : stream->size;
  // In 64 bits throughout: a far offset must not wrap back into the buffer.
  std::size_t target = 0;
  if (offset < 0) {
    // Negated as unsigned because INT64_MIN has no positive signed counterpart; here it becomes
    // 2^63 and fails the next check.
    const std::uint64_t back = 0 - static_cast<std::uint64_t>(offset);
    if (back > base) return -1;
    target = base - static_cast<std::size_t>(back);
  } else {
    // Compares with the room left instead of adding first, so the sum cannot overflow: from
    // position 5 of 10, offset 5 passes and 6 is refused.
    if (static_cast<std::uint64_t>(offset) > stream->size - base) return -1;
    target = base + static_cast<std::size_t>(offset);
  }
  // The target may equal size; reads from there return 0 elements.
  stream->position = target;
  return 0;
}

// The bytes belong to the caller, so there is nothing to release when ov_clear closes the source.
int OggMemoryClose(void*) { return 0; }

long OggMemoryTell(void* source) { return static_cast<long>(static_cast<OggMemoryStream*>(source)->position); }

namespace {

constexpr long ReadSize = 8192;
// Up front, room for at most this many times the Ogg bytes: the length the stream claims is only
// a hint (its granule positions), and a hostile one must not reserve gigabytes.
constexpr std::uint64_t ExpectedExpansionLimit = 64;

// Formats `what` twice with the same arguments: inside the full message, and alone as the status
// detail. It is a printf-style format, so its placeholders must match `args` in type and order.
template <typename... Args>
InstallerStatus Failure(const char* what, const Args&... args) {
  return ErrorStatusWithDetail(FormatLocalized((std::string("Couldn't decompress Ogg data: ") + what +
                                                " {ContactTechSupport} (InstallerDecompressOgg)")
                                                   .c_str(),
                                               args...),
                               StatusDetail(StatusCodeFileNotOpened, FormatString(what, args...).c_str()));
}

// Shifts instead of copying memory, so the result doesn't depend on the host's byte order: 44100
// (0xAC44) in 4 bytes becomes 44 AC 00 00.
void PutLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void WriteWavHeader(std::uint8_t* header, std::uint32_t dataLength, std::uint32_t rate, std::uint32_t channels) {
  std::memcpy(header, "RIFF", 4);
  // The RIFF length leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the PCM.
  // MaxWavDataLength keeps this sum within 32 bits.
  PutLittleEndian(header + 4, dataLength + 36, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLittleEndian(header + 16, 16, 4);
  PutLittleEndian(header + 20, 1, 2);  // PCM
  PutLittleEndian(header + 22, channels, 2);
  PutLittleEndian(header + 24, rate, 4);
  // Bytes per second, at 2 bytes a sample: 44100 Hz stereo gives 176400. The next field is the
  // size of one sample across the channels, 4 for stereo.
  PutLittleEndian(header + 28, rate * channels * 2, 4);
  PutLittleEndian(header + 32, channels * 2, 2);
  PutLittleEndian(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLittleEndian(header + 40, dataLength, 4);
}

// The format of a run of PCM; a new run starts where a link changes it.
struct PcmRun {
  long rate;
  int channels;
};

// The PCM length the links' granule positions promise (0 when unknown), at most MaxWavDataLength.
std::uint64_t PromisedLength(OggVorbis_File& file) {
  std::uint64_t length = 0;
  for (int link = 0; link < ov_streams(&file); ++link) {
    const ogg_int64_t samples = ov_pcm_total(&file, link);
    const vorbis_info* info = ov_info(&file, link);
    // One link of unknown length makes the whole sum useless as a promise, so the links already
    // added are dropped too.
    if (samples < 0 || info == nullptr || info->channels <= 0 || info->channels > 2) return 0;
    // Checked before the multiplication, which then stays far below 64 bits: at most 2 channels of
    // 2 bytes each.
    if (static_cast<std::uint64_t>(samples) > MaxWavDataLength) return MaxWavDataLength;
    length += static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(info->channels) * 2;
    if (length > MaxWavDataLength) return MaxWavDataLength;
  }
  return length;
}

// Tracks how much PCM stands behind the header in the borrowed buffer. Reserve must succeed before
// Room, End or Header is used: on an empty buffer the subtraction in Room would wrap. Afterwards
// header plus length_ must stay within the capacity, so callers check Room before they write and
// Advance by what they wrote.
class WavImage {
 public:
  explicit WavImage(Kestrune::String::DynamicBuffer& wav) : wav_(wav) {}

  std::uint64_t Length() const { return length_; }
  // Room for `capacity` bytes of PCM behind the header.
  bool Reserve(std::uint64_t capacity) { return wav_.SetCapacity(static_cast<std::size_t>(WavHeaderSize + capacity)); }
  std::uint64_t Room() const { return wav_.Capacity() - WavHeaderSize - length_; }
  std::uint8_t* End() { return wav_.Data() + WavHeaderSize + length_; }
  void Advance(std::uint64_t bytes) { length_ += bytes; }
  // Cuts off unused room, because callers take the buffer's capacity as the size of the image.
  bool Finish() { return wav_.SetCapacity(static_cast<std::size_t>(WavHeaderSize + length_)); }
  std::uint8_t* Header() { return wav_.Data(); }

 private:
  Kestrune::String::DynamicBuffer& wav_;
  std::uint64_t length_ = 0;
};

InstallerStatus OutOfMemory(std::uint64_t bytes) {
  return Failure("no memory for %s bytes.", std::to_string(bytes + WavHeaderSize));
}

// The decoding of an opened file into `wav`.
InstallerStatus Decode(OggVorbis_File& file, Kestrune::String::DynamicBuffer& wav, std::uint64_t inputSize,
                       std::uint64_t maxDataLength) {
  const vorbis_info* info = ov_info(&file, -1);
  if (info == nullptr) return Failure("ov_info=NULL.");
  if (info->channels != 1 && info->channels != 2) return Failure("channels=%d.", info->channels);
  long highestRate = info->rate;
  int highestChannels = info->channels;
  // Seeded with the opening format, so a stream without samples still has a run to check and a
  // format for its header.
  std::vector<PcmRun> runs{{info->rate, info->channels}};

  WavImage image(wav);
  // The smallest of the three wins: a 1000-byte input reserves at most 64000 bytes of PCM. An
  // unknown length reserves just the header, and the loop grows the image from there.
  const std::uint64_t promised = std::min({PromisedLength(file), inputSize * ExpectedExpansionLimit, maxDataLength});
  if (!image.Reserve(promised)) return OutOfMemory(promised);
  char spill[ReadSize];
  for (;;) {
    // Straight into the image while it has room; a stream longer than it promised goes through `spill`.
    const bool direct = image.Room() >= ReadSize;
    char* const into = direct ? reinterpret_cast<char*>(image.End()) : spill;
    int section = 0;
    // The arguments 0, 2, 1 ask for little-endian, 16-bit, signed samples, as the header will
    // state. A read may return fewer bytes than asked for; 0 is the end of the stream.
    const long read = ov_read(&file, into, static_cast<int>(ReadSize), 0, 2, 1, &section);
    if (read < 0) return Failure("ov_read=%d.", static_cast<int>(read));
    if (read == 0) break;
    // The bytes belong to the link ov_read read them from, which need not be the one current before.
    info = ov_info(&file, section);
    if (info == nullptr) return Failure("ov_info=NULL.");
    if (info->channels != 1 && info->channels != 2) return Failure("channels=%d.", info->channels);
    highestRate = std::max(highestRate, info->rate);
    highestChannels = std::max(highestChannels, info->channels);
    if (info->rate != runs.back().rate || info->channels != runs.back().channels) {
      runs.push_back({info->rate, info->channels});
    }
    const auto bytes = static_cast<std::uint64_t>(read);
    // Length never exceeds maxDataLength here, since this check precedes each Advance, so the
    // subtraction cannot wrap.
    if (bytes > maxDataLength - image.Length()) {
      return Failure("more than %s bytes of PCM.", std::to_string(maxDataLength));
    }
    if (!direct) {
      if (bytes > image.Room()) {
        // Doubling keeps the number of reallocations low, and the second term covers the start,
        // when twice 0 is still 0. The cap still leaves room for this read, as the check above has
        // shown.
        const std::uint64_t grown = std::min(maxDataLength, std::max(2 * image.Length(), image.Length() + bytes));
        if (!image.Reserve(grown)) return OutOfMemory(grown);
      }
      // End is asked for again after Reserve, which may have moved the buffer.
      std::memcpy(image.End(), spill, static_cast<std::size_t>(bytes));
    }
    image.Advance(bytes);
  }
  // Compared after the loop because the highest values are known only then. Thus 22050 then 44100
  // and the reverse order both report "22050:44100", and a read error or the length limit is
  // reported before a change of format.
  for (const PcmRun& run : runs) {
    if (run.rate != highestRate) {
      return Failure("sample rate not constant, %d:%d.", static_cast<int>(run.rate), static_cast<int>(highestRate));
    }
    if (run.channels != highestChannels) {
      return Failure("channel count not constant, %d:%d.", run.channels, highestChannels);
    }
  }
  if (!image.Finish()) return OutOfMemory(image.Length());
  WriteWavHeader(image.Header(), static_cast<std::uint32_t>(image.Length()), static_cast<std::uint32_t>(highestRate),
                 static_cast<std::uint32_t>(highestChannels));
  return InstallerStatus();
}

// A decoder over Ogg bytes in memory, cleared when it goes.
class OggDecoder {
 public:
  OggDecoder(const void* data, std::size_t size) : stream_{static_cast<const std::uint8_t*>(data), size, 0} {
    const ov_callbacks callbacks{OggMemoryRead, OggMemorySeek, OggMemoryClose, OggMemoryTell};
    opened_ = ov_open_callbacks(&stream_, &file_, nullptr, 0, callbacks);
  }
  // A failed open leaves nothing for ov_clear to release, so it runs only for an opened file.
  ~OggDecoder() {
    if (opened_ == 0) ov_clear(&file_);
  }
  // file_ holds a pointer to stream_, so a copy would read through the original's position.
  OggDecoder(const OggDecoder&) = delete;
  OggDecoder& operator=(const OggDecoder&) = delete;

  // The result of ov_open_callbacks: 0 when the file is open.
  int GetOpenResult() const { return opened_; }
  OggVorbis_File& File() { return file_; }

 private:
  OggMemoryStream stream_;
  OggVorbis_File file_;
  int opened_;
};

// The decoding of an opened file into `sink`; false where the stream cannot be streamed (see
// StreamOggToWav) or the sink stopped.
bool Stream(OggVorbis_File& file, WavPieceSink& sink) {
  const vorbis_info* first = ov_info(&file, -1);
  if (first == nullptr || (first->channels != 1 && first->channels != 2) || first->rate <= 0) return false;
  const std::uint64_t promised = PromisedLength(file);
  // A length beyond what a WAV file can state is never promised here: PromisedLength caps it.
  if (promised == MaxWavDataLength || !sink.Begin(WavHeaderSize + promised)) return false;
  // The header fills the first 44 bytes of the first piece, and `held` counts the bytes not yet
  // handed on.
  std::vector<std::uint8_t> piece(WavPieceSize);
  WriteWavHeader(piece.data(), static_cast<std::uint32_t>(promised), static_cast<std::uint32_t>(first->rate),
                 static_cast<std::uint32_t>(first->channels));
  std::uint32_t held = WavHeaderSize;
  std::uint64_t length = 0;
  for (;;) {
    // Hands the piece on while ov_read could still need more than what is left, so a full read
    // always fits. With 8192-byte reads that happens once more than 253952 bytes are held.
    if (WavPieceSize - held < ReadSize) {
      if (!sink.Write(piece.data(), held)) return false;
      held = 0;
    }
    int section = 0;
    const long read =
        ov_read(&file, reinterpret_cast<char*>(piece.data() + held), static_cast<int>(ReadSize), 0, 2, 1, &section);
    if (read < 0) return false;
    if (read == 0) break;
    const vorbis_info* info = ov_info(&file, section);
    // The header may already be with the sink, so a link of another format cannot be mended here.
    if (info == nullptr || info->rate != first->rate || info->channels != first->channels) return false;
    length += static_cast<std::uint64_t>(read);
    if (length > promised) return false;
    held += static_cast<std::uint32_t>(read);
  }
  // A stream that ends short has a header that states too much, so it fails even though pieces
  // went out. An empty last piece is not written.
  return length == promised && (held == 0 || sink.Write(piece.data(), held));
}

}  // namespace

InstallerStatus InstallerDecompressOgg(const void* data, std::size_t size, Kestrune::String::DynamicBuffer& wav,
                                       std::uint64_t maxDataLength) {
  wav.SetCapacity(0);  // nothing of an earlier image is kept or copied
  OggDecoder decoder(data, size);
  if (decoder.GetOpenResult() != 0) return Failure("ov_open_callbacks=%d.", decoder.GetOpenResult());
  // The cap holds whatever the caller asks for; the 32-bit casts for the header rest on it.
  const InstallerStatus status = Decode(decoder.File(), wav, size, std::min(maxDataLength, MaxWavDataLength));
  if (status.IsError()) wav.SetCapacity(0);
  return status;
}

bool StreamOggToWav(const void* data, std::size_t size, WavPieceSink& sink) {
  OggDecoder decoder(data, size);
  // The file must not be touched after a failed open, hence the order of the two conditions.
  return decoder.GetOpenResult() == 0 && Stream(decoder.File(), sink);
}

bool ConvertOggToWav(const void* data, std::size_t size, Kestrune::String::DynamicBuffer& wav) {
  return !InstallerDecompressOgg(data, size, wav).IsError();
}

}  // namespace Kestrune::Installer
