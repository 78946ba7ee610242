#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/System/File/File.h"
#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/Auth/internal/SignedArchive.h"
#include "Source/Packages/vardo/Auth/internal/StoredRangeDigests.h"
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"

namespace System_Vardo {
namespace {

void SetOutcome(std::int32_t* outcome, TFileAuthenticationOutcome value) {
  if (outcome != nullptr) *outcome = value;
}

bool NotAuthenticated(const char* operation) {
  return ArchiveFailure(TFILE_ERROR_NOT_AUTHENTICATED, "%s - TFILE_ERROR_NOT_AUTHENTICATED", operation);
}

// The weak key a caller gives, or the built-in one when it gives neither a modulus nor an exponent.
WeakPublicKey GivenOrBuiltInWeakKey(const std::uint8_t* modulus, std::uint32_t modulusLength,
                                    const std::uint8_t* exponent, std::uint32_t exponentLength) {
  const bool builtIn = (modulus == nullptr || modulusLength == 0) && (exponent == nullptr || exponentLength == 0);
  return builtIn ? BuiltInWeakKey().View() : WeakPublicKey{modulus, modulusLength, exponent, exponentLength};
}

// Whether the host-file bytes of the entry are the file itself: stored whole and as is (no compression,
// cipher, delta or sectors with checksums), inside the signed extent, clear of the "(signature)" (whose
// bytes the check counts as zeros), and with an MD5 to compare.
bool IsStoredAsIs(const BlockEntry& entry, const ArchiveExtent& extent, const SignatureFileEntry& signature) {
  constexpr std::uint32_t Transforms = BlockFlagTransformMask | BlockFlagDeltaMask | BlockFlagSingleUnit |
                                       BlockFlagSectorChecksums | BlockFlagDeleteMarker;
  const bool hasMD5 = std::any_of(std::begin(entry.md5), std::end(entry.md5), [](std::uint8_t b) { return b != 0; });
  return (entry.flags & BlockFlagExists) != 0 && (entry.flags & Transforms) == 0 && hasMD5 && entry.fileSize != 0 &&
         entry.storedSize == entry.fileSize && extent.start <= entry.offset && entry.offset <= extent.end &&
         entry.fileSize <= extent.end - entry.offset &&
         (entry.offset + entry.fileSize <= signature.offset || signature.offset + signature.fileSize <= entry.offset);
}

// The files of the archive stored as is, by where their bytes lie, none overlapping another (a file
// whose bytes another one's overlap is left to be hashed on its own). None for an archive whose bytes
// may come again from elsewhere (streamed), may change (open for writing) or carry MD5 chunks.
struct StoredFiles {
  std::vector<StoredRange> ranges;
  std::vector<std::uint32_t> blockIndexes;  // of each range
};

StoredFiles FindFilesStoredAsIs(TFileArchive* archive, const ArchiveExtent& extent,
                                const SignatureFileEntry& signature) {
  StoredFiles found;
  std::vector<std::pair<StoredRange, std::uint32_t>> files;
  if (ArchiveIsStreamed(archive) || (archive->openFlags & TFILE_OPEN_WRITABLE) != 0 ||
      archive->header.md5ChunkSize != 0 ||
      !ForEachBlockEntry(archive, [&](std::uint32_t index, const BlockEntry& entry) {
        if (IsStoredAsIs(entry, extent, signature))
          files.push_back({{entry.offset, entry.offset + entry.fileSize}, index});
      }))
    return found;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  for (const auto& [range, index] : files) {
    if (!found.ranges.empty() && range.begin < found.ranges.back().end) continue;
    found.ranges.push_back(range);
    found.blockIndexes.push_back(index);
  }
  return found;
}

// Keeps the digests the passed check took for the files stored as is, unless an earlier check did.
// `host`: the host file as it was before the check read it.
void KeepCheckReadDigests(TFileArchive* archive, const StoredFiles& files, const StoredRangeDigests& digests,
                          const Kestrune::File::FileInfo& host) {
  auto kept = std::make_unique<CheckReadDigests>();
  kept->hostSize = host.size;
  kept->hostWriteTime = host.lastWriteTime;
  kept->hostChangeTime = host.changeTime;
  kept->files.resize(files.blockIndexes.size());
  for (std::size_t i = 0; i < kept->files.size(); ++i) {
    kept->files[i].blockIndex = files.blockIndexes[i];
    std::copy_n(digests.Digest(i), MD5Size, kept->files[i].md5);
  }
  std::sort(kept->files.begin(), kept->files.end(),
            [](const auto& a, const auto& b) { return a.blockIndex < b.blockIndex; });
  const CheckReadDigests* none = nullptr;
  if (archive->checkReadDigests.compare_exchange_strong(none, kept.get(), std::memory_order_acq_rel)) kept.release();
}

}  // namespace

bool AuthenticateArchiveWithStrongKey(HTARCHIVE handle, const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                      std::int32_t* outcome) {
  SetOutcome(outcome, TFILE_AUTH_NOT_CHECKED);
  ArchivePtrLock archive;
  if (!archive.Reset(handle, false)) return false;
  IOUnit* host = SignedHostUnit(archive.Get());
  if (host == nullptr) return false;
  // Pending changes drop the "(signature)" at write-back: what is on disk now proves nothing.
  if (archive->deferredWrite != nullptr) {
    SetOutcome(outcome, TFILE_AUTH_NOT_SIGNED);
    return false;
  }

  SignatureFileEntry entry{};
  TFileAuthenticationOutcome result;
  if (FindSignatureFile(handle, archive.Get(), &entry, &result)) {
    HostUnitSource source(host);
    const ArchiveExtent extent = SignedExtent(archive.Get());
    // The read the check makes anyway also takes the digests of the files stored as is; they are kept
    // only when the check passes.
    Kestrune::File::FileInfo hostBefore{};
    const StoredFiles files =
        host->backingFile != nullptr && Kestrune::File::GetFileInfo(host->backingFile, &hostBefore)
            ? FindFilesStoredAsIs(archive.Get(), extent, entry)
            : StoredFiles{};
    StoredRangeDigests digests(extent.start, files.ranges);
    result = CheckStrongSignature(source, extent, entry, GetStrongSignatureProvider(), keyBlob, keyBlobLength,
                                  files.ranges.empty() ? nullptr : &digests);
    if (result == TFILE_AUTH_AUTHENTIC && !files.ranges.empty() && digests.Complete())
      KeepCheckReadDigests(archive.Get(), files, digests, hostBefore);
  }
  SetOutcome(outcome, result);
  return result == TFILE_AUTH_AUTHENTIC || NotAuthenticated("TFileAuthenticateArchiveCrypto");
}

void AuthenticateArchiveBothWays(HTARCHIVE handle, const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                 const std::uint8_t* modulus, std::uint32_t modulusLength, const std::uint8_t* exponent,
                                 std::uint32_t exponentLength, const char* extraText, std::int32_t* strongOutcome,
                                 std::int32_t* weakOutcome) {
  SetOutcome(strongOutcome, TFILE_AUTH_NOT_CHECKED);
  SetOutcome(weakOutcome, TFILE_AUTH_NOT_CHECKED);
  // The "(signature)" file is looked up before the lock is taken, as the strong check alone does.
  SignatureFileEntry entry{};
  TFileAuthenticationOutcome lookup = TFILE_AUTH_NOT_CHECKED;
  bool found = false;
  {
    ArchivePtrLock archive;
    if (!archive.Reset(handle, false)) return;
    if (SignedHostUnit(archive.Get()) != nullptr && archive->deferredWrite == nullptr)
      found = FindSignatureFile(handle, archive.Get(), &entry, &lookup);
  }
  ArchivePtrLock archive;
  if (!archive.Reset(handle, true)) return;
  IOUnit* host = SignedHostUnit(archive.Get());
  if (host == nullptr) return;
  // Pending changes: the strong check says the archive is not signed, the weak one does not run.
  if (archive->deferredWrite != nullptr) return SetOutcome(strongOutcome, TFILE_AUTH_NOT_SIGNED);

  HostUnitSource source(host);
  const SignatureOutcomes outcomes =
      CheckBothSignatures(source, SignedExtent(archive.Get()),
                          {found ? &entry : nullptr, GetStrongSignatureProvider(), keyBlob, keyBlobLength, lookup},
                          GivenOrBuiltInWeakKey(modulus, modulusLength, exponent, exponentLength), extraText);
  SetOutcome(strongOutcome, outcomes.strong);
  SetOutcome(weakOutcome, outcomes.weak);
  if (outcomes.strong != TFILE_AUTH_AUTHENTIC) NotAuthenticated("TFileAuthenticateArchiveCrypto");
  if (outcomes.weak != TFILE_AUTH_AUTHENTIC && outcomes.weak != TFILE_AUTH_NOT_CHECKED)
    NotAuthenticated("TFileAuthenticateArchiveEx");
}

}  // namespace System_Vardo

using namespace System_Vardo;

bool TFileAuthenticateArchiveEx(HTARCHIVE handle, std::int32_t* outcome, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent, std::uint32_t exponentLength,
                                const char* extraText) {
  SetOutcome(outcome, TFILE_AUTH_NOT_CHECKED);
  ArchivePtrLock archive;
  if (!archive.Reset(handle, true)) return false;
  IOUnit* host = SignedHostUnit(archive.Get());
  if (host == nullptr || archive->deferredWrite != nullptr) return false;

  const WeakPublicKey key = GivenOrBuiltInWeakKey(modulus, modulusLength, exponent, exponentLength);
  HostUnitSource source(host);
  TFileAuthenticationOutcome result = CheckWeakSignature(source, SignedExtent(archive.Get()), key, extraText);
  SetOutcome(outcome, result);
  if (result == TFILE_AUTH_AUTHENTIC) return true;
  return result == TFILE_AUTH_NOT_CHECKED ? false : NotAuthenticated("TFileAuthenticateArchiveEx");
}

bool TFileAuthenticateArchiveCrypto(HTARCHIVE archive, std::int32_t* outcome) {
  const std::vector<std::uint8_t>& blob = BuiltInStrongKeyBlob();
  return AuthenticateArchiveWithStrongKey(archive, blob.data(), blob.size(), outcome);
}

bool TFileArchiveCarriesSignature(HTARCHIVE handle) {
  ArchivePtrLock archive;
  if (!archive.Reset(handle, false)) return false;
  IOUnit* host = SignedHostUnit(archive.Get());
  if (host == nullptr) return false;
  HostUnitSource source(host);
  std::uint8_t magic[WeakSignatureMagicSize] = {};
  std::uint32_t delivered = 0;
  if (source.ReadAt(SignedExtent(archive.Get()).end, magic, sizeof magic, &delivered) && delivered == sizeof magic &&
      std::equal(magic, magic + sizeof magic, WeakSignatureMagic)) {
    return true;
  }
  SignatureFileEntry entry{};
  TFileAuthenticationOutcome failure;
  if (!FindSignatureFile(handle, archive.Get(), &entry, &failure)) return false;
  if (entry.storedSize <= SignatureFileHeaderSize) return false;
  // A signature too long to read back is there all the same.
  if (entry.storedSize > SignatureFileHeaderSize + StrongSignatureMaximumSize) return true;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(entry.storedSize));
  // What cannot be read is taken for a signature, damaged: never for an archive left unsigned.
  if (!source.ReadAt(entry.offset, bytes.data(), static_cast<std::uint32_t>(bytes.size()), &delivered) ||
      delivered <= SignatureFileHeaderSize) {
    return true;
  }
  return std::any_of(bytes.begin() + SignatureFileHeaderSize, bytes.begin() + delivered,
                     [](std::uint8_t byte) { return byte != 0; });
}

bool TFileArchiveSignedWithKeys(HTARCHIVE handle, const std::uint8_t* modulus, std::uint32_t modulusLength,
                                const std::uint8_t* exponent, std::uint32_t exponentLength) {
  ArchivePtrLock archive;
  if (!archive.Reset(handle, false)) return false;
  IOUnit* host = SignedHostUnit(archive.Get());
  if (host == nullptr) return false;
  HostUnitSource source(host);
  const ArchiveExtent extent = SignedExtent(archive.Get());
  SignatureFileEntry entry{};
  TFileAuthenticationOutcome failure;
  const std::vector<std::uint8_t>& strongKey = BuiltInStrongKeyBlob();
  if (FindSignatureFile(handle, archive.Get(), &entry, &failure) &&
      IsStrongSignatureOfKey(source, extent, entry, strongKey.data(), strongKey.size()))
    return true;
  return IsWeakSignatureOfKey(source, extent, GivenOrBuiltInWeakKey(modulus, modulusLength, exponent, exponentLength));
}
