/*
 * Loads RSA keys from PEM files or embedded tables and makes weak and strong signatures with them.
 * A key passes from ReadPemKey to ExtractPublicKey, which admits only RSA keys of the wanted size,
 * and SigningKey keeps the private key for signing. OpenSSL and RSAPublicKeyValue hold numbers
 * most significant byte first while the archive format wants the reverse, so bytes are turned
 * round in between. A successful Load must come before SignWeakBlock or BeginStrong.
 */
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/System/NoDestructor/NoDestructor.h"

namespace System_Vardo {
namespace {

RSAPublicKeyValue EmbeddedKeyValue(const EmbeddedPublicKey& key) {
  RSAPublicKeyValue value{{key.modulus, key.modulus + key.modulusLength}, key.exponent};
  return value;
}

// Keys are read without asking anyone for a passphrase: an encrypted key fails instead of prompting.
int RefusePassphrase(char*, int, int, void*) { return -1; }

// Takes the oldest queued error, the first thing that went wrong, and drops the rest so that they
// cannot show up in a later message.
std::string OpenSSLErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no RSA key found";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// Reads the first key of a PEM file: a private key when `wantPrivate`, else a public or private key.
EVP_PKEY* ReadPemKey(const std::string& path, bool wantPrivate, std::string* error) {
  BIO* file = BIO_new_file(path.c_str(), "r");
  if (file == nullptr) {
    ERR_clear_error();
    *error = path + ": cannot be read";
    return nullptr;
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(file, nullptr, RefusePassphrase, nullptr);
  if (key == nullptr && !wantPrivate) {
    // The private-key attempt has read through the file and queued an error; without the reset the
    // public-key attempt would start at the end and find nothing.
    ERR_clear_error();
    BIO_reset(file);
    key = PEM_read_bio_PUBKEY(file, nullptr, RefusePassphrase, nullptr);
  }
  BIO_free(file);
  if (key == nullptr)
    *error = path + ": " + (wantPrivate ? "not a PEM private key: " : "not a PEM key: ") + OpenSSLErrorText();
  return key;
}

// The public half of an RSA key of exactly `requiredBits` bits.
bool ExtractPublicKey(EVP_PKEY* key, int requiredBits, const std::string& path, RSAPublicKeyValue* value,
                      std::string* error) {
  if (!EVP_PKEY_is_a(key, "RSA")) {
    *error = path + ": not an RSA key";
    return false;
  }
  if (EVP_PKEY_get_bits(key) != requiredBits) {
    *error = path + ": the key has " + std::to_string(EVP_PKEY_get_bits(key)) + " bits; " +
             std::to_string(requiredBits) + " are needed";
    return false;
  }
  BIGNUM* modulus = nullptr;
  BIGNUM* exponent = nullptr;
  // Both pointers start null and BN_free accepts null, so a failure at either number needs no
  // cleanup of its own. The exponent must fit a 32-bit field: 65537 takes 17 bits and passes, a
  // 33-bit one is refused.
  bool ok = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &modulus) == 1 &&
            EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &exponent) == 1 && BN_num_bits(exponent) <= 32;
  if (ok) {
    value->modulus.resize(static_cast<std::size_t>(BN_num_bytes(modulus)));
    BN_bn2bin(modulus, value->modulus.data());
    value->exponent = static_cast<std::uint32_t>(BN_get_word(exponent));
  } else {
    *error = path + ": the key's numbers cannot be read, or its exponent needs more than 32 bits";
  }
  BN_free(modulus);
  BN_free(exponent);
  ERR_clear_error();
  return ok;
}

// Owns the digest context passed in and frees it, which is why copying is disabled. Append may be
// called many times; Finish ends the digest, so nothing can follow it.
class OpenSSLStrongSigner : public SigningKey::StrongSigner {
 public:
  explicit OpenSSLStrongSigner(EVP_MD_CTX* context) : context_(context) {}
  ~OpenSSLStrongSigner() override { EVP_MD_CTX_free(context_); }
  OpenSSLStrongSigner(const OpenSSLStrongSigner&) = delete;
  OpenSSLStrongSigner& operator=(const OpenSSLStrongSigner&) = delete;

  bool Append(const void* data, std::size_t length) override {
    return EVP_DigestSignUpdate(context_, data, length) == 1;
  }

  bool Finish(std::vector<std::uint8_t>* signature, std::string* error) override {
    std::size_t length = 0;
    // With a null buffer this call gives just the largest signature size and leaves the digest
    // open; the second call signs and sets the true length, hence the second resize.
    if (EVP_DigestSignFinal(context_, nullptr, &length) != 1) return Failed(error);
    signature->resize(length);
    if (EVP_DigestSignFinal(context_, signature->data(), &length) != 1) return Failed(error);
    signature->resize(length);
    std::reverse(signature->begin(), signature->end());
    return true;
  }

 private:
  static bool Failed(std::string* error) {
    *error = "strong signing failed: " + OpenSSLErrorText();
    return false;
  }
  EVP_MD_CTX* context_;
};

}  // namespace

// Puts the modulus least significant byte first, so {0xC1, 0x02} becomes {0x02, 0xC1}; the
// exponent takes four bytes, however small it is.
WeakKeyBytes MakeWeakKeyBytes(const RSAPublicKeyValue& key) {
  WeakKeyBytes bytes;
  bytes.modulus.assign(key.modulus.rbegin(), key.modulus.rend());
  bytes.exponent.resize(WeakSignatureExponentSize);
  Store32(bytes.exponent.data(), key.exponent);
  return bytes;
}

const WeakKeyBytes& BuiltInWeakKey() {
  static const Kestrune::NoDestructor<WeakKeyBytes> key(MakeWeakKeyBytes(EmbeddedKeyValue(EmbeddedWeakPublicKey)));
  return *key;
}

const std::vector<std::uint8_t>& BuiltInStrongKeyBlob() {
  static const Kestrune::NoDestructor<std::vector<std::uint8_t>> blob(
      MakePublicKeyBlob(EmbeddedKeyValue(EmbeddedStrongPublicKey)));
  return *blob;
}

bool LoadPublicKeyFile(const std::string& path, int requiredBits, RSAPublicKeyValue* key, std::string* error) {
  EVP_PKEY* pem = ReadPemKey(path, false, error);
  if (pem == nullptr) return false;
  bool ok = ExtractPublicKey(pem, requiredBits, path, key, error);
  EVP_PKEY_free(pem);
  return ok;
}

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

// The old key goes first, so a failed load leaves key_ null instead of keeping the earlier key. A
// file with just a public key fails, because ReadPemKey is asked for a private one.
bool SigningKey::Load(const std::string& path, int requiredBits, std::string* error) {
  EVP_PKEY_free(key_);
  key_ = ReadPemKey(path, true, error);
  if (key_ != nullptr && ExtractPublicKey(key_, requiredBits, path, &public_, error)) return true;
  EVP_PKEY_free(key_);
  key_ = nullptr;
  return false;
}

// `block` is a little-endian number of ModulusLength() bytes and must be below the modulus, or
// OpenSSL refuses the unpadded operation.
bool SigningKey::SignWeakBlock(const std::uint8_t* block, std::vector<std::uint8_t>* signature,
                               std::string* error) const {
  // The weak scheme pads by itself, so the private operation runs on the block as it is.
  std::vector<std::uint8_t> bigEndian(block, block + ModulusLength());
  std::reverse(bigEndian.begin(), bigEndian.end());
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_, nullptr);
  std::size_t length = ModulusLength();
  signature->resize(length);
  bool ok = context != nullptr && EVP_PKEY_sign_init(context) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) == 1 &&
            EVP_PKEY_sign(context, signature->data(), &length, bigEndian.data(), bigEndian.size()) == 1 &&
            length == ModulusLength();
  EVP_PKEY_CTX_free(context);
  if (!ok) {
    *error = "weak signing failed: " + OpenSSLErrorText();
    return false;
  }
  std::reverse(signature->begin(), signature->end());
  return true;
}

// The context passes to the signer on success and is freed here on failure. For an RSA key
// OpenSSL's default padding is PKCS#1 v1.5, which the strong verifier also expects.
std::unique_ptr<SigningKey::StrongSigner> SigningKey::BeginStrong(std::string* error) const {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (context == nullptr || EVP_DigestSignInit(context, nullptr, EVP_md5(), nullptr, key_) != 1) {
    EVP_MD_CTX_free(context);
    *error = "strong signing cannot start: " + OpenSSLErrorText();
    return nullptr;
  }
  return std::make_unique<OpenSSLStrongSigner>(context);
}

}  // namespace System_Vardo
