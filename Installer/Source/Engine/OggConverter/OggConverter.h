// Sound files are stored in the installer's archives as Ogg Vorbis and installed as uncompressed WAV:
// the whole Ogg file, held in memory, is decoded with libvorbisfile into a 44-byte RIFF/WAVE header and
// 16-bit little-endian PCM. A chained stream becomes one WAV file only when every link has the same
// sample rate and channel count; a stream that changes them, has a hole (a lost or damaged page) or
// decodes to more PCM than a WAV header can state is refused, never written as a file that lies.
//
// A sound that goes to a file can also be streamed: StreamOggToWav hands the image on in pieces as it
// is decoded, so only one piece of the PCM is held at a time.
//
// Thread safety: reentrant; each call has its own decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

constexpr std::uint32_t WavHeaderSize = 44;
// The most PCM one WAV file can hold: its RIFF length (data length + 36) is a 32-bit field.
constexpr std::uint64_t MaxWavDataLength = UINT32_MAX - 36;

// Decodes `size` bytes of Ogg Vorbis into `wav`, whose capacity becomes the WAV image's size. Failures
// are errors with code 108 and a "Couldn't decompress Ogg data: ... (InstallerDecompressOgg)" message
// naming what failed: the open, a missing stream info, a channel count other than 1 or 2, a read (a
// hole is "ov_read=-3"), a change of sample rate or channel count between links, PCM beyond
// `maxDataLength` bytes (a caller may ask for less than a WAV file can hold), or memory; `wav` is then
// emptied. The detail text is what failed alone ("ov_open_callbacks=-132."), for a message of the caller's
// that names the sound.
InstallerStatus InstallerDecompressOgg(const void* data, std::size_t size, Kestrune::String::DynamicBuffer& wav,
                                       std::uint64_t maxDataLength = MaxWavDataLength);

// InstallerDecompressOgg answering only whether it succeeded, for the ogg work order's conversion job,
// which reports its own message.
bool ConvertOggToWav(const void* data, std::size_t size, Kestrune::String::DynamicBuffer& wav);

// The most bytes StreamOggToWav hands on in one piece.
constexpr std::uint32_t WavPieceSize = 256u << 10;

// Receives a WAV image in order, piece by piece, the header first.
class WavPieceSink {
 public:
  virtual ~WavPieceSink() = default;
  // Called once, before the first piece, with the size of the whole image (header included). False
  // stops the decoding.
  virtual bool Begin(std::uint64_t imageSize) = 0;
  // One piece of at most WavPieceSize bytes. False stops the decoding.
  virtual bool Write(const std::uint8_t* piece, std::uint32_t size) = 0;
};

// Decodes as InstallerDecompressOgg does, handing the image to `sink` as it goes. The header comes
// first, before the PCM is decoded, so only a stream whose links all keep the first link's sample rate
// and channel count, and whose PCM has exactly the length its granule positions promise, can be
// streamed. For any other stream (and when the sink stops) the result is false, after some pieces may
// have been handed on: the caller drops them and converts the whole file with InstallerDecompressOgg,
// whose verdict stands.
bool StreamOggToWav(const void* data, std::size_t size, WavPieceSink& sink);

}  // namespace Kestrune::Installer
