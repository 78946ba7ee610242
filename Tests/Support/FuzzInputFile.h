// A file of this process's own that holds the current fuzz input, for targets whose reader takes a path
// (fonts, journals, descriptions). Fuzz runs go side by side, so the name carries a random number.
// Header-only; for fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace Kestrune::Testing {

class FuzzInputFile {
 public:
  // `suffix`: the file's extension with its dot, which some readers go by.
  explicit FuzzInputFile(const std::string& suffix)
      : path_(
            (std::filesystem::temp_directory_path() / ("fuzz-input-" + std::to_string(std::random_device{}()) + suffix))
                .string()) {}
  ~FuzzInputFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  FuzzInputFile(const FuzzInputFile&) = delete;
  FuzzInputFile& operator=(const FuzzInputFile&) = delete;

  // Writes the input as the whole file; returns its path.
  const std::string& Write(const std::uint8_t* data, std::size_t size) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path_;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace Kestrune::Testing
