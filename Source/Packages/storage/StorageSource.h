// A storage source delivers the bytes of one streamed file: the partial file on disk, or the servers that
// hold the file. The partial file fetches the blocks it lacks from a source of the second kind.
//
// Thread safety: implementations say so; the ones in this package may be read from several threads.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::Storage {

class StorageSource {
 public:
  StorageSource() = default;
  virtual ~StorageSource() = default;
  StorageSource(const StorageSource&) = delete;
  StorageSource& operator=(const StorageSource&) = delete;

  // Reads exactly `size` bytes of the file at `offset` into `buffer`. False, with an error record on the
  // calling thread, when the range lies outside the file or could not be had whole; the buffer's bytes
  // are then undefined.
  virtual bool Read(void* buffer, std::int64_t offset, std::int64_t size) = 0;
  // Where the latest successful read got the bytes from (a server's URL); "" when it cannot say.
  virtual std::string LastServedFrom() { return ""; }
};

}  // namespace Kestrune::Storage
