// The signature checks over a host file in memory, against signatures made by python3 (weak) and by
// `openssl dgst -md5 -sign` (strong), and the signer against python3's pow().
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"
#include "Source/System/BigNumber/BigNumber.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;
using Testing::MemorySource;

// A host file: 700 bytes before the archive (not covered), the archive, then room for the weak block.
constexpr std::uint64_t ArchiveStart = 700;
constexpr std::uint64_t ArchiveSize = 150000;  // more than one read buffer
// The range is half open: it runs from 700 up to, but not including, 150700. The last covered byte
// is therefore at Extent.end - 1 = 150699, and a weak block begins exactly at Extent.end.
constexpr ArchiveExtent Extent{ArchiveStart, ArchiveStart + ArchiveSize};

// The buffer stops at Extent.end, so whatever a test appends lands directly behind the archive,
// where the weak block belongs.
std::vector<std::uint8_t> HostBytes() { return RandomBytes(ArchiveStart + ArchiveSize, 7); }

// Copies the half-open range [begin, end). Nothing is checked here, so callers must keep begin <=
// end <= bytes.size(). The casts are there because iterator offsets are signed.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::uint64_t begin, std::uint64_t end) {
  return {bytes.begin() + static_cast<std::ptrdiff_t>(begin), bytes.begin() + static_cast<std::ptrdiff_t>(end)};
}

// `more` must be a different vector from `bytes`, since a vector may not insert a range of its own
// elements.
void Append(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function that returns void.
// After a failed load the test goes on with whatever the value then holds.
RSAPublicKeyValue LoadPublic(const Testing::TestKey& key, int bits) {
  RSAPublicKeyValue value;
  std::string error;
  EXPECT_TRUE(LoadPublicKeyFile(key.publicPem, bits, &value, &error)) << error;
  return value;
}

// --- Weak signature -----------------------------------------------------------------------------------

class WeakSignatureTest : public ::testing::Test {
 protected:
  // gtest runs this before each test of the fixture, so each gets its own key pair and host. host_
  // carries no signature at this point; tests that need one call SignedHost.
  void SetUp() override {
    key_ = Testing::GenerateTestKey(folder_, "weak", 2048);
    keyBytes_ = MakeWeakKeyBytes(LoadPublic(key_, 2048));
    host_ = HostBytes();
  }
  // The host file with a python-made block over the archive (and `text`) behind the archive end.
  std::vector<std::uint8_t> SignedHost(const std::string& text) {
    // The text goes into the signed bytes behind the archive but is never written to the host. A
    // check can match such a block only if its caller supplies the same text again.
    std::vector<std::uint8_t> signedBytes = Slice(host_, Extent.start, Extent.end);
    signedBytes.insert(signedBytes.end(), text.begin(), text.end());
    std::vector<std::uint8_t> host = host_;
    // host is a copy of host_ and still ends at Extent.end, so the appended block starts there.
    // host_ itself stays unsigned and can be used for another text.
    Append(host, Testing::PythonWeakSignatureBlock(folder_, key_.privatePem, signedBytes));
    EXPECT_EQ(host.size(), Extent.end + WeakSignatureBlockSize);
    return host;
  }

  // key_ names key files made in this folder, and they are read again while a test runs, so the
  // folder has to live as long as the fixture.
  TemporaryFolder folder_;
  Testing::TestKey key_;
  WeakKeyBytes keyBytes_;
  std::vector<std::uint8_t> host_;
};

TEST_F(WeakSignatureTest, PythonSignatureChecksOutAndTamperingIsCaught) {
  const std::vector<std::uint8_t> signedHost = SignedHost("");
  // Position of the first signature byte, just behind the magic: 150700 + WeakSignatureMagicSize.
  // The magic itself is at Extent.end.
  const std::uint64_t signatureStart = Extent.end + WeakSignatureMagicSize;
  struct Case {
    const char* name;
    // A plain function pointer takes lambdas without captures, so the local signatureStart has to
    // be handed in as an argument. ArchiveStart and Extent are constants at namespace scope and
    // can be used directly.
    void (*change)(MemorySource& source, std::uint64_t signatureStart);
    // The two read errors are expected to differ. One at 70700, inside the archive, gives
    // NOT_SIGNED, like a file that ends too early; one at 150701, inside the block, gives
    // NOT_CHECKED. Code that treats both alike breaks one of the two rows.
    TFileAuthenticationOutcome expected;
  } cases[] = {
      {"as signed", [](MemorySource&, std::uint64_t) {}, TFILE_AUTH_AUTHENTIC},
      {"a byte before the archive (not covered)", [](MemorySource& s, std::uint64_t) { s.bytes[10] ^= 1; },
       TFILE_AUTH_AUTHENTIC},
      {"first archive byte", [](MemorySource& s, std::uint64_t) { s.bytes[ArchiveStart] ^= 0x80; },
       TFILE_AUTH_NOT_SIGNED},
      {"last archive byte", [](MemorySource& s, std::uint64_t) { s.bytes[Extent.end - 1] ^= 1; },
       TFILE_AUTH_NOT_SIGNED},
      {"a signature byte", [](MemorySource& s, std::uint64_t at) { s.bytes[at + 100] ^= 4; }, TFILE_AUTH_NOT_SIGNED},
      {"magic", [](MemorySource& s, std::uint64_t) { s.bytes[Extent.end] = 'X'; }, TFILE_AUTH_NOT_SIGNED},
      {"no block", [](MemorySource& s, std::uint64_t) { s.bytes.resize(Extent.end); }, TFILE_AUTH_NOT_SIGNED},
      {"a block cut short", [](MemorySource& s, std::uint64_t) { s.bytes.pop_back(); }, TFILE_AUTH_NOT_SIGNED},
      {"the file ends inside the archive", [](MemorySource& s, std::uint64_t) { s.bytes.resize(Extent.end - 5); },
       TFILE_AUTH_NOT_SIGNED},
      {"a read error inside the archive", [](MemorySource& s, std::uint64_t) { s.failAt = ArchiveStart + 70000; },
       TFILE_AUTH_NOT_SIGNED},
      {"a read error in the block", [](MemorySource& s, std::uint64_t) { s.failAt = Extent.end + 1; },
       TFILE_AUTH_NOT_CHECKED},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // The source is built anew from signedHost for each case, so a change cannot leak into the
    // next one, and the slow signing by python3 is done once for the whole table.
    MemorySource source(signedHost);
    test.change(source, signatureStart);
    EXPECT_EQ(CheckWeakSignature(source, Extent, keyBytes_.View(), nullptr), test.expected);
  }
}

TEST_F(WeakSignatureTest, ExtraTextIsPartOfTheDigest) {
  MemorySource withText(SignedHost("replacement-installer"));
  // The same signed file is checked with three texts. The one that was signed passes; one
  // character more, or no text at all, changes the digest and fails.
  EXPECT_EQ(CheckWeakSignature(withText, Extent, keyBytes_.View(), "replacement-installer"), TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(CheckWeakSignature(withText, Extent, keyBytes_.View(), "replacement-installer!"), TFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(CheckWeakSignature(withText, Extent, keyBytes_.View(), nullptr), TFILE_AUTH_NOT_SIGNED);

  MemorySource withoutText(SignedHost(""));
  EXPECT_EQ(CheckWeakSignature(withoutText, Extent, keyBytes_.View(), nullptr), TFILE_AUTH_AUTHENTIC);
  // An empty string adds no bytes to the digest, so it must give the same result as a null
  // pointer.
  EXPECT_EQ(CheckWeakSignature(withoutText, Extent, keyBytes_.View(), ""), TFILE_AUTH_AUTHENTIC);
}

TEST_F(WeakSignatureTest, KeysThatCannotMatchFail) {
  MemorySource source(SignedHost(""));
  // The key gets another name than "weak" because both pairs are made in the same folder and key_
  // must keep its files.
  Testing::TestKey otherKey = Testing::GenerateTestKey(folder_, "other", 2048);
  WeakKeyBytes other = MakeWeakKeyBytes(LoadPublic(otherKey, 2048));
  EXPECT_EQ(CheckWeakSignature(source, Extent, other.View(), nullptr), TFILE_AUTH_NOT_SIGNED);

  // The zero modulus has the full length, so its length cannot be what rules it out; its value
  // does, since nothing can be reduced modulo zero.
  const std::uint8_t zeros[WeakSignatureModulusSize] = {};
  WeakPublicKey zeroModulus{zeros, sizeof zeros, keyBytes_.exponent.data(), keyBytes_.exponent.size()};
  EXPECT_EQ(CheckWeakSignature(source, Extent, zeroModulus, nullptr), TFILE_AUTH_NOT_SIGNED);
  // The modulus is the right one here, so the refusal comes from the missing exponent alone.
  WeakPublicKey noExponent{keyBytes_.modulus.data(), keyBytes_.modulus.size(), nullptr, 0};
  EXPECT_EQ(CheckWeakSignature(source, Extent, noExponent, nullptr), TFILE_AUTH_NOT_SIGNED);
  // The right modulus bytes, but declared one byte shorter than the minimum. The view is just
  // pointers and lengths, so no bytes need to be copied for this.
  WeakPublicKey tooShort{keyBytes_.modulus.data(), WeakSignatureMinimumModulusSize - 1, keyBytes_.exponent.data(),
                         keyBytes_.exponent.size()};
  EXPECT_EQ(CheckWeakSignature(source, Extent, tooShort, nullptr), TFILE_AUTH_NOT_SIGNED);
}

TEST(WeakSignatureResidueTest, SignaturePlusModulusIsRefused) {
  // S + n raises to the same value as S; only the residue itself is a signature. A 2047-bit key leaves
  // room for S + n in the 256 bytes of the block.
  TemporaryFolder folder;
  // With 2047 bits, n is below 2^2047 and S is below n, so S + n stays below 2^2048 and fits in
  // 256 bytes. With a 2048-bit key the sum could need one more bit, and the test could not be
  // built reliably.
  Testing::TestKey key = Testing::GenerateTestKey(folder, "odd", 2047);
  WeakKeyBytes keyBytes = MakeWeakKeyBytes(LoadPublic(key, 2047));
  // 2047 bits still need 256 bytes (255 would hold 2040 bits), so this key has the same modulus
  // size as an ordinary 2048-bit one.
  ASSERT_EQ(keyBytes.modulus.size(), WeakSignatureModulusSize);
  MemorySource source(HostBytes());
  // Slice copies the archive before Append changes source.bytes, so the block is made over the
  // unsigned host and then placed at its end.
  Append(source.bytes,
         Testing::PythonWeakSignatureBlock(folder, key.privatePem, Slice(source.bytes, Extent.start, Extent.end)));
  // The untouched block has to pass first. Otherwise the refusal at the end could come from a bad
  // block instead of from the added modulus.
  ASSERT_EQ(CheckWeakSignature(source, Extent, keyBytes.View(), nullptr), TFILE_AUTH_AUTHENTIC);

  // Points into source.bytes, so the vector must not grow or shrink from here on. The sum is later
  // written through this pointer.
  std::uint8_t* signature = &source.bytes[Extent.end + WeakSignatureMagicSize];
  Kestrune::Math::BigNumber s, n, sum;
  s.SetFromBytes(signature, WeakSignatureModulusSize);
  n.SetFromBytes(keyBytes.modulus.data(), keyBytes.modulus.size());
  Kestrune::Math::BigNumber::Add(sum, s, n);
  // Overwrites S with S + n in place and leaves the magic alone. ToBytes has to succeed, or the
  // last check would not be looking at the sum.
  ASSERT_TRUE(sum.ToBytes(signature, WeakSignatureModulusSize));
  EXPECT_EQ(CheckWeakSignature(source, Extent, keyBytes.View(), nullptr), TFILE_AUTH_NOT_SIGNED);
}

// Takes the signer's route step by step (digest, padding, private-key operation) and compares the
// result with a block that python3 made from the same bytes. The comparison can be exact because
// this padding has no random part.
TEST_F(WeakSignatureTest, SignerMatchesPythonPow) {
  SigningKey signer;
  std::string error;
  ASSERT_TRUE(signer.Load(key_.privatePem, 2048, &error)) << error;
  for (const char* text : {"", "extra text"}) {
    SCOPED_TRACE(text);
    MemorySource source(host_);
    std::uint8_t digest[Kestrune::Hash::SHA1DigestSize];
    ASSERT_TRUE(ComputeWeakSignatureDigest(source, Extent, text, digest));
    // The padded block must be as long as the modulus, as it is the number that the private key
    // operates on.
    std::vector<std::uint8_t> padded(signer.ModulusLength());
    BuildWeakSignaturePadding(digest, padded.data(), padded.size());
    std::vector<std::uint8_t> signature;
    ASSERT_TRUE(signer.SignWeakBlock(padded.data(), &signature, &error)) << error;

    std::vector<std::uint8_t> signedBytes = Slice(host_, Extent.start, Extent.end);
    // strlen leaves out the terminating zero, which is not part of the signed text. For "" nothing
    // is added.
    signedBytes.insert(signedBytes.end(), text, text + std::strlen(text));
    std::vector<std::uint8_t> expected = Testing::PythonWeakSignatureBlock(folder_, key_.privatePem, signedBytes);
    // SignWeakBlock returns the bare signature, while the python block starts with the magic, so
    // the magic is put in front before comparing.
    std::vector<std::uint8_t> block(WeakSignatureMagic, WeakSignatureMagic + WeakSignatureMagicSize);
    Append(block, signature);
    EXPECT_EQ(block, expected);
  }
}

// --- Strong signature ---------------------------------------------------------------------------------

// A provider that cannot be used, as when the system's cryptographic library is missing.
class UnusableProvider : public StrongSignatureProvider {
 public:
  // Differs from a null provider: the object is there and can be called, but yields no verifier.
  // Callers have to test both the provider and what CreateVerifier returns.
  std::unique_ptr<StrongSignatureVerifier> CreateVerifier(const std::uint8_t*, std::size_t) override { return nullptr; }
};

class StrongSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 512 bits give a 64-byte signature, the size that the "(signature)" file has room for.
    key_ = Testing::GenerateTestKey(folder_, "strong", 512);
    blob_ = MakePublicKeyBlob(LoadPublic(key_, 512));
    host_ = HostBytes();
    // The file starts at 90700, well inside the archive, so there are covered bytes on both sides
    // of it. Its two sizes are equal and BlockFlagExists is its sole flag, which describes a file
    // stored as is.
    file_ = {ArchiveStart + 90000, SignatureFileSize, SignatureFileSize, BlockFlagExists};
    // Version 0 and a reserved word that is not zero: neither is covered by the signature.
    std::uint8_t* contents = &host_[file_.offset];
    Store32(contents, 0);
    Store32(contents + 4, 0x12345678);
    // The stream is signed while the file's signature area still holds random host bytes, and the
    // signature is written over them afterwards. That works because the signature does not depend
    // on the contents of its own file.
    std::vector<std::uint8_t> signature =
        Testing::OpenSSLStrongSignature(folder_, key_.privatePem, Testing::StrongSignedStream(host_, Extent, file_));
    // Checked before the copy, so a signature of another length cannot run past its place in the
    // file. A fatal failure in SetUp also keeps gtest from running the test body.
    ASSERT_EQ(signature.size(), StrongSignatureModulusSize);
    std::memcpy(contents + SignatureFileHeaderSize, signature.data(), signature.size());
  }

  // Reads blob_ at the time of the call, so a test can change the key by assigning to blob_ first.
  // An explicit nullptr for the provider means no provider; leaving the argument out means
  // OpenSSL's.
  TFileAuthenticationOutcome Check(MemorySource& source, const SignatureFileEntry& file,
                                   StrongSignatureProvider* provider = OpenSSLSignatureProvider()) {
    return CheckStrongSignature(source, Extent, file, provider, blob_.data(), blob_.size());
  }

  TemporaryFolder folder_;
  Testing::TestKey key_;
  std::vector<std::uint8_t> blob_;
  std::vector<std::uint8_t> host_;
  SignatureFileEntry file_;
};

TEST_F(StrongSignatureTest, OpenSSLSignatureChecksOutAndTamperingIsCaught) {
  const std::uint64_t at = file_.offset;
  struct Case {
    const char* name;
    void (*change)(MemorySource& source, std::uint64_t signatureFile);
    // Three kinds of failure are kept apart: BAD_SIGNATURE when everything was read but does not
    // match, UNKNOWN_VERSION for a version other than 0, and NOT_CHECKED when the bytes could not
    // all be read. Here a read error inside the archive gives NOT_CHECKED, where the weak check
    // gives NOT_SIGNED. The cases at f - 1 and f + SignatureFileSize hold the edges of the
    // uncovered gap to the exact byte.
    TFileAuthenticationOutcome expected;
  } cases[] = {
      {"as signed", [](MemorySource&, std::uint64_t) {}, TFILE_AUTH_AUTHENTIC},
      {"the reserved word", [](MemorySource& s, std::uint64_t f) { s.bytes[f + 5] ^= 0xFF; }, TFILE_AUTH_AUTHENTIC},
      {"a byte before the archive (not covered)", [](MemorySource& s, std::uint64_t) { s.bytes[0] ^= 1; },
       TFILE_AUTH_AUTHENTIC},
      {"first archive byte", [](MemorySource& s, std::uint64_t) { s.bytes[ArchiveStart] ^= 1; },
       TFILE_AUTH_BAD_SIGNATURE},
      {"the byte before the signature file", [](MemorySource& s, std::uint64_t f) { s.bytes[f - 1] ^= 1; },
       TFILE_AUTH_BAD_SIGNATURE},
      {"the byte after the signature file",
       [](MemorySource& s, std::uint64_t f) { s.bytes[f + SignatureFileSize] ^= 1; }, TFILE_AUTH_BAD_SIGNATURE},
      {"last archive byte", [](MemorySource& s, std::uint64_t) { s.bytes[Extent.end - 1] ^= 1; },
       TFILE_AUTH_BAD_SIGNATURE},
      {"a signature byte", [](MemorySource& s, std::uint64_t f) { s.bytes[f + 20] ^= 1; }, TFILE_AUTH_BAD_SIGNATURE},
      {"version 1", [](MemorySource& s, std::uint64_t f) { s.bytes[f] = 1; }, TFILE_AUTH_UNKNOWN_VERSION},
      {"a read error before the signature file", [](MemorySource& s, std::uint64_t) { s.failAt = ArchiveStart + 5; },
       TFILE_AUTH_NOT_CHECKED},
      {"a read error in the signature file", [](MemorySource& s, std::uint64_t f) { s.failAt = f + 9; },
       TFILE_AUTH_NOT_CHECKED},
      {"a read error after the signature file", [](MemorySource& s, std::uint64_t) { s.failAt = Extent.end - 1; },
       TFILE_AUTH_NOT_CHECKED},
      {"the file ends inside the archive", [](MemorySource& s, std::uint64_t) { s.bytes.resize(Extent.end - 1); },
       TFILE_AUTH_NOT_CHECKED},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MemorySource source(host_);
    test.change(source, at);
    EXPECT_EQ(Check(source, file_), test.expected);
  }
}

TEST_F(StrongSignatureTest, SignatureFileThatIsNotStoredAsIsFailsClosed) {
  struct Case {
    const char* name;
    // The changes touch the file's entry and not the archive, which stays correctly signed, so the
    // entry alone must cause the refusal. "Ends past the archive" ends at 150701, one byte too
    // far. "Unplaced" is 2^64 - 1: adding the file size to it wraps round to SignatureFileSize -
    // 1, so a bounds test on that sum alone would let it through.
    void (*change)(SignatureFileEntry& file);
  } cases[] = {
      {"compressed", [](SignatureFileEntry& f) { f.flags |= BlockFlagCompressed; }},
      {"compressed by another method", [](SignatureFileEntry& f) { f.flags |= 0x0100; }},
      {"enciphered", [](SignatureFileEntry& f) { f.flags |= 0x00010000; }},
      {"a delta", [](SignatureFileEntry& f) { f.flags |= BlockFlagDelta; }},
      {"stored size differs", [](SignatureFileEntry& f) { f.storedSize += 16; }},
      {"header only", [](SignatureFileEntry& f) { f.fileSize = f.storedSize = SignatureFileHeaderSize; }},
      {"starts before the archive", [](SignatureFileEntry& f) { f.offset = ArchiveStart - 1; }},
      {"ends past the archive", [](SignatureFileEntry& f) { f.offset = Extent.end - SignatureFileSize + 1; }},
      {"unplaced", [](SignatureFileEntry& f) { f.offset = ~std::uint64_t{0}; }},
      {"huge", [](SignatureFileEntry& f) { f.fileSize = f.storedSize = 1u << 30; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A copy, so that flags and sizes set by one case are gone before the next.
    SignatureFileEntry file = file_;
    test.change(file);
    MemorySource source(host_);
    EXPECT_EQ(Check(source, file), TFILE_AUTH_NOT_CHECKED);
  }
}

TEST_F(StrongSignatureTest, MissingOrUnusableProviderFailsClosed) {
  MemorySource source(host_);
  UnusableProvider unusable;
  EXPECT_EQ(Check(source, file_, nullptr), TFILE_AUTH_NOT_CHECKED);
  EXPECT_EQ(Check(source, file_, &unusable), TFILE_AUTH_NOT_CHECKED);
  // Even a file of another version is not looked at without a provider.
  source.bytes[file_.offset] = 1;
  // The version byte is now 1, which gives UNKNOWN_VERSION when a provider is present. Getting
  // NOT_CHECKED shows that the provider is tested first.
  EXPECT_EQ(Check(source, file_, nullptr), TFILE_AUTH_NOT_CHECKED);
}

TEST_F(StrongSignatureTest, WrongOrDamagedKeyFails) {
  MemorySource source(host_);
  Testing::TestKey otherKey = Testing::GenerateTestKey(folder_, "other", 512);
  // Check passes blob_ on, so this swaps the key while the host stays signed by key_. The blob is
  // well formed, so the check runs to its end and reports a mismatch.
  blob_ = MakePublicKeyBlob(LoadPublic(otherKey, 512));
  EXPECT_EQ(Check(source, file_), TFILE_AUTH_BAD_SIGNATURE);

  // Puts the right key back, so the next outcome comes from the damage alone.
  blob_ = MakePublicKeyBlob(LoadPublic(key_, 512));
  // Offset 8 holds the 'R'; flipping its lowest bit makes it 'S'. A blob that cannot be read as a
  // key means no check took place, hence NOT_CHECKED and not BAD_SIGNATURE.
  blob_[8] ^= 1;  // "RSA1"
  EXPECT_EQ(Check(source, file_), TFILE_AUTH_NOT_CHECKED);
  blob_.pop_back();
  EXPECT_EQ(Check(source, file_), TFILE_AUTH_NOT_CHECKED);
}

TEST_F(StrongSignatureTest, SignerMatchesOpenSSL) {
  // PKCS#1 v1.5 signatures are deterministic, so ours must equal openssl's byte for byte.
  SigningKey signer;
  std::string error;
  ASSERT_TRUE(signer.Load(key_.privatePem, 512, &error)) << error;
  std::unique_ptr<SigningKey::StrongSigner> strong = signer.BeginStrong(&error);
  ASSERT_NE(strong, nullptr) << error;
  MemorySource source(host_);
  // Signing goes in three steps: BeginStrong, feeding the covered bytes, Finish. The host already
  // contains openssl's signature, but its file is not covered, so the fed bytes are the ones
  // openssl signed in SetUp.
  ASSERT_TRUE(FeedStrongSignedBytes(source, Extent, file_, *strong));
  std::vector<std::uint8_t> signature;
  ASSERT_TRUE(strong->Finish(&signature, &error)) << error;
  // The expected bytes are the signature that SetUp stored behind the header of the "(signature)"
  // file.
  EXPECT_EQ(0, std::memcmp(signature.data(), &host_[file_.offset + SignatureFileHeaderSize], signature.size()));
}

// --- Both checks from one read ---------------------------------------------------------------------

// An archive signed both ways, larger than the pieces in flight of a shared read, with the "(signature)"
// file across a piece boundary: the shared read must give each check's outcome alone.
class BothSignaturesTest : public ::testing::Test {
 protected:
  // 5 MiB + 12345 = 5255225 bytes. In pieces of 1 MiB that makes five full ones and a short sixth,
  // so the end of the archive does not fall on a piece boundary.
  static constexpr ArchiveExtent Large{ArchiveStart, ArchiveStart + (std::uint64_t{5} << 20) + 12345};

  void SetUp() override {
    weakKey_ = Testing::GenerateTestKey(folder_, "weak", 2048);
    weakBytes_ = MakeWeakKeyBytes(LoadPublic(weakKey_, 2048));
    strongKey_ = Testing::GenerateTestKey(folder_, "strong", 512);
    blob_ = MakePublicKeyBlob(LoadPublic(strongKey_, 512));
    host_ = RandomBytes(Large.end, 11);
    // The first piece ends at 700 + 1048576 = 1049276 and the file starts 30 bytes before that, at
    // 1049246. Its header and the start of the signature are in the first piece, the rest in the
    // second.
    file_ = {ArchiveStart + (1 << 20) - 30, SignatureFileSize, SignatureFileSize, BlockFlagExists};
    // Points into host_ and is valid until the weak block is appended at the end of SetUp, which
    // may move the vector's storage.
    std::uint8_t* contents = &host_[file_.offset];
    Store32(contents, 0);
    Store32(contents + 4, 0);
    const std::vector<std::uint8_t> strong = Testing::OpenSSLStrongSignature(
        folder_, strongKey_.privatePem, Testing::StrongSignedStream(host_, Large, file_));
    ASSERT_EQ(strong.size(), StrongSignatureModulusSize);
    std::memcpy(contents + SignatureFileHeaderSize, strong.data(), strong.size());
    // The order matters: the weak signature covers the whole archive, including the "(signature)"
    // file, so the strong signature must be in place before this copy is taken. The weak block
    // then goes behind the archive, where the strong signature does not reach.
    std::vector<std::uint8_t> covered = Slice(host_, Large.start, Large.end);
    // The tests must pass this same text to the weak check, or the block will not match.
    const std::string text = "text";
    covered.insert(covered.end(), text.begin(), text.end());
    Append(host_, Testing::PythonWeakSignatureBlock(folder_, weakKey_.privatePem, covered));
  }

  TemporaryFolder folder_;
  Testing::TestKey weakKey_;
  Testing::TestKey strongKey_;
  WeakKeyBytes weakBytes_;
  std::vector<std::uint8_t> blob_;
  std::vector<std::uint8_t> host_;
  SignatureFileEntry file_;
};

TEST_F(BothSignaturesTest, OneReadGivesWhatEachCheckGivesAlone) {
  UnusableProvider unusable;
  // The first byte is 1, so the modulus is not zero; what makes it unusable is being one byte
  // below the minimum size.
  const std::uint8_t shortModulus[WeakSignatureMinimumModulusSize - 1] = {1};
  struct Case {
    const char* name;
    // std::function is needed because two of the lambdas capture locals. The provider is a
    // reference to a pointer, so a case can replace it, and `auto&...` takes up the parameters
    // that a case does not use.
    std::function<void(MemorySource&, SignatureFileEntry&, StrongSignatureProvider*&, WeakPublicKey&)> change;
    TFileAuthenticationOutcome strong;
    // The two outcomes must not affect each other. A changed reserved word spoils just the weak
    // signature, which covers every archive byte; a missing provider stops just the strong check;
    // an error at Large.end + 3 comes after the strong check has all it needs.
    TFileAuthenticationOutcome weak;
  } cases[] = {
      {"as signed", [](auto&...) {}, TFILE_AUTH_AUTHENTIC, TFILE_AUTH_AUTHENTIC},
      {"the reserved word", [](MemorySource& s, SignatureFileEntry& f, auto&...) { s.bytes[f.offset + 5] ^= 1; },
       TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_SIGNED},
      {"a byte of the second piece", [](MemorySource& s, auto&...) { s.bytes[ArchiveStart + (1 << 20) + 9] ^= 1; },
       TFILE_AUTH_BAD_SIGNATURE, TFILE_AUTH_NOT_SIGNED},
      {"the last archive byte", [](MemorySource& s, auto&...) { s.bytes[Large.end - 1] ^= 1; },
       TFILE_AUTH_BAD_SIGNATURE, TFILE_AUTH_NOT_SIGNED},
      {"the weak block", [](MemorySource& s, auto&...) { s.bytes[Large.end + 50] ^= 1; }, TFILE_AUTH_AUTHENTIC,
       TFILE_AUTH_NOT_SIGNED},
      {"version 1", [](MemorySource& s, SignatureFileEntry& f, auto&...) { s.bytes[f.offset] = 1; },
       TFILE_AUTH_UNKNOWN_VERSION, TFILE_AUTH_NOT_SIGNED},
      {"a read error in the fourth piece", [](MemorySource& s, auto&...) { s.failAt = ArchiveStart + (3 << 20) + 1; },
       TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_NOT_SIGNED},
      {"a read error in the weak block", [](MemorySource& s, auto&...) { s.failAt = Large.end + 3; },
       TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_CHECKED},
      {"the file ends inside the archive", [](MemorySource& s, auto&...) { s.bytes.resize(Large.end - 1); },
       TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_NOT_SIGNED},
      {"a compressed \"(signature)\"",
       [](MemorySource&, SignatureFileEntry& f, auto&...) { f.flags |= BlockFlagCompressed; }, TFILE_AUTH_NOT_CHECKED,
       TFILE_AUTH_AUTHENTIC},
      {"no provider", [](MemorySource&, SignatureFileEntry&, StrongSignatureProvider*& p, auto&) { p = nullptr; },
       TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_AUTHENTIC},
      {"an unusable provider",
       [&unusable](MemorySource&, SignatureFileEntry&, StrongSignatureProvider*& p, auto&) { p = &unusable; },
       TFILE_AUTH_NOT_CHECKED, TFILE_AUTH_AUTHENTIC},
      {"a weak key too short",
       [&shortModulus](MemorySource&, SignatureFileEntry&, StrongSignatureProvider*&, WeakPublicKey& k) {
         // Changes the local view alone; weakBytes_ keeps the real modulus. shortModulus is
         // captured by reference and outlives the table.
         k.modulus = shortModulus;
         k.modulusLength = sizeof shortModulus;
       },
       TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_SIGNED},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    MemorySource source(host_);
    // Entry, provider and key view are set up anew for each case, because the change gets them by
    // reference and may alter them.
    SignatureFileEntry file = file_;
    StrongSignatureProvider* provider = OpenSSLSignatureProvider();
    WeakPublicKey weakKey = weakBytes_.View();
    test.change(source, file, provider, weakKey);
    // The outcome at the end of the braces stands in for the strong result when there is no file
    // entry. An entry is passed here in each case, so the result comes from the check itself: "as
    // signed" gives AUTHENTIC although NOT_CHECKED was passed.
    const SignatureOutcomes both = CheckBothSignatures(
        source, Large, {&file, provider, blob_.data(), blob_.size(), TFILE_AUTH_NOT_CHECKED}, weakKey, "text");
    EXPECT_EQ(both.strong, test.strong);
    EXPECT_EQ(both.weak, test.weak);
    // Runs the separate checks over the same changed source. The table fixes what the outcomes
    // are; these two lines hold the shared read to the separate checks should either be changed
    // later.
    EXPECT_EQ(both.strong, CheckStrongSignature(source, Large, file, provider, blob_.data(), blob_.size()));
    EXPECT_EQ(both.weak, CheckWeakSignature(source, Large, weakKey, "text"));
  }
}

TEST_F(BothSignaturesTest, WithoutSignatureFileTheLookupOutcomeStands) {
  MemorySource source(host_);
  // The null entry means that no "(signature)" file was found. The strong outcome passed in must
  // come back as it is, even though this host does hold a valid strong signature, and the weak
  // check must still run.
  const SignatureOutcomes both = CheckBothSignatures(
      source, Large, {nullptr, OpenSSLSignatureProvider(), blob_.data(), blob_.size(), TFILE_AUTH_NOT_SIGNED},
      weakBytes_.View(), "text");
  EXPECT_EQ(both.strong, TFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(both.weak, TFILE_AUTH_AUTHENTIC);
}

// --- Keys -----------------------------------------------------------------------------------------------

TEST(SigningKeysTest, PublicKeyBlobHoldsTheModulusLittleEndian) {
  TemporaryFolder folder;
  Testing::TestKey key = Testing::GenerateTestKey(folder, "strong", 512);
  std::string modulusHex = RunCommand("openssl rsa -pubin -in '" + key.publicPem + "' -noout -modulus");
  // rfind with position 0 can match at the very start and nowhere else, so this tests for a
  // prefix.
  ASSERT_EQ(modulusHex.rfind("Modulus=", 0), 0u);
  // Skips the 8 characters of "Modulus=" and takes 128 hex digits, two for each of the 64 bytes.
  // The line end after them is dropped too.
  modulusHex = modulusHex.substr(8, 128);

  std::vector<std::uint8_t> blob = MakePublicKeyBlob(LoadPublic(key, 512));
  ASSERT_EQ(blob.size(), StrongKeyBlobSize);
  const std::uint8_t header[] = {0x06, 0x02, 0,    0,    0x00, 0x24, 0,    0,    'R',  'S',
                                 'A',  '1',  0x00, 0x02, 0,    0,    0x01, 0x00, 0x01, 0x00};
  EXPECT_EQ(0, std::memcmp(blob.data(), header, sizeof header));
  // openssl prints the highest byte first and the blob stores the lowest first. Byte 0 is thus
  // compared with the digits at 126 and 127, and byte 63 with those at 0 and 1.
  for (std::size_t i = 0; i < StrongSignatureModulusSize; ++i) {
    EXPECT_EQ(blob[PublicKeyBlobHeaderSize + i],
              std::stoi(modulusHex.substr(2 * (StrongSignatureModulusSize - 1 - i), 2), nullptr, 16))
        << "byte " << i;
  }
  RSAPublicKeyValue parsed;
  ASSERT_TRUE(ParsePublicKeyBlob(blob.data(), blob.size(), &parsed));
  // Parsing and building again must give the same bytes, so neither direction may lose or reorder
  // anything.
  EXPECT_EQ(MakePublicKeyBlob(parsed), blob);
}

TEST(SigningKeysTest, KeyFilesOfTheWrongKindOrSizeAreRefused) {
  TemporaryFolder folder;
  Testing::TestKey key = Testing::GenerateTestKey(folder, "small", 512);
  // The BEGIN and END lines are proper, but what they enclose is too short to be a key, so the
  // refusal has to come from decoding the contents and not from finding the block.
  Kestrune::Testing::WriteFileText(folder.Join("garbage.pem"),
                                   "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n");
  RSAPublicKeyValue value;
  SigningKey signer;
  std::string error;
  EXPECT_FALSE(LoadPublicKeyFile(key.publicPem, 2048, &value, &error));
  // The message has to name the size that was found, so that a user who passes the wrong key file
  // can see why it was refused.
  EXPECT_NE(error.find("512 bits"), std::string::npos) << error;
  EXPECT_TRUE(LoadPublicKeyFile(key.privatePem, 512, &value, &error)) << "a private key file holds the public key too";
  EXPECT_FALSE(LoadPublicKeyFile(folder.Join("garbage.pem"), 512, &value, &error));
  EXPECT_FALSE(LoadPublicKeyFile(folder.Join("missing.pem"), 512, &value, &error));
  EXPECT_FALSE(signer.Load(key.publicPem, 512, &error)) << "signing needs the private key";
  EXPECT_FALSE(signer.Load(key.privatePem, 2048, &error));
  // The same signer has just failed twice, so this also shows that a failed Load leaves it fit for
  // another try.
  EXPECT_TRUE(signer.Load(key.privatePem, 512, &error)) << error;
}

TEST(SigningKeysTest, EncryptedKeyFailsWithoutPrompting) {
  TemporaryFolder folder;
  Testing::TestKey key = Testing::GenerateTestKey(folder, "plain", 512);
  // Starts as a failure, so the assertion below cannot pass unless RunCommand has stored a real
  // exit code of 0.
  int exitCode = -1;
  // Input comes from /dev/null, so the openssl program itself cannot sit waiting at the terminal.
  RunCommand("openssl pkey -in '" + key.privatePem + "' -aes128 -passout pass:secret -out '" +
                 folder.Join("encrypted.pem") + "' </dev/null",
             &exitCode);
  // Without the encrypted file, Load would fail merely because the file is missing, and the test
  // would pass without showing anything about encrypted keys.
  ASSERT_EQ(exitCode, 0);
  SigningKey signer;
  std::string error;
  // Load has no parameter for a pass phrase, so it must return false. If it asked for one at the
  // terminal, an unattended test run would hang here.
  EXPECT_FALSE(signer.Load(folder.Join("encrypted.pem"), 512, &error));
}

TEST(SigningKeysTest, BuiltInKeysHaveTheirFormatSizes) {
  EXPECT_EQ(BuiltInWeakKey().modulus.size(), WeakSignatureModulusSize);
  EXPECT_EQ(BuiltInWeakKey().exponent.size(), WeakSignatureExponentSize);
  // The modulus is stored lowest byte first, so its top byte is the last one. The highest bit has
  // to be set, or the number would have fewer than 2048 bits.
  EXPECT_EQ(BuiltInWeakKey().modulus.back() & 0x80, 0x80) << "a 2048-bit modulus uses its top byte";
  ASSERT_EQ(BuiltInStrongKeyBlob().size(), StrongKeyBlobSize);
  RSAPublicKeyValue strong;
  // The right size says nothing about the contents, so the blob must also parse as a public key.
  EXPECT_TRUE(ParsePublicKeyBlob(BuiltInStrongKeyBlob().data(), BuiltInStrongKeyBlob().size(), &strong));
}

}  // namespace
}  // namespace System_Vardo
