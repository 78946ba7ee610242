// The two signature checks of an archive, over any source of the host file's bytes, and the byte
// streams that the matching signers sign:
// - weak: a block of "NGIS" and an RSA signature S behind the archive end; S^e mod n (little-endian
//   numbers) must equal the SHA-1 of the archive (and an optional text) in a fixed padding;
// - strong: the "(signature)" file inside the archive: version 0, a reserved word and an RSA PKCS#1
//   v1.5 signature (little-endian) over the MD5 of the archive in which that file's bytes count as zeros,
//   checked by the strong signature provider (StrongSignatureProvider.h).
// Every check fails closed: a read error, a file that ends early, a damaged "(signature)" or a missing
// provider is a failed check, never a pass.
//
// Thread safety: reentrant; a byte source is used by one check at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/System/Hash/SHA1.h"

namespace System_Vardo {

class StrongSignatureProvider;

// The weak signature block: "NGIS" then S, modulus-length bytes, little-endian.
constexpr std::uint8_t WeakSignatureMagic[4] = {'N', 'G', 'I', 'S'};
constexpr std::size_t WeakSignatureMagicSize = sizeof WeakSignatureMagic;
constexpr std::size_t WeakSignatureModulusSize = 256;  // the built-in key: 2048 bits
constexpr std::size_t WeakSignatureExponentSize = 4;
constexpr std::size_t WeakSignatureBlockSize = WeakSignatureMagicSize + WeakSignatureModulusSize;
// The padding the signer applies around the digest: digest, fill bytes, and a last (most significant)
// byte small enough that the padded block stays below any modulus of that many bytes.
constexpr std::uint8_t WeakSignatureFillByte = 0xFF;
constexpr std::uint8_t WeakSignatureLastByte = 0x01;
// Moduli the weak check accepts: room for the digest and the last byte, and a bound on what a caller's
// key can make the check allocate.
constexpr std::size_t WeakSignatureMinimumModulusSize = Kestrune::Hash::SHA1DigestSize + 1;
constexpr std::size_t WeakSignatureMaximumModulusSize = 1024;

// The "(signature)" file: u32 version (0), u32 reserved, then the signature to the end of the file.
constexpr std::size_t SignatureFileHeaderSize = 8;
constexpr std::size_t StrongSignatureModulusSize = 64;  // the built-in key: 512 bits
constexpr std::size_t SignatureFileSize = SignatureFileHeaderSize + StrongSignatureModulusSize;
// Longest signature a "(signature)" file may carry (a 32768-bit key); a longer file is damaged.
constexpr std::size_t StrongSignatureMaximumSize = 4096;

// Reads the bytes of an archive's host file.
class ArchiveByteSource {
 public:
  virtual ~ArchiveByteSource() = default;
  // Reads up to `count` bytes at `offset`; *delivered receives how many were read (fewer only at the
  // end of the file). False on a read error.
  virtual bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) = 0;
};

// Where the archive lies in its host file: [start, end), absolute offsets.
struct ArchiveExtent {
  std::uint64_t start;
  std::uint64_t end;
};

// The "(signature)" file as its block entry describes it.
struct SignatureFileEntry {
  std::uint64_t offset;  // absolute offset of its stored bytes
  std::uint64_t fileSize;
  std::uint64_t storedSize;
  std::uint32_t flags;  // block flags
};

// A weak key: little-endian modulus and exponent.
struct WeakPublicKey {
  const std::uint8_t* modulus;
  std::size_t modulusLength;
  const std::uint8_t* exponent;
  std::size_t exponentLength;
};

// Receives the bytes a signature covers, in order; false stops the stream.
class SignedByteSink {
 public:
  virtual ~SignedByteSink() = default;
  virtual bool Append(const void* data, std::size_t length) = 0;
};

// --- Weak signature -----------------------------------------------------------------------------------

// SHA-1 of the archive bytes [start, end) followed by the characters of `extraText` (none when null).
// False when a read failed or the file ended before the archive end.
bool ComputeWeakSignatureDigest(ArchiveByteSource& source, const ArchiveExtent& extent, const char* extraText,
                                std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]);
// The padded block E of `modulusLength` bytes (little-endian): the digest, fill bytes, the last byte.
// REQUIRES: WeakSignatureMinimumModulusSize <= modulusLength.
void BuildWeakSignaturePadding(const std::uint8_t digest[Kestrune::Hash::SHA1DigestSize], std::uint8_t* block,
                               std::size_t modulusLength);
// The weak check: TFILE_AUTH_AUTHENTIC; TFILE_AUTH_NOT_SIGNED for a missing, damaged or non-matching
// block, a signature not below the modulus, a key that cannot hold the padding, or an archive that
// cannot be read to its end; TFILE_AUTH_NOT_CHECKED when the bytes behind the archive end could not be
// read.
TFileAuthenticationOutcome CheckWeakSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                              const WeakPublicKey& key, const char* extraText);

// True when the weak block behind the archive end, raised under `key`, reads as the padding the signer
// applies around some digest: the block was made with this key, whatever the archive's bytes are now.
// False for a missing or unreadable block and for a key the weak check would refuse.
bool IsWeakSignatureOfKey(ArchiveByteSource& source, const ArchiveExtent& extent, const WeakPublicKey& key);

// --- Strong signature ---------------------------------------------------------------------------------

// True when the entry can hold a strong signature: stored as is (no compression, cipher or delta, stored
// size equal to the file size), inside the archive, with a header and a signature of sensible size.
bool IsUsableSignatureFile(const ArchiveExtent& extent, const SignatureFileEntry& file);
// Feeds the bytes the strong signature covers: [start, file offset), file-size zero bytes, then the rest
// up to the archive end. False when a read failed, the file ended early or the sink refused. The source
// is read on the calling thread in large blocks; an archive of a few megabytes or more is fed to the
// sink on a thread of its own meanwhile (one thread at a time uses the sink), so that the reads overlap
// the hash. `alongside`, when not null, gets the same bytes from the same reads as they are in the file
// (the "(signature)" not zeroed), on a thread of its own beside the sink's; whether it took them all
// counts as the sink's does.
// REQUIRES: IsUsableSignatureFile.
bool FeedStrongSignedBytes(ArchiveByteSource& source, const ArchiveExtent& extent, const SignatureFileEntry& file,
                           SignedByteSink& sink, SignedByteSink* alongside = nullptr);
// The strong check against the key blob of the provider's public-key format: TFILE_AUTH_AUTHENTIC,
// TFILE_AUTH_BAD_SIGNATURE, TFILE_AUTH_UNKNOWN_VERSION, or TFILE_AUTH_NOT_CHECKED when there is no
// provider, the provider refuses the key, the file is not usable (IsUsableSignatureFile) or a read failed.
// `alongside` as FeedStrongSignedBytes feeds it.
TFileAuthenticationOutcome CheckStrongSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                                const SignatureFileEntry& file, StrongSignatureProvider* provider,
                                                const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                                SignedByteSink* alongside = nullptr);

// True when the strong signature, raised under the key of the provider's public-key blob, reads as an
// RSA PKCS#1 v1.5 signature block around an MD5 digest: it was made with this key, whatever the archive's
// bytes are now. False for a file that is not usable, a read failure or a blob that holds no key.
bool IsStrongSignatureOfKey(ArchiveByteSource& source, const ArchiveExtent& extent, const SignatureFileEntry& file,
                            const std::uint8_t* keyBlob, std::size_t keyBlobLength);

// --- Both -----------------------------------------------------------------------------------------------

// The strong check's part of CheckBothSignatures: the "(signature)" file and the key, or, when `file` is
// null, the outcome that the lookup of the file gave.
struct StrongCheckInput {
  const SignatureFileEntry* file;
  StrongSignatureProvider* provider;
  const std::uint8_t* keyBlob;
  std::size_t keyBlobLength;
  TFileAuthenticationOutcome outcome;  // when `file` is null
};

struct SignatureOutcomes {
  TFileAuthenticationOutcome strong;
  TFileAuthenticationOutcome weak;
};

// CheckStrongSignature and CheckWeakSignature with one read of the archive: the same outcomes. The
// archive is read in pieces of 1 MiB; the weak check's SHA-1 runs on a thread of its own beside the
// strong check's MD5 (where no thread can be started, each check reads the archive itself).
SignatureOutcomes CheckBothSignatures(ArchiveByteSource& source, const ArchiveExtent& extent,
                                      const StrongCheckInput& strong, const WeakPublicKey& weakKey,
                                      const char* extraText);

}  // namespace System_Vardo
