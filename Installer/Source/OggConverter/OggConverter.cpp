/*
 * Turns an Ogg Vorbis file held in memory into a WAV image. InstallerDecompressOgg opens the bytes
 * through four callbacks that imitate a file, lets Decode do the work and then clears the decoder.
 * Decode first gathers all the PCM together with the rate and channel count of each piece, and
 * only then sizes the output, writes the header and copies the pieces, checking that they agree.
 */
#include "Installer/Source/OggConverter/OggConverter.h"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Installer/Source/Symbols/FormatLocalized.h"

namespace Kestrune::Installer {

namespace {

constexpr int ReadBufferSize = 8192;

// The Ogg bytes as libvorbis reads them: a position over a block in memory.
struct OggMemoryStream {
  const std::uint8_t* data;
  std::uint32_t size;
  // Never above size: reading and seeking both keep to this, and the subtraction in OggMemoryRead
  // relies on it.
  std::uint32_t position;
};

// Follows fread: only whole elements are copied and their number is returned. With 10 bytes left,
// a request for 10 elements of 4 bytes copies 8 bytes and returns 2.
std::size_t OggMemoryRead(void* buffer, std::size_t elementSize, std::size_t count, void* source) {
  auto* stream = static_cast<OggMemoryStream*>(source);
  if (elementSize == 0) return 0;
  const std::size_t remaining = stream->size - stream->position;
  const std::size_t bytes = elementSize * (std::min(remaining, elementSize * count) / elementSize);
  if (bytes != 0) std::memcpy(buffer, stream->data + stream->position, bytes);
  stream->position += static_cast<std::uint32_t>(bytes);
  return bytes / elementSize;
}

// Unsigned wrap-around handles negative offsets: -10 from the end of 100 bytes gives 90. A target
// before the start wraps to a huge number and is refused like one past the end, leaving the
// position as it was.
int OggMemorySeek(void* source, ogg_int64_t offset, int origin) {
  auto* stream = static_cast<OggMemoryStream*>(source);
  const auto low = static_cast<std::uint32_t>(offset);
  std::uint32_t position = stream->position;
  if (origin == SEEK_SET) position = low;
  if (origin == SEEK_CUR) position = stream->position + low;
  if (origin == SEEK_END) position = stream->size + low;
  if (position > stream->size) return -1;
  stream->position = position;
  return 0;
}

// There is nothing to release, since the bytes belong to the caller.
int OggMemoryClose(void*) { return 0; }

long OggMemoryTell(void* source) { return static_cast<long>(static_cast<OggMemoryStream*>(source)->position); }

// One piece as ov_read delivered it, with the stream info it was decoded under.
struct OggChunk {
  long rate;
  int channels;
  std::size_t length;
};

// All failures here share one code; only the message tells them apart.
InstallerStatus Failure(std::string message) {
  return ErrorStatusWithDetail(std::move(message), StatusDetail(StatusCodeFileNotOpened, ""));
}

// Shifting makes the result independent of the machine's byte order: 22050, which is 0x5622, is
// stored as 22 56.
void PutLittleEndian(std::uint8_t* at, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void WriteWavHeader(std::uint8_t* header, std::uint32_t dataLength, std::uint32_t rate, std::uint32_t channels) {
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own 8 bytes: 44 of header less 8 is 36, plus the data.
  PutLittleEndian(header + 4, dataLength + 36, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLittleEndian(header + 16, 16, 4);
  PutLittleEndian(header + 20, 1, 2);  // PCM
  PutLittleEndian(header + 22, channels, 2);
  PutLittleEndian(header + 24, rate, 4);
  // Bytes per second at 2 bytes a sample: 44100 Hz stereo gives 176400.
  PutLittleEndian(header + 28, rate * channels * 2, 4);
  PutLittleEndian(header + 32, channels * 2, 2);
  PutLittleEndian(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLittleEndian(header + 40, dataLength, 4);
}

// The decoding behind InstallerDecompressOgg, on an opened file.
InstallerStatus Decode(OggVorbis_File& file, Kestrune::String::DynamicBuffer& wav) {
  const char* const suffix = " {ContactTechSupport} (InstallerDecompressOgg)";
  auto message = [suffix](const char* what) { return std::string("Couldn't decompress Ogg data: ") + what + suffix; };
  std::vector<OggChunk> chunks;
  std::vector<std::uint8_t> pcm;
  long highestRate = 0;
  int highestChannels = 0;
  vorbis_info* info = ov_info(&file, -1);
  // Asked before the first read, so a stream without samples still has a rate and channel count
  // for its header.
  if (info == nullptr) return Failure(FormatLocalized(message("ov_info=NULL.").c_str()));
  for (;;) {
    if (info->channels != 1 && info->channels != 2) {
      return Failure(FormatLocalized(message("channels=%d.").c_str(), info->channels));
    }
    highestRate = std::max(highestRate, info->rate);
    highestChannels = std::max(highestChannels, info->channels);
    char buffer[ReadBufferSize];
    int section = 0;
    // The arguments ask for little-endian, 2-byte, signed samples, as the header declares. The
    // result is a byte count, 0 at the end or a negative error.
    const long read = ov_read(&file, buffer, ReadBufferSize, 0, 2, 1, &section);
    if (read < 0) return Failure(FormatLocalized(message("ov_read=%d.").c_str(), static_cast<int>(read)));
    if (read == 0) break;
    chunks.push_back({info->rate, info->channels, static_cast<std::size_t>(read)});
    pcm.insert(pcm.end(), buffer, buffer + read);
    // Asked again after each read, because the next link of a chained file may have another
    // format.
    info = ov_info(&file, -1);
    if (info == nullptr) return Failure(FormatLocalized(message("ov_info=NULL.").c_str()));
  }
  // The limit keeps the header's size fields within 32 bits, and it is tested first so that an
  // oversized buffer is not requested.
  if (pcm.size() > UINT32_MAX - WavHeaderSize - 36 || !wav.SetCapacity(pcm.size() + WavHeaderSize)) {
    return Failure(FormatLocalized("{NotEnoughMemoryFor%dBytesOf%s} {ContactTechSupport} (InstallerDecompressOgg)",
                                   static_cast<int>(pcm.size() + WavHeaderSize), "WAV"));
  }
  WriteWavHeader(wav.Data(), static_cast<std::uint32_t>(pcm.size()), static_cast<std::uint32_t>(highestRate),
                 static_cast<std::uint32_t>(highestChannels));
  std::size_t offset = 0;
  // Each piece is held against the highest values found. With 44100 Hz followed by 22050 Hz, the
  // first link is copied before the second is refused, so a failure can leave a partly filled
  // buffer.
  for (const OggChunk& chunk : chunks) {
    if (chunk.rate != highestRate) {
      return Failure(FormatLocalized(message("sample rate not constant, %d:%d.").c_str(), static_cast<int>(chunk.rate),
                                     static_cast<int>(highestRate)));
    }
    if (chunk.channels != highestChannels) {
      return Failure(
          FormatLocalized(message("channel count not constant, %d:%d.").c_str(), chunk.channels, highestChannels));
    }
    std::memcpy(wav.Data() + WavHeaderSize + offset, pcm.data() + offset, chunk.length);
    offset += chunk.length;
  }
  return InstallerStatus();
}

}  // namespace

InstallerStatus InstallerDecompressOgg(const void* data, std::uint32_t size, Kestrune::String::DynamicBuffer& wav) {
  OggMemoryStream stream{static_cast<const std::uint8_t*>(data), size, 0};
  const ov_callbacks callbacks{OggMemoryRead, OggMemorySeek, OggMemoryClose, OggMemoryTell};
  OggVorbis_File file;
  // The decoder keeps a pointer to the stream, which must therefore live until ov_clear. A file
  // that failed to open needs no ov_clear.
  const int opened = ov_open_callbacks(&stream, &file, nullptr, 0, callbacks);
  if (opened != 0) {
    return Failure(FormatLocalized(
        "Couldn't decompress Ogg data: ov_open_callbacks=%d. {ContactTechSupport} (InstallerDecompressOgg)", opened));
  }
  // Decode returns from many places; clearing here covers them all.
  InstallerStatus status = Decode(file, wav);
  ov_clear(&file);
  return status;
}

}  // namespace Kestrune::Installer
