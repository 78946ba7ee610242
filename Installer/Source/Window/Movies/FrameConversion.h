// Colour conversion of decoded movie frames: the shown picture region of Y'CbCr planes (4:2:0, 4:2:2 or
// 4:4:4, video range, BT.601) into opaque 32-bit B, G, R, A words, the form surfaces draw as they are.
//
// Thread safety: pure functions.
#pragma once

#include <theora/codec.h>

#include <cstdint>

#include "Installer/Source/Window/Movies/MovieReader.h"

namespace Kestrune::Installer {

// One pixel as 0xAARRGGBB with alpha 255 (B, G, R, A bytes in memory).
std::uint32_t YCbCrToRGB(int y, int cb, int cr);

// Writes the picture region of `planes` (pictureWidth x pictureHeight words, rows top-down) to `pixels`;
// each chroma plane is read with its own stride and subsampling. False, writing nothing, when the
// region does not lie inside the planes.
bool ConvertFrame(const th_ycbcr_buffer planes, const VideoFormat& format, std::uint32_t* pixels);

}  // namespace Kestrune::Installer
