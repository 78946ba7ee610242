/*
 * Turns RSA public keys into key blobs and back, and checks strong signatures against such a blob
 * with OpenSSL. CreateVerifier parses the blob, builds an OpenSSL key and returns a verifier,
 * which hashes the appended bytes and then tests the signature over the digest. The provider in
 * use is a process-wide atomic pointer that starts at the OpenSSL one and can be exchanged at run
 * time.
 */
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <atomic>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/System/Hash/MD5.h"

namespace System_Vardo {
namespace {

constexpr std::uint32_t SmallestBlobBits = 512;
constexpr std::uint32_t LargestBlobBits = 8 * StrongSignatureMaximumSize;

// An RSA public key as OpenSSL holds it; null when OpenSSL refuses the numbers.
EVP_PKEY* NewRSAPublicKey(const RSAPublicKeyValue& key) {
  EVP_PKEY* result = nullptr;
  BIGNUM* modulus = BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr);
  BIGNUM* exponent = BN_new();
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  OSSL_PARAM* parameters = nullptr;
  EVP_PKEY_CTX* context = nullptr;
  // Each step runs only if those before it succeeded, so later pointers may still be null at the
  // frees below, which accept null. The builder refers to the two numbers until
  // OSSL_PARAM_BLD_to_param runs, so they must not be freed earlier.
  if (modulus != nullptr && exponent != nullptr && builder != nullptr && BN_set_word(exponent, key.exponent) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, modulus) == 1 &&
      OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, exponent) == 1 &&
      (parameters = OSSL_PARAM_BLD_to_param(builder)) != nullptr &&
      (context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(context) == 1) {
    if (EVP_PKEY_fromdata(context, &result, EVP_PKEY_PUBLIC_KEY, parameters) != 1) result = nullptr;
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(parameters);
  OSSL_PARAM_BLD_free(builder);
  BN_free(exponent);
  BN_free(modulus);
  ERR_clear_error();
  return result;
}

// The signed bytes go through the project's own MD5, which keeps up with a fast disk on one stream;
// OpenSSL checks the signature over the digest.
class OpenSSLVerifier : public StrongSignatureVerifier {
 public:
  explicit OpenSSLVerifier(EVP_PKEY_CTX* context) : context_(context) { Kestrune::Hash::MD5Init(&md5_); }
  ~OpenSSLVerifier() override { EVP_PKEY_CTX_free(context_); }
  OpenSSLVerifier(const OpenSSLVerifier&) = delete;
  OpenSSLVerifier& operator=(const OpenSSLVerifier&) = delete;

  bool Append(const void* data, std::size_t length) override {
    Kestrune::Hash::MD5Update(&md5_, data, length);
    return true;
  }

  // Finishes the running MD5, so it can be called once, after the last Append. The signature
  // arrives least significant byte first and is reversed in a copy, because OpenSSL reads the
  // other order.
  bool VerifySignature(const std::uint8_t* signature, std::size_t length) override {
    std::vector<std::uint8_t> bigEndian(signature, signature + length);
    std::reverse(bigEndian.begin(), bigEndian.end());
    std::uint8_t digest[Kestrune::Hash::MD5DigestSize];
    Kestrune::Hash::MD5Final(&md5_, digest);
    bool valid = EVP_PKEY_verify(context_, bigEndian.data(), bigEndian.size(), digest, sizeof digest) == 1;
    // A signature that does not match can leave errors in OpenSSL's per-thread queue, where later
    // unrelated calls would find them.
    ERR_clear_error();
    return valid;
  }

 private:
  EVP_PKEY_CTX* context_;
  Kestrune::Hash::MD5Context md5_;
};

class OpenSSLProvider : public StrongSignatureProvider {
 public:
  constexpr OpenSSLProvider() = default;

  std::unique_ptr<StrongSignatureVerifier> CreateVerifier(const std::uint8_t* blob, std::size_t length) override {
    RSAPublicKeyValue value;
    if (!ParsePublicKeyBlob(blob, length, &value)) return nullptr;
    EVP_PKEY* key = NewRSAPublicKey(value);
    // The context holds a reference of its own to the key.
    EVP_PKEY_CTX* context = key == nullptr ? nullptr : EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_free(key);
    // RSA keys sign with PKCS#1 v1.5 padding over an MD5 DigestInfo, as the Windows provider does.
    if (context == nullptr || EVP_PKEY_verify_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_md5()) != 1) {
      EVP_PKEY_CTX_free(context);
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<OpenSSLVerifier>(context);
  }
};

OpenSSLProvider g_openSSLProvider;
std::atomic<StrongSignatureProvider*> g_currentProvider{&g_openSSLProvider};

}  // namespace

// Bytes 2 and 3 stay zero from the vector's construction, as ParsePublicKeyBlob demands. The bit
// count comes from the byte count: 64 modulus bytes give 512.
std::vector<std::uint8_t> MakePublicKeyBlob(const RSAPublicKeyValue& key) {
  if (key.modulus.empty()) return {};
  std::vector<std::uint8_t> blob(PublicKeyBlobHeaderSize + key.modulus.size());
  blob[0] = PublicKeyBlobType;
  blob[1] = PublicKeyBlobVersion;
  Store32(&blob[4], RSASignatureAlgorithm);
  Store32(&blob[8], RSAPublicKeyMagic);
  Store32(&blob[12], static_cast<std::uint32_t>(8 * key.modulus.size()));
  Store32(&blob[PublicKeyBlobExponentOffset], key.exponent);
  std::reverse_copy(key.modulus.begin(), key.modulus.end(), blob.begin() + PublicKeyBlobHeaderSize);
  return blob;
}

bool ParsePublicKeyBlob(const std::uint8_t* blob, std::size_t length, RSAPublicKeyValue* key) {
  if (blob == nullptr || length < PublicKeyBlobHeaderSize) return false;
  const std::uint32_t bits = Load32(blob + 12);
  // The bit count is bounded and must agree with the length exactly, so trailing or missing bytes
  // are refused: 512 bits need the header plus 64 bytes.
  if (blob[0] != PublicKeyBlobType || blob[1] != PublicKeyBlobVersion || Load16(blob + 2) != 0 ||
      Load32(blob + 4) != RSASignatureAlgorithm || Load32(blob + 8) != RSAPublicKeyMagic || bits % 8 != 0 ||
      bits < SmallestBlobBits || bits > LargestBlobBits || length != PublicKeyBlobHeaderSize + bits / 8)
    return false;
  key->exponent = Load32(blob + PublicKeyBlobExponentOffset);
  key->modulus.assign(std::reverse_iterator(blob + length), std::reverse_iterator(blob + PublicKeyBlobHeaderSize));
  // Zero bytes at the top are dropped, so the stored modulus has no leading zeros; one made of
  // zeros alone ends up empty and is refused.
  key->modulus.erase(key->modulus.begin(),
                     std::find_if(key->modulus.begin(), key->modulus.end(), [](std::uint8_t b) { return b != 0; }));
  return !key->modulus.empty();
}

StrongSignatureProvider* GetStrongSignatureProvider() { return g_currentProvider.load(); }

// Returns the provider that was set before, so that a caller can put it back. Neither is owned
// here: the new one must live as long as anyone may still fetch or use it.
StrongSignatureProvider* SetStrongSignatureProvider(StrongSignatureProvider* provider) {
  return g_currentProvider.exchange(provider);
}

StrongSignatureProvider* OpenSSLSignatureProvider() { return &g_openSSLProvider; }

}  // namespace System_Vardo
