// The cryptographic provider behind strong archive signatures: it imports a public-key blob, hashes
// the signed bytes with MD5 and verifies an RSA PKCS#1 v1.5 signature. The process has one current
// provider, OpenSSL's libcrypto unless replaced; tests replace it to run the check without one.
//
// Key blobs and signatures use the byte order of the Windows cryptographic API, which archives were
// first signed with: a public-key blob is
//   u8 type 6 (public key), u8 version 2, u16 reserved 0, u32 algorithm 0x2400 (RSA signature),
//   u32 "RSA1", u32 modulus bits, u32 public exponent, modulus (bits / 8 bytes, little-endian)
// (84 bytes for a 512-bit key), and a signature is the RSA result as little-endian bytes.
//
// Thread safety: providers and the current-provider switch may be used from any thread; a verifier
// belongs to one check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"

namespace System_Vardo {

constexpr std::uint8_t PublicKeyBlobType = 0x06;
constexpr std::uint8_t PublicKeyBlobVersion = 0x02;
constexpr std::uint32_t RSASignatureAlgorithm = 0x2400;
constexpr std::uint32_t RSAPublicKeyMagic = 0x31415352;  // "RSA1"
constexpr std::size_t PublicKeyBlobExponentOffset = 16;  // the u32 public exponent, little-endian
constexpr std::size_t PublicKeyBlobHeaderSize = 20;
constexpr std::size_t StrongKeyBlobSize = PublicKeyBlobHeaderSize + StrongSignatureModulusSize;

// An RSA public key with its modulus big-endian (as OpenSSL and openssl's tools print it).
struct RSAPublicKeyValue {
  std::vector<std::uint8_t> modulus;  // no leading zero bytes
  std::uint32_t exponent;
};

// The public-key blob of `key`. Empty when the modulus is empty.
std::vector<std::uint8_t> MakePublicKeyBlob(const RSAPublicKeyValue& key);
// The key a blob holds; false when it is not an RSA signature public-key blob of consistent length.
bool ParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length, RSAPublicKeyValue* key);

// One verification: the signed bytes go in through Append (hashed with MD5), then VerifySignature.
class StrongSignatureVerifier : public SignedByteSink {
 public:
  // True only when `signature` (little-endian) is a valid signature of the bytes appended so far.
  virtual bool VerifySignature(const std::uint8_t* signature, std::size_t length) = 0;
};

class StrongSignatureProvider {
 public:
  virtual ~StrongSignatureProvider() = default;
  // A verifier for the key in `blob`; null when the blob holds no usable key or the provider cannot work.
  virtual std::unique_ptr<StrongSignatureVerifier> CreateVerifier(const std::uint8_t* blob, std::size_t length) = 0;
};

// The provider strong checks use: OpenSSL's until SetStrongSignatureProvider replaced it; null when the
// process has none (checks then fail with TFILE_AUTH_NOT_CHECKED).
StrongSignatureProvider* GetStrongSignatureProvider();
// Installs `provider` (null: none) and returns the one it replaces. REQUIRES: `provider` outlives its use.
StrongSignatureProvider* SetStrongSignatureProvider(StrongSignatureProvider* provider);
// The OpenSSL provider itself.
StrongSignatureProvider* OpenSSLSignatureProvider();

}  // namespace System_Vardo
