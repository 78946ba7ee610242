// An open archive as the signature checks and the signers see it: the bytes of its host file, read
// (and, for the signers, written) through the archive's own host-file unit, where the archive lies in
// that file, and where its "(signature)" file lies. Internal to the archive store.
//
// Thread safety: callers hold a reference to the archive; a source is used by one thread at a time.
#pragma once

#include <cstdint>

#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/TFile.h"

namespace System_Vardo {

struct IOUnit;
struct TFileArchive;

// The unit holding the archive's own bytes; null for a folder archive and for a view (a view shows part
// of its parent's names; signatures belong to the whole archive file and are checked there).
IOUnit* SignedHostUnit(const TFileArchive* archive);

ArchiveExtent SignedExtent(const TFileArchive* archive);

// Reads through the host-file unit, so a streamed archive is read as every other reader reads it.
class HostUnitSource : public ArchiveByteSource {
 public:
  explicit HostUnitSource(IOUnit* unit) : unit_(unit) {}
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) override;

 private:
  IOUnit* unit_;
};

// The block entry of the archive's own "(signature)". False with *failure = TFILE_AUTH_NOT_SIGNED when
// the archive has none, TFILE_AUTH_NOT_CHECKED when one exists but cannot be opened. `handle` is the
// handle of `archive`.
bool FindSignatureFile(HTARCHIVE handle, const TFileArchive* archive, SignatureFileEntry* entry,
                       TFileAuthenticationOutcome* failure);

}  // namespace System_Vardo
