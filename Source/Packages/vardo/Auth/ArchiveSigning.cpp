/*
 * Signs an archive file in place with a weak key, a strong key or both, and checks an archive's
 * signatures with given or built-in keys. Signing puts the strong signature into the "(signature)"
 * file the archive already holds, then the weak block behind the archive's end; the weak digest
 * covers the strong signature, so the order is fixed. The file is then flushed, closed and opened
 * again to verify what was written. While the helpers work, one ArchiveFile owns the handle, and
 * failures travel up as false with a message in `error`.
 */
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"

#include <cstring>
#include <vector>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/Auth/internal/SignedArchive.h"
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"
#include "Source/Packages/vardo/IO/IOUnit.h"
#include "Source/Packages/vardo/IO/OwnerArchive.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Vardo {

// Two constants from different headers describe the same file. If they drifted apart, an archive
// written with a slot of one size would be turned away by FindSignatureSlot, which compares with
// the other.
static_assert(SignatureSlotSize == System_Vardo::SignatureFileSize,
              "the slot holds a signature of the built-in strong key");

// The answer is also false when the handle cannot be locked as an archive. FindSignatureSlot
// applies the same chunk size test before signing.
bool CanCarryStrongSignature(HTARCHIVE handle) {
  System_Vardo::ArchivePtrLock archive(handle, false);
  return archive && System_Vardo::ArchiveMD5ChunkSize(archive.Get()) == 0;
}

namespace {

using namespace System_Vardo;

// The key loaders take sizes in bits, the signature format counts bytes: a modulus of 256 bytes
// means a 2048-bit key.
constexpr int WeakKeyBits = 8 * WeakSignatureModulusSize;
constexpr int StrongKeyBits = 8 * StrongSignatureModulusSize;

// The newest error record's text, for messages about failed archive calls.
std::string ArchiveErrorText() {
  // Call it right after the failed call, before another one can change the record or the last
  // error. Without a usable message it falls back to the error number, so the text is never empty.
  const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
  if (record != nullptr && record->message != nullptr && record->message[0] != '\0') return record->message;
  return "error " + std::to_string(TFileGetLastError());
}

// Lets a caller set the message and return false in one statement. `error` must not be null.
bool Failed(std::string* error, const std::string& message) {
  *error = message;
  return false;
}

// One archive opened by name, closed (and its close checked) by Close or at the end of the scope.
class ArchiveFile {
 public:
  ~ArchiveFile() {
    // Reached with a handle only when a step returned early, and that step's error is already
    // being reported, so the result of this close is dropped. After Close the handle is null and
    // nothing is done.
    if (handle_ != nullptr)
      Kestrune::Debug::IgnoreFailure(TFileCloseArchive(handle_),
                                     "an archive still held here failed before it was changed");
  }
  bool Open(const std::string& path, std::uint32_t openFlags, std::string* error) {
    if (TFileOpenArchive(path.c_str(), 0, openFlags, &handle_)) return true;
    // A failed open leaves nothing to close, so the destructor must see null.
    handle_ = nullptr;
    return Failed(error, path + ": not opened as an archive: " + ArchiveErrorText());
  }
  bool Close(std::string* error) {
    // The member is cleared before the close, so a close that fails is not tried a second time by
    // the destructor. Open must have succeeded before.
    HTARCHIVE handle = handle_;
    handle_ = nullptr;
    return TFileCloseArchive(handle) || Failed(error, "closing the archive failed: " + ArchiveErrorText());
  }
  HTARCHIVE Handle() const { return handle_; }

 private:
  HTARCHIVE handle_ = nullptr;
};

// The "(signature)" file to sign into: one of SignatureFileSize bytes stored as is, which the archive
// must bring (the archive tool adds one with the writer).
bool FindSignatureSlot(HTARCHIVE handle, TFileArchive* archive, SignatureFileEntry* entry, std::string* error) {
  // Tested first so that the message names the cause; the later tests would only report that the
  // file is not stored as is.
  if (ArchiveMD5ChunkSize(archive) != 0)
    return Failed(error,
                  "archives with MD5 chunks cannot carry a strong signature: their \"(signature)\" file is "
                  "not stored as is");
  TFileAuthenticationOutcome failure;
  // A missing file and one that cannot be opened get different messages, because only the first
  // can be cured by adding the file.
  if (!FindSignatureFile(handle, archive, entry, &failure)) {
    if (failure == TFILE_AUTH_NOT_SIGNED) return Failed(error, "the archive has no \"(signature)\" file to sign into");
    return Failed(error, "the archive's \"(signature)\" file cannot be opened: " + ArchiveErrorText());
  }
  // The size must match exactly. The signature is written straight over the file's bytes, so a
  // smaller slot would let it run into whatever follows in the archive.
  if (!IsUsableSignatureFile(SignedExtent(archive), *entry) || entry->fileSize != SignatureFileSize)
    return Failed(error, "the archive's \"(signature)\" file is not " + std::to_string(SignatureFileSize) +
                             " bytes stored as is");
  return true;
}

bool WriteStrongSignature(HTARCHIVE handle, const SigningKey& key, std::string* error) {
  // The lock is held until the signature is written, so the extent and the entry's offset stay
  // valid for the whole function.
  ArchivePtrLock archive(handle, false);
  SignatureFileEntry entry{};
  if (!archive || !FindSignatureSlot(handle, archive.Get(), &entry, error)) return false;
  IOUnit* host = SignedHostUnit(archive.Get());
  HostUnitSource source(host);
  std::unique_ptr<SigningKey::StrongSigner> signer = key.BeginStrong(error);
  if (signer == nullptr) return false;
  // The signer takes the bytes piece by piece, so the archive need not fit in memory.
  if (!FeedStrongSignedBytes(source, SignedExtent(archive.Get()), entry, *signer))
    return Failed(error, "reading the archive failed: " + ArchiveErrorText());
  std::vector<std::uint8_t> signature;
  if (!signer->Finish(&signature, error)) return false;

  // Version 0 and a zero reserved word, then the signature.
  std::vector<std::uint8_t> contents(SignatureFileHeaderSize, 0);
  contents.insert(contents.end(), signature.begin(), signature.end());
  // Checked before anything is written: header and signature together must fill the slot exactly.
  // A 512-bit key gives a signature of 64 bytes behind the header.
  if (contents.size() != entry.fileSize) return Failed(error, "the strong signature has an unexpected length");
  // Writes to the host file directly, beneath the archive's own file functions. That works only
  // because the slot is stored as is, which FindSignatureSlot has made sure of.
  if (!IOStack::Write(host, entry.offset, contents.data(), static_cast<std::uint32_t>(contents.size())))
    return Failed(error, "writing the \"(signature)\" file failed: " + ArchiveErrorText());
  return true;
}

// The weak block goes behind the archive end. Whatever lies there must be nothing or an older block:
// other bytes (data appended after the archive) would be overwritten.
bool CheckRoomBehindArchive(HTARCHIVE handle, std::string* error) {
  ArchivePtrLock archive(handle, false);
  if (!archive) return Failed(error, ArchiveErrorText());
  IOUnit* host = SignedHostUnit(archive.Get());
  const ArchiveExtent extent = SignedExtent(archive.Get());
  std::uint64_t size = 0;
  if (!IOStack::GetSize(host, &size)) return Failed(error, "the archive file's size is unknown: " + ArchiveErrorText());
  // Nothing lies behind the archive. With the archive ending at 1000, a file of 1000 bytes passes
  // here, while one of 1003 goes on and is refused for its 3 extra bytes.
  if (size <= extent.end) return true;
  std::uint8_t magic[WeakSignatureMagicSize];
  // Both the exact length and the leading magic must fit. The length is compared first, so the
  // read happens only when there are enough bytes for it.
  if (size - extent.end == WeakSignatureBlockSize && IOStack::Read(host, extent.end, magic, sizeof magic) &&
      std::memcmp(magic, WeakSignatureMagic, sizeof magic) == 0)
    return true;
  return Failed(error,
                "the file holds " + std::to_string(size - extent.end) +
                    " bytes behind the archive that are not a weak signature block; signing would overwrite them");
}

bool WriteWeakSignature(HTARCHIVE handle, const SigningKey& key, const std::string& text, std::string* error) {
  ArchivePtrLock archive(handle, false);
  if (!archive) return Failed(error, ArchiveErrorText());
  IOUnit* host = SignedHostUnit(archive.Get());
  HostUnitSource source(host);
  const ArchiveExtent extent = SignedExtent(archive.Get());
  std::uint8_t digest[Kestrune::Hash::SHA1DigestSize];
  // The text goes into the digest, so a reader has to give the same one or the check fails.
  if (!ComputeWeakSignatureDigest(source, extent, text.c_str(), digest))
    return Failed(error, "reading the archive failed: " + ArchiveErrorText());
  // The padding fills the whole length of the key's modulus, as the RSA operation works on a block
  // of that size.
  std::vector<std::uint8_t> padded(key.ModulusLength());
  BuildWeakSignaturePadding(digest, padded.data(), padded.size());
  std::vector<std::uint8_t> signature;
  if (!key.SignWeakBlock(padded.data(), &signature, error)) return false;

  std::vector<std::uint8_t> block(WeakSignatureMagic, WeakSignatureMagic + WeakSignatureMagicSize);
  block.insert(block.end(), signature.begin(), signature.end());
  // The block starts at extent.end, just outside the bytes that were hashed, so writing it does
  // not change the digest. An older block there is overwritten in place.
  if (!IOStack::Write(host, extent.end, block.data(), static_cast<std::uint32_t>(block.size())))
    return Failed(error, "writing the weak signature block failed: " + ArchiveErrorText());
  return true;
}

// Both checks with the given keys (null: the built-in one).
bool VerifyWithKeys(const std::string& path, const WeakKeyBytes* weakKey, const std::vector<std::uint8_t>* strongBlob,
                    const std::string& text, ArchiveVerifyResult* result, std::string* error) {
  // Returns true once the checks have run and the archive is closed, whatever their outcomes are;
  // the caller has to look at `result`.
  ArchiveFile archive;
  if (!archive.Open(path, 0, error)) return false;
  const std::vector<std::uint8_t>& blob = strongBlob != nullptr ? *strongBlob : BuiltInStrongKeyBlob();
  const WeakKeyBytes& weak = weakKey != nullptr ? *weakKey : BuiltInWeakKey();
  AuthenticateArchiveBothWays(archive.Handle(), blob.data(), blob.size(), weak.modulus.data(),
                              static_cast<std::uint32_t>(weak.modulus.size()), weak.exponent.data(),
                              static_cast<std::uint32_t>(weak.exponent.size()), text.c_str(), &result->strongOutcome,
                              &result->weakOutcome);
  return archive.Close(error);
}

}  // namespace

// One good signature is enough, so a failed strong check does not outweigh a weak one that passed.
bool ArchiveVerifyResult::Authentic() const {
  return strongOutcome == TFILE_AUTH_AUTHENTIC || weakOutcome == TFILE_AUTH_AUTHENTIC;
}

bool SignArchive(const std::string& path, const ArchiveSigningOptions& options, std::string* error) {
  const bool weak = !options.weakKeyPath.empty();
  const bool strong = !options.strongKeyPath.empty();
  if (!weak && !strong) return Failed(error, "nothing to sign with: give a weak key, a strong key or both");
  SigningKey weakKey;
  SigningKey strongKey;
  // Both keys are loaded before the file is opened for writing, so a bad key path or size leaves
  // the archive untouched.
  if (weak && !weakKey.Load(options.weakKeyPath, WeakKeyBits, error)) return false;
  if (strong && !strongKey.Load(options.strongKeyPath, StrongKeyBits, error)) return false;

  // The strong signature lies inside what the weak one covers, so it is written first.
  ArchiveFile archive;
  if (!archive.Open(path, TFILE_OPEN_WRITABLE, error)) return false;
  bool backed = false;
  Kestrune::Debug::IgnoreFailure(TFileArchiveBackedByFile(&backed, archive.Handle()), "it only ever fills `backed`");
  // Signatures are written into and behind a single host file, which an archive opened from a
  // folder does not have.
  if (!backed) return Failed(error, path + ": a folder, not an archive file");
  // Comes before the strong signature, so that a refusal leaves the file as it was, not signed by
  // half.
  if (weak && !CheckRoomBehindArchive(archive.Handle(), error)) return false;
  if (strong && !WriteStrongSignature(archive.Handle(), strongKey, error)) return false;
  if (weak && !WriteWeakSignature(archive.Handle(), weakKey, options.weakText, error)) return false;
  if (!TFileFlushArchive(archive.Handle())) return Failed(error, "flushing the archive failed: " + ArchiveErrorText());
  // Closed before the verification, which opens the file by name again and so does not depend on
  // this handle.
  if (!archive.Close(error)) return false;

  // Check what reached the file, as a reader will.
  const WeakKeyBytes weakPublic = MakeWeakKeyBytes(weakKey.PublicKey());
  const std::vector<std::uint8_t> strongBlob = MakePublicKeyBlob(strongKey.PublicKey());
  ArchiveVerifyResult result;
  // For a kind that was not signed, null lets the built-in key take its place. That outcome is
  // ignored: the two tests below look only at the kinds that were asked for.
  if (!VerifyWithKeys(path, weak ? &weakPublic : nullptr, strong ? &strongBlob : nullptr, options.weakText, &result,
                      error))
    return false;
  if (strong && result.strongOutcome != TFILE_AUTH_AUTHENTIC)
    return Failed(error,
                  "the new strong signature does not check out (outcome " + std::to_string(result.strongOutcome) + ")");
  if (weak && result.weakOutcome != TFILE_AUTH_AUTHENTIC)
    return Failed(error,
                  "the new weak signature does not check out (outcome " + std::to_string(result.weakOutcome) + ")");
  return true;
}

bool VerifyArchiveSignatures(const std::string& path, const ArchiveVerifyOptions& options, ArchiveVerifyResult* result,
                             std::string* error) {
  *result = {};
  // Shared by both loads; each value is converted into its own form before the next load
  // overwrites it.
  RSAPublicKeyValue key;
  WeakKeyBytes weakKey;
  std::vector<std::uint8_t> strongBlob;
  if (!options.weakKeyPath.empty()) {
    if (!LoadPublicKeyFile(options.weakKeyPath, WeakKeyBits, &key, error)) return false;
    weakKey = MakeWeakKeyBytes(key);
  }
  if (!options.strongKeyPath.empty()) {
    if (!LoadPublicKeyFile(options.strongKeyPath, StrongKeyBits, &key, error)) return false;
    strongBlob = MakePublicKeyBlob(key);
  }
  // Filled apart from `*result`, which was cleared at the start, so a failure part way leaves the
  // caller with the cleared result. An empty key path selects the built-in key.
  ArchiveVerifyResult outcomes;
  if (!VerifyWithKeys(path, options.weakKeyPath.empty() ? nullptr : &weakKey,
                      options.strongKeyPath.empty() ? nullptr : &strongBlob, options.weakText, &outcomes, error))
    return false;
  *result = outcomes;
  return true;
}

}  // namespace Kestrune::Vardo
