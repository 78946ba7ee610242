// Fixture data: whole files read and written in one call, and deterministic pseudo-random bytes. The
// file helpers fail the current test on error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Kestrune::Testing {

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);
std::string ReadFileText(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void WriteFileText(const std::string& path, const std::string& text);

// The same `count` bytes for the same seed, on every machine.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed);

}  // namespace Kestrune::Testing
