// The operations of the loaded file list, in file order, and their total required disk space.
// Used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Installer/Source/FileList/Operations/FileOperation.h"

namespace Kestrune::Installer {

class FileOperationList {
 public:
  FileOperationList() = default;
  FileOperationList(const FileOperationList&) = delete;
  FileOperationList& operator=(const FileOperationList&) = delete;

  void Append(std::unique_ptr<FileOperation> operation) { operations_.push_back(std::move(operation)); }
  bool IsEmpty() const { return operations_.empty(); }
  // Destroys every operation and zeroes the total.
  void Clear() {
    operations_.clear();
    totalRequiredBytes_ = 0;
  }

  const std::vector<std::unique_ptr<FileOperation>>& GetOperations() const { return operations_; }
  std::uint64_t GetTotalRequiredBytes() const { return totalRequiredBytes_; }

 private:
  std::vector<std::unique_ptr<FileOperation>> operations_;
  std::uint64_t totalRequiredBytes_ = 0;
};

}  // namespace Kestrune::Installer
