// Sound files are stored in the installer's archives as Ogg Vorbis and installed as uncompressed WAV:
// the whole Ogg file, held in memory, is decoded with libvorbis into a 44-byte RIFF/WAVE header and
// 16-bit little-endian PCM. A stream whose links change the sample rate or the channel count cannot
// be one WAV file and is refused.
//
// Thread safety: reentrant; each call has its own decoder.
#pragma once

#include <cstdint>

#include "Installer/Source/Status/InstallerStatus.h"
#include "Source/System/String/Buffers.h"

namespace Kestrune::Installer {

constexpr std::uint32_t WavHeaderSize = 44;

// Decodes `size` bytes of Ogg Vorbis into `wav`, whose capacity becomes the WAV image's size. Failures
// are errors with code 108 and a "Couldn't decompress Ogg data: ... (InstallerDecompressOgg)" message
// naming what failed (the open, a missing stream info, a channel count other than 1 or 2, a read, a
// change of sample rate or channel count); `wav` then holds no whole image.
InstallerStatus InstallerDecompressOgg(const void* data, std::uint32_t size, Kestrune::String::DynamicBuffer& wav);

}  // namespace Kestrune::Installer
