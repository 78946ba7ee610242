#include "Source/Packages/vardo/Auth/SignatureChecks.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/StrongSignatureProvider.h"
#include "Source/System/BigNumber/BigNumber.h"

namespace System_Vardo {
namespace {

// Archives are streamed through one buffer of this size.
constexpr std::uint32_t ReadBufferSize = 0x10000;

// Reads exactly `count` bytes; a short read (end of file) counts as a failure.
bool ReadExactly(ArchiveByteSource& source, std::uint64_t offset, void* buffer, std::uint32_t count) {
  std::uint32_t delivered = 0;
  return source.ReadAt(offset, buffer, count, &delivered) && delivered == count;
}

// Feeds the host-file bytes [begin, end) to the sink, one buffer at a time.
bool FeedRange(ArchiveByteSource& source, std::uint64_t begin, std::uint64_t end, std::vector<std::uint8_t>& buffer,
               SignedByteSink& sink) {
  for (std::uint64_t offset = begin; offset < end;) {
    std::uint32_t part = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - offset, buffer.size()));
    if (!ReadExactly(source, offset, buffer.data(), part) || !sink.Append(buffer.data(), part)) return false;
    offset += part;
  }
  return true;
}

bool FeedZeros(std::uint64_t count, const std::vector<std::uint8_t>& zeros, SignedByteSink& sink) {
  while (count != 0) {
    std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, zeros.size()));
    if (!sink.Append(zeros.data(), part)) return false;
    count -= part;
  }
  return true;
}

class SHA1Sink : public SignedByteSink {
 public:
  SHA1Sink() { Kestrune::Hash::SHA1Init(&context_); }
  bool Append(const void* data, std::size_t length) override {
    Kestrune::Hash::SHA1Update(&context_, data, length);
    return true;
  }
  void Finish(std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]) const {
    Kestrune::Hash::SHA1Final(&context_, digest);
  }

 private:
  Kestrune::Hash::SHA1Context context_;
};

// S^e mod n, written as modulus-length little-endian bytes. False for a zero modulus and for S >= n (a
// signature is a residue; accepting S + n would let one signature take many forms).
bool RaiseSignature(const std::uint8_t* signature, const WeakPublicKey& key, std::uint8_t* result) {
  Kestrune::Math::BigNumContextPair publicKey;
  Kestrune::Math::BigNumContextPtr value = Kestrune::Math::NewBigInteger();
  if (!value || !publicKey.Create()) return false;
  // A missing exponent is zero, and S^0 = 1 never equals a padded block.
  publicKey.SetFromBytes(key.modulus, key.modulusLength, key.exponent,
                         key.exponent == nullptr ? 0 : key.exponentLength);
  Kestrune::Math::BigNumber& modulus = publicKey.First()->value;
  Kestrune::Math::BigNumber& exponent = publicKey.Second()->value;
  Kestrune::Math::BigNumber s;
  s.SetFromBytes(signature, key.modulusLength);
  if (modulus.IsZero() || Kestrune::Math::BigNumber::Compare(s, modulus) >= 0) return false;
  return value->ModPow(value->value, s, exponent, modulus) && value->value.ToBytes(result, key.modulusLength);
}

// The block of `length` bytes that S^e mod n gives, little-endian as the signatures are stored; empty
// when the signature cannot be raised (not below the modulus, a zero modulus).
std::vector<std::uint8_t> RaisedSignature(const std::uint8_t* signature, const WeakPublicKey& key) {
  std::vector<std::uint8_t> raised(key.modulusLength);
  if (!RaiseSignature(signature, key, raised.data())) raised.clear();
  return raised;
}

// The DER prefix of an MD5 DigestInfo, which PKCS#1 v1.5 puts before the digest.
constexpr std::uint8_t MD5DigestInfoPrefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::size_t MD5DigestSize = 16;
// PKCS#1 v1.5 asks for at least eight fill bytes.
constexpr std::size_t LeastPKCS1FillBytes = 8;

// Big-endian: 00 01, fill bytes FF, 00, the MD5 DigestInfo with any digest.
bool IsPKCS1MD5Block(const std::vector<std::uint8_t>& bigEndian) {
  const std::size_t digestInfoSize = sizeof MD5DigestInfoPrefix + MD5DigestSize;
  if (bigEndian.size() < 3 + LeastPKCS1FillBytes + digestInfoSize || bigEndian[0] != 0x00 || bigEndian[1] != 0x01)
    return false;
  const std::size_t separator = bigEndian.size() - digestInfoSize - 1;
  return std::all_of(bigEndian.begin() + 2, bigEndian.begin() + static_cast<std::ptrdiff_t>(separator),
                     [](std::uint8_t byte) { return byte == 0xFF; }) &&
         bigEndian[separator] == 0x00 &&
         std::equal(std::begin(MD5DigestInfoPrefix), std::end(MD5DigestInfoPrefix),
                    bigEndian.begin() + static_cast<std::ptrdiff_t>(separator) + 1);
}

}  // namespace

// --- Weak signature -----------------------------------------------------------------------------------

bool ComputeWeakSignatureDigest(ArchiveByteSource& source, const ArchiveExtent& extent, const char* extraText,
                                std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]) {
  if (extent.end < extent.start) return false;
  SHA1Sink sink;
  std::vector<std::uint8_t> buffer(ReadBufferSize);
  if (!FeedRange(source, extent.start, extent.end, buffer, sink)) return false;
  if (extraText != nullptr) sink.Append(extraText, std::strlen(extraText));
  sink.Finish(digest);
  return true;
}

void BuildWeakSignaturePadding(const std::uint8_t digest[Kestrune::Hash::SHA1DigestSize], std::uint8_t* block,
                               std::size_t modulusLength) {
  std::memcpy(block, digest, Kestrune::Hash::SHA1DigestSize);
  std::memset(block + Kestrune::Hash::SHA1DigestSize, WeakSignatureFillByte,
              modulusLength - Kestrune::Hash::SHA1DigestSize - 1);
  block[modulusLength - 1] = WeakSignatureLastByte;
}

TFileAuthenticationOutcome CheckWeakSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                              const WeakPublicKey& key, const char* extraText) {
  if (key.modulus == nullptr || key.modulusLength < WeakSignatureMinimumModulusSize ||
      key.modulusLength > WeakSignatureMaximumModulusSize)
    return TFILE_AUTH_NOT_SIGNED;

  // The digest first, then the block: the block lies behind the archive end and is never hashed.
  std::uint8_t digest[Kestrune::Hash::SHA1DigestSize];
  if (!ComputeWeakSignatureDigest(source, extent, extraText, digest)) return TFILE_AUTH_NOT_SIGNED;

  const std::uint32_t blockSize = static_cast<std::uint32_t>(WeakSignatureMagicSize + key.modulusLength);
  std::vector<std::uint8_t> block(blockSize);
  std::uint32_t delivered = 0;
  if (!source.ReadAt(extent.end, block.data(), blockSize, &delivered)) return TFILE_AUTH_NOT_CHECKED;
  if (delivered != blockSize || std::memcmp(block.data(), WeakSignatureMagic, WeakSignatureMagicSize) != 0)
    return TFILE_AUTH_NOT_SIGNED;

  std::vector<std::uint8_t> expected(key.modulusLength);
  std::vector<std::uint8_t> recovered(key.modulusLength);
  BuildWeakSignaturePadding(digest, expected.data(), key.modulusLength);
  if (!RaiseSignature(block.data() + WeakSignatureMagicSize, key, recovered.data())) return TFILE_AUTH_NOT_SIGNED;
  return recovered == expected ? TFILE_AUTH_AUTHENTIC : TFILE_AUTH_NOT_SIGNED;
}

bool IsWeakSignatureOfKey(ArchiveByteSource& source, const ArchiveExtent& extent, const WeakPublicKey& key) {
  if (key.modulus == nullptr || key.modulusLength < WeakSignatureMinimumModulusSize ||
      key.modulusLength > WeakSignatureMaximumModulusSize)
    return false;
  std::vector<std::uint8_t> block(WeakSignatureMagicSize + key.modulusLength);
  if (!ReadExactly(source, extent.end, block.data(), static_cast<std::uint32_t>(block.size())) ||
      std::memcmp(block.data(), WeakSignatureMagic, WeakSignatureMagicSize) != 0)
    return false;
  const std::vector<std::uint8_t> raised = RaisedSignature(block.data() + WeakSignatureMagicSize, key);
  return !raised.empty() && raised.back() == WeakSignatureLastByte &&
         std::all_of(raised.begin() + Kestrune::Hash::SHA1DigestSize, raised.end() - 1,
                     [](std::uint8_t byte) { return byte == WeakSignatureFillByte; });
}

// --- Strong signature ---------------------------------------------------------------------------------

bool IsUsableSignatureFile(const ArchiveExtent& extent, const SignatureFileEntry& file) {
  return (file.flags & BlockFlagTransformMask) == 0 && file.storedSize == file.fileSize &&
         file.fileSize >= SignatureFileHeaderSize + 1 &&
         file.fileSize <= SignatureFileHeaderSize + StrongSignatureMaximumSize && extent.start <= file.offset &&
         file.offset <= extent.end && file.fileSize <= extent.end - file.offset;
}

bool FeedStrongSignedBytes(ArchiveByteSource& source, const ArchiveExtent& extent, const SignatureFileEntry& file,
                           SignedByteSink& sink) {
  std::vector<std::uint8_t> buffer(ReadBufferSize);
  if (!FeedRange(source, extent.start, file.offset, buffer, sink)) return false;
  std::fill(buffer.begin(), buffer.end(), 0);
  if (!FeedZeros(file.fileSize, buffer, sink)) return false;
  return FeedRange(source, file.offset + file.fileSize, extent.end, buffer, sink);
}

TFileAuthenticationOutcome CheckStrongSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                                const SignatureFileEntry& file, StrongSignatureProvider* provider,
                                                const std::uint8_t* keyBlob, std::size_t keyBlobLength) {
  if (provider == nullptr || !IsUsableSignatureFile(extent, file)) return TFILE_AUTH_NOT_CHECKED;

  std::vector<std::uint8_t> contents(static_cast<std::size_t>(file.fileSize));
  if (!ReadExactly(source, file.offset, contents.data(), static_cast<std::uint32_t>(contents.size())))
    return TFILE_AUTH_NOT_CHECKED;
  if (Load32(contents.data()) != 0) return TFILE_AUTH_UNKNOWN_VERSION;

  std::unique_ptr<StrongSignatureVerifier> verifier = provider->CreateVerifier(keyBlob, keyBlobLength);
  if (verifier == nullptr || !FeedStrongSignedBytes(source, extent, file, *verifier)) return TFILE_AUTH_NOT_CHECKED;
  return verifier->VerifySignature(contents.data() + SignatureFileHeaderSize, contents.size() - SignatureFileHeaderSize)
             ? TFILE_AUTH_AUTHENTIC
             : TFILE_AUTH_BAD_SIGNATURE;
}

bool IsStrongSignatureOfKey(ArchiveByteSource& source, const ArchiveExtent& extent, const SignatureFileEntry& file,
                            const std::uint8_t* keyBlob, std::size_t keyBlobLength) {
  RSAPublicKeyValue value;
  if (!IsUsableSignatureFile(extent, file) || !ParsePublicKeyBlob(keyBlob, keyBlobLength, &value)) return false;
  // The blob holds the modulus little-endian, as the signature is stored.
  const std::size_t modulusLength = keyBlobLength - PublicKeyBlobHeaderSize;
  const std::size_t signatureLength = static_cast<std::size_t>(file.fileSize) - SignatureFileHeaderSize;
  if (signatureLength != modulusLength) return false;
  std::vector<std::uint8_t> signature(signatureLength);
  if (!ReadExactly(source, file.offset + SignatureFileHeaderSize, signature.data(),
                   static_cast<std::uint32_t>(signature.size())))
    return false;
  const WeakPublicKey key{keyBlob + PublicKeyBlobHeaderSize, modulusLength, keyBlob + PublicKeyBlobExponentOffset, 4};
  std::vector<std::uint8_t> raised = RaisedSignature(signature.data(), key);
  std::reverse(raised.begin(), raised.end());
  return IsPKCS1MD5Block(raised);
}

}  // namespace System_Vardo
