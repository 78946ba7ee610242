// Fixtures of the signature tests: byte sources in memory, RSA keys made by `openssl genrsa`, and
// signatures made by tools no one here wrote (python3's pow() for the weak scheme, `openssl dgst -sign`
// for the strong one), so the checks are tested against independent signers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Tests/Support/TemporaryFolder.h"

namespace System_Vardo::Testing {

// A host file in memory. A read that touches `failAt` fails, as a damaged disc would.
class MemorySource : public ArchiveByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> contents) : bytes(std::move(contents)) {}
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) override;

  std::vector<std::uint8_t> bytes;
  std::uint64_t failAt = ~std::uint64_t{0};
};

struct TestKey {
  std::string privatePem;
  std::string publicPem;  // `openssl rsa -pubout`
};
// A fresh RSA key pair in `folder` (files NAME.pem and NAME.pub).
TestKey GenerateTestKey(const Kestrune::Testing::TemporaryFolder& folder, const std::string& name, int bits);

// "NGIS" and S = E^d mod n (little-endian), where E is the SHA-1 of `signedBytes` padded as the weak
// scheme pads it; computed by python3 from the numbers `openssl rsa -text` prints for the key.
std::vector<std::uint8_t> PythonWeakSignatureBlock(const Kestrune::Testing::TemporaryFolder& folder,
                                                   const std::string& privatePem,
                                                   const std::vector<std::uint8_t>& signedBytes);

// The PKCS#1 v1.5 MD5 signature of `signedBytes` by `openssl dgst -md5 -sign`, little-endian.
std::vector<std::uint8_t> OpenSSLStrongSignature(const Kestrune::Testing::TemporaryFolder& folder,
                                                 const std::string& privatePem,
                                                 const std::vector<std::uint8_t>& signedBytes);

// Writes an archive file `name` in `folder` holding a few files and a "(signature)" file of
// SignatureFileSize zero bytes (flags `signatureFlags`), appended to `prefix` bytes at the next 512-byte
// boundary. Returns its path.
std::string WriteSignableArchive(const Kestrune::Testing::TemporaryFolder& folder, const std::string& name,
                                 std::size_t prefix = 0, std::uint32_t signatureFlags = 0x80000000,
                                 bool withSignatureFile = true);

// The bytes a strong signature covers, built by hand: the archive with the "(signature)" file zeroed.
std::vector<std::uint8_t> StrongSignedStream(const std::vector<std::uint8_t>& host, const ArchiveExtent& extent,
                                             const SignatureFileEntry& file);

}  // namespace System_Vardo::Testing
