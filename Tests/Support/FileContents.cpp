/*
 * Moves whole files through byte vectors. The text forms convert to and from bytes and go through
 * the byte forms, so they too are binary and leave line ends as they are. A failure is recorded
 * without ending the caller, which runs on.
 */
#include "Tests/Support/FileContents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

namespace Kestrune::Testing {

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The function goes on after this: the failed stream yields nothing, so the caller gets an empty
  // vector.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ReadFileText(const std::string& path) {
  std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

void WriteFileText(const std::string& path, const std::string& text) {
  WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(count);
  // Keeps the low 8 bits of each output. The standard fixes the sequence of mt19937, but not the
  // results of its distributions.
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
  return bytes;
}

}  // namespace Kestrune::Testing
