// HTFILE: one counted reference to an IOUnit.
#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/TFile.h"

using System_Vardo::IOUnit;

// The copy counts as a reference of its own, so each handle can release independently.
HTFILE::HTFILE(const HTFILE& other) : unit_(other.unit_) {
  if (unit_ != nullptr) IOUnit::AddRef(unit_);
}

// The new reference is taken before Reset drops the old one, so the incoming unit's count cannot
// reach zero in between.
HTFILE& HTFILE::operator=(const HTFILE& other) {
  if (this != &other) {
    if (other.unit_ != nullptr) IOUnit::AddRef(other.unit_);
    Reset(other.unit_);
  }
  return *this;
}

// The handle is emptied before the release, so it no longer points at the unit while Release runs.
void HTFILE::Clear() {
  IOUnit* unit = unit_;
  unit_ = nullptr;
  if (unit != nullptr) IOUnit::Release(unit);
}

// Passes on the result of the release, which Clear drops; closing an empty handle succeeds.
bool HTFILE::Close() {
  IOUnit* unit = unit_;
  unit_ = nullptr;
  return unit == nullptr || IOUnit::Release(unit);
}

// Takes over a reference the caller already holds and adds none.
void HTFILE::Reset(IOUnit* unit) {
  Clear();
  unit_ = unit;
}

bool HTFILE::Write(const void* buffer, std::uint64_t offset, std::uint32_t count) const {
  return unit_ != nullptr && System_Vardo::IOStack::Write(unit_, offset, buffer, count);
}

// All bits set means the size is unknown, which keeps 0 for a file that is really empty.
std::uint64_t HTFILE::GetFileSize() const {
  std::uint64_t size = 0;
  if (unit_ == nullptr || !System_Vardo::IOStack::GetSize(unit_, &size)) return ~std::uint64_t{0};
  return size;
}

std::uint64_t HTFILE::GetFileCompressedSize() const {
  return unit_ == nullptr ? ~std::uint64_t{0} : unit_->entry.storedSize;
}

std::uint64_t HTFILE::GetArchiveOffset() const { return unit_ == nullptr ? 0 : unit_->entry.offset; }

const char* HTFILE::GetName() const { return unit_ == nullptr || unit_->name == nullptr ? "" : unit_->name; }

bool HTFILE::GetLookupArchive(HTARCHIVE* archive) const {
  System_Vardo::TFileArchive* found = nullptr;
  // The archive set for the lookup wins over the owner. With neither, the result is false.
  if (unit_ != nullptr) found = unit_->lookupArchive != nullptr ? unit_->lookupArchive : unit_->ownerArchive;
  *archive = System_Vardo::ArchiveHandle(found);
  return found != nullptr;
}

void HTFILE::SetLookupArchive(HTARCHIVE archive) const {
  if (unit_ != nullptr) unit_->lookupArchive = System_Vardo::GetArchivePtr(archive, false);
}

HTARCHIVE HTFILE::GetOwnerArchive() const {
  return unit_ == nullptr ? nullptr : System_Vardo::ArchiveHandle(unit_->ownerArchive);
}

Kestrune::File::FileObject* HTFILE::GetBackingFile() const { return unit_ == nullptr ? nullptr : unit_->backingFile; }
