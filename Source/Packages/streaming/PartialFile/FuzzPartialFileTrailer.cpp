// Opening partial files from untrusted bytes: the trailer and bitmap reader, and the queries and writes
// over what was loaded. The input is the whole file; its data size is the one its trailer names when
// that is small, so that mutations reach the bitmap checks, else the input's own length.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "Source/Packages/streaming/PartialFile/DiskPartialFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Kestrune::Storage;
  static const std::string path = (std::filesystem::temp_directory_path() / "kestrune-fuzz-partial.vda").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::uint64_t dataSize = size;
  std::uint32_t version = 1;
  PartialFileTrailer trailer;
  if (size >= PartialFileTrailerSize && DecodePartialFileTrailer(data + size - PartialFileTrailerSize, &trailer) &&
      trailer.dataSize <= (1u << 20)) {
    dataSize = trailer.dataSize;
    version = trailer.version;
  }
  PartialFileOptions options;
  options.blockSize = 512;
  auto file = DiskPartialFile::Open(path, dataSize, version, options);
  if (file == nullptr) return 0;
  std::uint64_t start = 0, run = 0;
  file->FindMissingRun(0, dataSize, &start, &run);
  file->CountAvailable(0, dataSize);
  file->GetAvailableBytes();
  std::uint8_t byte = 0x5A;
  if (dataSize > 0) {
    file->WriteData(&byte, dataSize - 1, 1);
    file->Read(&byte, 0, 1);
    file->MarkRangeMissing(dataSize / 2, 1);
  }
  return 0;
}
