// Generated test data for the codecs: the same bytes on every run and every machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tests/Support/FileContents.h"

namespace System_TComp::Testing {

enum class CorpusKind { Zeros, Random, Text, Islands };

inline const char* CorpusKindName(CorpusKind kind) {
  switch (kind) {
    case CorpusKind::Zeros: return "Zeros";
    case CorpusKind::Random: return "Random";
    case CorpusKind::Text: return "Text";
    case CorpusKind::Islands: return "Islands";
  }
  return "";
}

// Words picked by the C library's classic linear congruential generator.
inline std::vector<std::uint8_t> WordText(std::size_t size) {
  static const char* const words[] = {"alpha", "beta",  "gamma", "delta", "epsilon", "zeta",
                                      "eta",   "theta", "iota",  "kappa", "lambda",  "mu"};
  std::string text;
  std::uint32_t state = 1;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += words[(state >> 16) % 12];
    text += ' ';
  }
  return std::vector<std::uint8_t>(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(size));
}

inline std::vector<std::uint8_t> MakeCorpus(CorpusKind kind, std::size_t size) {
  switch (kind) {
    case CorpusKind::Zeros: return std::vector<std::uint8_t>(size, 0);
    case CorpusKind::Random: return Kestrune::Testing::RandomBytes(size, 12345);
    case CorpusKind::Text: return WordText(size);
    case CorpusKind::Islands: {
      // Runs of zeros of every length between short runs of random bytes: what the sparse codec is for.
      std::vector<std::uint8_t> bytes = Kestrune::Testing::RandomBytes(size, 777);
      std::size_t position = 0;
      for (std::size_t run = 0; position < size; ++run) {
        std::size_t zeros = (run * 37) % 300, literals = 1 + run % 5;
        for (std::size_t i = 0; i < zeros && position < size; ++i) bytes[position++] = 0;
        position += literals;
      }
      return bytes;
    }
  }
  return {};
}

constexpr CorpusKind AllCorpusKinds[] = {CorpusKind::Zeros, CorpusKind::Random, CorpusKind::Text, CorpusKind::Islands};
constexpr std::size_t CorpusSizes[] = {0, 1, 2, 3, 4, 5, 129, 130, 4096, 65537};

}  // namespace System_TComp::Testing
