// Golden pictures: a frame compared with a PNG checked in beside the code it shows, written anew when
// KESTRUNE_WRITE_GOLDENS is set. A few pixels may differ by a little (FreeType versions place a stem one
// step apart), so a picture alone lets a changed word pass: the words a frame shows are compared exactly
// with a golden text beside it. Test code only; header only, for the tests that link the window layer's
// surfaces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Source/System/Window/Surface.h"
#include "Tests/Support/FileContents.h"

namespace Kestrune::Testing {

inline void ExpectMatchesGolden(const Window::Surface& frame, const std::string& path) {
  ASSERT_FALSE(frame.IsEmpty()) << path;
  if (std::getenv("KESTRUNE_WRITE_GOLDENS") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    Window::WritePngFile(frame, path);
  }
  const std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  Window::Surface golden;
  ASSERT_TRUE(Window::DecodePng(bytes.data(), bytes.size(), &golden)) << path;
  ASSERT_EQ(golden.Width(), frame.Width()) << path;
  ASSERT_EQ(golden.Height(), frame.Height()) << path;
  std::uint64_t different = 0;
  for (std::uint64_t i = 0; i < golden.PixelCount(); ++i) {
    const std::uint32_t a = golden.Pixels()[i], b = frame.Pixels()[i];
    for (int shift = 0; shift < 32; shift += 8) {
      const int delta = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
      if (delta > 24 || delta < -24) {
        ++different;
        break;
      }
    }
  }
  EXPECT_LE(different, golden.PixelCount() / 1000) << path << ": " << different << " pixels differ";
}

// The text equals the golden text file at `path`, byte for byte.
inline void ExpectMatchesGoldenText(const std::string& text, const std::string& path) {
  if (std::getenv("KESTRUNE_WRITE_GOLDENS") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileText(path, text);
  }
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(text, ReadFileText(path)) << path;
}

}  // namespace Kestrune::Testing
