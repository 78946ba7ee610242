// The keys of archive signatures: the public keys built into the program (chosen by the build,
// cmake/SigningKeys.cmake), and RSA keys read from PEM files (as `openssl genrsa` and
// `openssl rsa -pubout` write them) for the signing and checking tools. The private half is used
// through OpenSSL only; nothing here writes a key anywhere.
//
// Thread safety: the built-in keys are immutable; a SigningKey belongs to one user at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace System_Vardo {

// A public key as the build embeds it (generated source): modulus big-endian, and the exponent.
struct EmbeddedPublicKey {
  const std::uint8_t* modulus;
  std::size_t modulusLength;
  std::uint32_t exponent;
};
extern const EmbeddedPublicKey EmbeddedWeakPublicKey;    // 2048 bits
extern const EmbeddedPublicKey EmbeddedStrongPublicKey;  // 512 bits

// A weak key in the check's form, owning its bytes.
struct WeakKeyBytes {
  std::vector<std::uint8_t> modulus;   // little-endian, exactly the key's byte length
  std::vector<std::uint8_t> exponent;  // little-endian, WeakSignatureExponentSize bytes
  WeakPublicKey View() const { return {modulus.data(), modulus.size(), exponent.data(), exponent.size()}; }
};

WeakKeyBytes MakeWeakKeyBytes(const RSAPublicKeyValue& key);

// The built-in keys: the weak key's 256-byte modulus and 4-byte exponent, the strong key's 84-byte blob.
const WeakKeyBytes& BuiltInWeakKey();
const std::vector<std::uint8_t>& BuiltInStrongKeyBlob();

// The public key of a PEM file holding an RSA public or private key. False with a message in *error when
// the file cannot be read or holds no RSA key of `requiredBits` bits.
bool LoadPublicKeyFile(const std::string& path, int requiredBits, RSAPublicKeyValue* key, std::string* error);

// An RSA private key read from a PEM file.
class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // Reads the key; false with a message when the file holds no RSA private key of `requiredBits` bits.
  bool Load(const std::string& path, int requiredBits, std::string* error);
  const RSAPublicKeyValue& PublicKey() const { return public_; }
  std::size_t ModulusLength() const { return public_.modulus.size(); }

  // The weak signature of the padded block E (little-endian, ModulusLength() bytes): E^d mod n as
  // little-endian bytes. False when E is not below the modulus or the operation failed.
  bool SignWeakBlock(const std::uint8_t* block, std::vector<std::uint8_t>* signature, std::string* error) const;

  // Strong signing: the signed bytes go in through Append (hashed with MD5), then Finish gives the
  // PKCS#1 v1.5 signature as little-endian bytes.
  class StrongSigner : public SignedByteSink {
   public:
    virtual bool Finish(std::vector<std::uint8_t>* signature, std::string* error) = 0;
  };
  // Null with a message when OpenSSL cannot start the signature.
  std::unique_ptr<StrongSigner> BeginStrong(std::string* error) const;

 private:
  EVP_PKEY* key_ = nullptr;
  RSAPublicKeyValue public_;
};

}  // namespace System_Vardo
