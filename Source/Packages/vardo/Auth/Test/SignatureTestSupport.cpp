/*
 * Supplies the signature tests with keys, reference signatures, archives to sign and a byte source
 * that can fail on demand. Keys and signatures come from child processes (openssl and python3)
 * that exchange files in the test's temporary folder. The signer helpers use fixed file names, so
 * a later call with the same folder overwrites the files of the former. A failed command is
 * reported through EXPECT_EQ, which lets the helper run on.
 */
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace System_Vardo::Testing {
namespace {

using Kestrune::Testing::RunCommand;

// Reads the key's numbers from `openssl rsa -text` and signs like the weak signer, independently of
// this system's code (the padding values are written out here on purpose).
constexpr const char* WeakSignerScript = R"(import hashlib, re, subprocess, sys
key, data = sys.argv[1], sys.argv[2]
text = subprocess.run(['openssl', 'rsa', '-in', key, '-noout', '-text'],
                      capture_output=True, text=True, check=True).stdout
def number(name):
    found = re.search(name + r':\s*\n((?:[ \t]+[0-9a-f:]+\n)+)', text)
    return int(re.sub(r'[\s:]', '', found.group(1)), 16)
n, d = number('modulus'), number('privateExponent')
length = (n.bit_length() + 7) // 8
digest = hashlib.sha1(open(data, 'rb').read()).digest()
padded = digest + b'\xff' * (length - 21) + b'\x01'
s = pow(int.from_bytes(padded, 'little'), d, n)
sys.stdout.write((b'NGIS' + s.to_bytes(length, 'little')).hex())
)";

// Two characters make one byte: "4e47" gives 0x4E, 0x47. An odd last character is dropped, and
// std::stoi throws on a pair that does not begin with a hex number.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

bool MemorySource::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t count, std::uint32_t* delivered) {
  *delivered = 0;
  // An offset right at the end is a good read of zero bytes; past it is an error. With ten bytes
  // held, a read of 4 at offset 8 delivers 2.
  if (offset > bytes.size()) return false;
  std::uint64_t available = std::min<std::uint64_t>(count, bytes.size() - offset);
  // Tests the range asked for, not the part available, so a `failAt` behind the last byte can fail
  // a read that reaches over the end.
  if (failAt >= offset && failAt < offset + count) return false;
  std::memcpy(buffer, bytes.data() + offset, static_cast<std::size_t>(available));
  *delivered = static_cast<std::uint32_t>(available);
  return true;
}

TestKey GenerateTestKey(const Kestrune::Testing::TemporaryFolder& folder, const std::string& name, int bits) {
  TestKey key{folder.Join(name + ".pem"), folder.Join(name + ".pub")};
  int exitCode = -1;
  // The && keeps the second command from running without a private key, so the exit code covers
  // both.
  RunCommand("openssl genrsa -out '" + key.privatePem + "' " + std::to_string(bits) +
                 " 2>/dev/null && openssl rsa -in '" + key.privatePem + "' -pubout -out '" + key.publicPem +
                 "' 2>/dev/null",
             &exitCode);
  EXPECT_EQ(exitCode, 0) << "openssl could not make a key";
  return key;
}

std::vector<std::uint8_t> PythonWeakSignatureBlock(const Kestrune::Testing::TemporaryFolder& folder,
                                                   const std::string& privatePem,
                                                   const std::vector<std::uint8_t>& signedBytes) {
  Kestrune::Testing::WriteFileText(folder.Join("weak-signer.py"), WeakSignerScript);
  Kestrune::Testing::WriteFileBytes(folder.Join("weak-signed.bin"), signedBytes);
  int exitCode = -1;
  // The script prints hex, so the binary signature can pass through captured text. For a 256-byte
  // modulus it pads 20 digest bytes with 235 fill bytes and one last byte, and the result is 260
  // bytes with the four magic bytes.
  std::string hex = RunCommand(
      "python3 '" + folder.Join("weak-signer.py") + "' '" + privatePem + "' '" + folder.Join("weak-signed.bin") + "'",
      &exitCode);
  EXPECT_EQ(exitCode, 0) << "python3 could not sign";
  return FromHex(hex);
}

std::vector<std::uint8_t> OpenSSLStrongSignature(const Kestrune::Testing::TemporaryFolder& folder,
                                                 const std::string& privatePem,
                                                 const std::vector<std::uint8_t>& signedBytes) {
  Kestrune::Testing::WriteFileBytes(folder.Join("strong-signed.bin"), signedBytes);
  int exitCode = -1;
  RunCommand("openssl dgst -md5 -sign '" + privatePem + "' -out '" + folder.Join("strong.sig") + "' '" +
                 folder.Join("strong-signed.bin") + "'",
             &exitCode);
  EXPECT_EQ(exitCode, 0) << "openssl could not sign";
  std::vector<std::uint8_t> signature = Kestrune::Testing::ReadFileBytes(folder.Join("strong.sig"));
  // openssl writes the most significant byte first; the signature file holds the reverse.
  std::reverse(signature.begin(), signature.end());
  return signature;
}

std::string WriteSignableArchive(const Kestrune::Testing::TemporaryFolder& folder, const std::string& name,
                                 std::size_t prefix, std::uint32_t signatureFlags, bool withSignatureFile) {
  std::vector<TestFile> files = {MakeFile("readme.txt", "a signed archive"),
                                 MakeFile("Data\\payload.bin", std::string(70000, 'p'))};
  if (withSignatureFile) {
    TestFile signature;
    signature.name = SignatureName;
    signature.data.assign(SignatureFileSize, 0);
    signature.flags = signatureFlags;
    files.push_back(signature);
  }
  TestArchiveOptions options;
  // Rounds up to the boundary: with 512-byte alignment, a prefix of 700 gives (700 + 511) / 512 *
  // 512 = 1024, and 0 stays 0. It must match where AppendAtBoundary puts the archive.
  options.archiveStart = (prefix + ArchiveAlignment - 1) / ArchiveAlignment * ArchiveAlignment;
  const std::string path = folder.Join(name);
  Kestrune::Testing::WriteFileBytes(
      path, AppendAtBoundary(Kestrune::Testing::RandomBytes(prefix, 3), BuildTestArchive(files, options)));
  return path;
}

std::vector<std::uint8_t> StrongSignedStream(const std::vector<std::uint8_t>& host, const ArchiveExtent& extent,
                                             const SignatureFileEntry& file) {
  std::vector<std::uint8_t> stream(host.begin() + static_cast<std::ptrdiff_t>(extent.start),
                                   host.begin() + static_cast<std::ptrdiff_t>(extent.end));
  // `file.offset` counts from the start of the host, the stream from the archive's start: with the
  // archive at 1024, offset 1500 is stream byte 476. Zeroing keeps the length, so later bytes stay
  // in place.
  std::fill_n(stream.begin() + static_cast<std::ptrdiff_t>(file.offset - extent.start), file.fileSize, 0);
  return stream;
}

}  // namespace System_Vardo::Testing
