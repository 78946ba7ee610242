// TFileAuthenticateArchiveCrypto / TFileAuthenticateArchiveEx on archive files, signed by openssl
// (strong) and python3 (weak), and by the build's development keys; the digests the strong check takes
// of the files stored as is.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <cstring>

#include "Source/Packages/vardo/ArchiveRegistry.h"
#include "Source/Packages/vardo/Auth/ArchiveAuthentication.h"
#include "Source/Packages/vardo/Auth/ArchiveSigning.h"
#include "Source/Packages/vardo/Auth/Test/SignatureTestSupport.h"
#include "Source/Packages/vardo/Auth/internal/SignedArchive.h"
#include "Source/Packages/vardo/Auth/internal/SigningKeys.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"
#include "Source/Packages/vardo/Test/TestArchiveWriter.h"
#include "Source/System/Compression/Compression.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"
#include "Tests/Support/ChildPrograms.h"
#include "Tests/Support/FileContents.h"

namespace System_Vardo {
namespace {

using namespace Kestrune::Testing;

// Places in an archive file that the tests sign or change. The offsets are used as indexes into
// the bytes of the whole host file, so whatever lies in front of the archive is counted in them.
struct Layout {
  ArchiveExtent extent;
  SignatureFileEntry signatureFile;
  std::uint64_t payloadOffset;
};

// Works on any archive that holds both a signature file and "Data\payload.bin". It uses EXPECT
// rather than ASSERT because gtest's fatal assertions need a function that returns void.
// Everything opened here is closed before the return, so the caller may rewrite the file at once.
Layout ReadLayout(const std::string& path) {
  Layout layout{};
  HTARCHIVE handle = nullptr;
  EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &handle));
  TFileArchive* archive = GetArchivePtr(handle, false);
  layout.extent = SignedExtent(archive);
  TFileAuthenticationOutcome failure;
  EXPECT_TRUE(FindSignatureFile(handle, archive, &layout.signatureFile, &failure));
  HTFILE* payload = nullptr;
  EXPECT_NE(TFileOpenFile(handle, "Data\\payload.bin", 0, &payload), 0);
  layout.payloadOffset = payload->GetArchiveOffset();
  EXPECT_TRUE(TFileCloseFile(payload));
  EXPECT_TRUE(TFileCloseArchive(handle));
  return layout;
}

// The archive file signed the way independent tools sign: the strong signature by openssl into the
// "(signature)" file, then the weak block by python3 behind the archive end.
void SignWithReferenceTools(const TemporaryFolder& folder, const std::string& path, const Testing::TestKey& strongKey,
                            const Testing::TestKey& weakKey) {
  // The layout comes from the archive code itself; the rest of the function works on plain bytes
  // in memory and writes them back once at the end.
  const Layout layout = ReadLayout(path);
  std::vector<std::uint8_t> host = ReadFileBytes(path);
  // The signed stream is built before the signature is copied into `host`, while the check later
  // reads a file that already holds it. The stream therefore must not depend on the signature's
  // own bytes.
  std::vector<std::uint8_t> signature = Testing::OpenSSLStrongSignature(
      folder, strongKey.privatePem, Testing::StrongSignedStream(host, layout.extent, layout.signatureFile));
  // Only the bytes behind the header are replaced, so the version and the reserved word stay as
  // the archive writer left them.
  std::memcpy(&host[layout.signatureFile.offset + SignatureFileHeaderSize], signature.data(), signature.size());
  // Cuts off whatever lies behind the archive's end, such as an older weak block, so that the new
  // block starts exactly at extent.end.
  host.resize(layout.extent.end);
  // The weak signature covers the archive from start to end, with the strong signature already in
  // place. Bytes in front of the archive are left out. Putting the strong signature in after this
  // step would break the weak one.
  std::vector<std::uint8_t> signedBytes(host.begin() + static_cast<std::ptrdiff_t>(layout.extent.start), host.end());
  std::vector<std::uint8_t> block = Testing::PythonWeakSignatureBlock(folder, weakKey.privatePem, signedBytes);
  host.insert(host.end(), block.begin(), block.end());
  WriteFileBytes(path, host);
}

// Reads the key with the loader that the signing code uses too, and `bits` is the modulus size
// that loader is to expect. A failure is reported with the loader's message, and the test goes on
// with an empty value.
RSAPublicKeyValue PublicKeyOf(const Testing::TestKey& key, int bits) {
  RSAPublicKeyValue value;
  std::string error;
  EXPECT_TRUE(LoadPublicKeyFile(key.publicPem, bits, &value, &error)) << error;
  return value;
}

// Swaps the process's strong signature provider for the length of a scope. The setter hands back
// the one it replaced, and the destructor puts that one back even when the scope is left early.
// Copying is deleted because a second destructor would restore the provider again at the wrong
// time.
class ScopedProvider {
 public:
  explicit ScopedProvider(StrongSignatureProvider* provider) : previous_(SetStrongSignatureProvider(provider)) {}
  ~ScopedProvider() { SetStrongSignatureProvider(previous_); }
  ScopedProvider(const ScopedProvider&) = delete;
  ScopedProvider& operator=(const ScopedProvider&) = delete;

 private:
  StrongSignatureProvider* previous_;
};

// A provider that is there but cannot make a verifier. It covers the case beside a null provider:
// the check must treat both alike.
class UnusableProvider : public StrongSignatureProvider {
 public:
  std::unique_ptr<StrongSignatureVerifier> CreateVerifier(const std::uint8_t*, std::size_t) override { return nullptr; }
};

// The head of the error chain is taken as the newest record. No record, or one without a message,
// gives an empty string, so the result can be compared without a null check.
std::string NewestErrorText() {
  const Kestrune::Debug::ErrorRecord* record = Kestrune::Debug::GetErrorChain();
  return record == nullptr || record->message == nullptr ? "" : record->message;
}

// Gives each test new key pairs and keeps the public halves in the forms the two checks take: a
// blob for the strong key, and separate modulus and exponent bytes for the weak one. Strong and
// Weak check an open handle against these keys, not the built-in ones.
class ArchiveAuthenticationTest : public ::testing::Test {
 protected:
  // The PEM files must exist before the public halves can be read from them, hence the order. The
  // bit counts must agree with those the keys were made with: 512 for the strong key, 2048 for the
  // weak one.
  void SetUp() override {
    strongKey_ = Testing::GenerateTestKey(folder_, "strong", 512);
    weakKey_ = Testing::GenerateTestKey(folder_, "weak", 2048);
    strongBlob_ = MakePublicKeyBlob(PublicKeyOf(strongKey_, 512));
    weakBytes_ = MakeWeakKeyBytes(PublicKeyOf(weakKey_, 2048));
  }
  void TearDown() override { EXPECT_EQ(TFileGetNextArchive(nullptr), nullptr) << "a test left an archive open"; }

  HTARCHIVE Open(const std::string& path) {
    HTARCHIVE handle = nullptr;
    EXPECT_TRUE(TFileOpenArchive(path.c_str(), 0, 0, &handle));
    return handle;
  }
  // Besides returning the outcome, it holds the check to a rule: the bool is true exactly when the
  // outcome is TFILE_AUTH_AUTHENTIC. The outcome is preset so that the comparison never reads an
  // unset value.
  std::int32_t Strong(HTARCHIVE handle, bool* passed = nullptr) {
    std::int32_t outcome = -1;
    bool result = AuthenticateArchiveWithStrongKey(handle, strongBlob_.data(), strongBlob_.size(), &outcome);
    EXPECT_EQ(result, outcome == TFILE_AUTH_AUTHENTIC);
    if (passed != nullptr) *passed = result;
    return outcome;
  }
  // Holds the weak check to the same rule as Strong. `text` goes into the check together with the
  // archive's bytes, and null means there is none; SignWithReferenceTools signs without one. The
  // exponent is passed as 4 bytes.
  std::int32_t Weak(HTARCHIVE handle, const char* text = nullptr) {
    std::int32_t outcome = -1;
    bool result = TFileAuthenticateArchiveEx(handle, &outcome, weakBytes_.modulus.data(),
                                             static_cast<std::uint32_t>(weakBytes_.modulus.size()),
                                             weakBytes_.exponent.data(), 4, text);
    EXPECT_EQ(result, outcome == TFILE_AUTH_AUTHENTIC);
    return outcome;
  }

  TemporaryFolder folder_;
  Testing::TestKey strongKey_;
  Testing::TestKey weakKey_;
  std::vector<std::uint8_t> strongBlob_;
  WeakKeyBytes weakBytes_;
};

TEST_F(ArchiveAuthenticationTest, ReferenceSignaturesCheckOut) {
  // With 700 bytes in front, the archive does not start at offset 0, so a check that mixed up
  // offsets in the host file with offsets in the archive would fail on the second pass.
  for (std::size_t prefix : {0, 700}) {  // an archive file of its own, and one appended to a program
    SCOPED_TRACE(prefix);
    std::string path = Testing::WriteSignableArchive(folder_, "signed.vda", prefix);
    SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
    HTARCHIVE archive = Open(path);
    EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC);
    EXPECT_EQ(Weak(archive), TFILE_AUTH_AUTHENTIC);
    // The outcome pointer is optional: with null the caller learns only pass or fail.
    EXPECT_TRUE(AuthenticateArchiveWithStrongKey(archive, strongBlob_.data(), strongBlob_.size(), nullptr));
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

// Changes one bit at a time and looks at both checks. The weak signature covers the whole archive
// and reports TFILE_AUTH_NOT_SIGNED for every mismatch here. The strong check tells a bad
// signature from an unknown version, and it is not affected by the reserved word or by the block
// behind the archive's end.
TEST_F(ArchiveAuthenticationTest, TamperingAfterSigningIsCaught) {
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda", 700);
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
  const std::vector<std::uint8_t> original = ReadFileBytes(path);
  const Layout layout = ReadLayout(path);
  // `offset` counts from the start of the host file. Inside the signature file the version is at 0
  // and the reserved word at 4, while 30 falls among the signature's bytes; extent.end + 100 falls
  // inside the weak block.
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::int32_t strong;
    std::int32_t weak;
  } cases[] = {
      {"a byte of a file", layout.payloadOffset + 12345, TFILE_AUTH_BAD_SIGNATURE, TFILE_AUTH_NOT_SIGNED},
      {"a byte of the strong signature", layout.signatureFile.offset + 30, TFILE_AUTH_BAD_SIGNATURE,
       TFILE_AUTH_NOT_SIGNED},
      {"the reserved word", layout.signatureFile.offset + 4, TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_SIGNED},
      {"the version", layout.signatureFile.offset, TFILE_AUTH_UNKNOWN_VERSION, TFILE_AUTH_NOT_SIGNED},
      {"a byte of the weak signature", layout.extent.end + 100, TFILE_AUTH_AUTHENTIC, TFILE_AUTH_NOT_SIGNED},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from the signed bytes again, so changes do not add up from one case to the
    // next.
    std::vector<std::uint8_t> bytes = original;
    // An exclusive or with 1 changes the byte whatever its value was, which writing a fixed value
    // could not promise.
    bytes[test.offset] ^= 0x01;
    WriteFileBytes(path, bytes);
    HTARCHIVE archive = Open(path);
    // The last error is cleared before each check, so a code found afterwards was set by that
    // check and not left over from an earlier one.
    TFileSetLastError(0);
    EXPECT_EQ(Strong(archive), test.strong);
    // The error code and text are compared only where the strong check is to fail. Two of the
    // cases leave it passing.
    if (test.strong != TFILE_AUTH_AUTHENTIC) {
      EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
      EXPECT_EQ(NewestErrorText(), "TFileAuthenticateArchiveCrypto - TFILE_ERROR_NOT_AUTHENTICATED");
    }
    TFileSetLastError(0);
    EXPECT_EQ(Weak(archive), test.weak);
    // This needs no condition, unlike the strong half above: the weak check fails in all five
    // cases.
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
    EXPECT_EQ(NewestErrorText(), "TFileAuthenticateArchiveEx - TFILE_ERROR_NOT_AUTHENTICATED");
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

// A signature that fails is told apart: made with the key and the bytes changed since, or made with
// another key. Signed by openssl and python3 with the test keys, then changed one byte at a time.
TEST_F(ArchiveAuthenticationTest, ASignatureOfTheKeyIsToldApartFromOneOfAnotherKey) {
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda", 700);
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
  const std::vector<std::uint8_t> original = ReadFileBytes(path);
  // This one layout serves all the cases below. The other archives are written with the same
  // prefix of 700, and the one signed with other keys differs from the first only in its
  // signatures.
  const Layout layout = ReadLayout(path);
  const std::string otherPath = Testing::WriteSignableArchive(folder_, "other.vda", 700);
  SignWithReferenceTools(folder_, otherPath, Testing::GenerateTestKey(folder_, "other-strong", 512),
                         Testing::GenerateTestKey(folder_, "other-weak", 2048));
  const std::vector<std::uint8_t> unsignedBytes =
      ReadFileBytes(Testing::WriteSignableArchive(folder_, "plain.vda", 700, BlockFlagExists, false));
  const WeakPublicKey weak{weakBytes_.modulus.data(), weakBytes_.modulus.size(), weakBytes_.exponent.data(), 4};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Signed, unlike the offsets in Layout, so that -1 can stand for no change.
    std::int64_t changedOffset;  // -1: as it is
    bool strongOfKey;
    bool weakOfKey;
  } cases[] = {
      {"as signed", original, -1, true, true},
      {"a byte of a file changed", original, static_cast<std::int64_t>(layout.payloadOffset + 12345), true, true},
      {"a byte of the strong signature changed", original, static_cast<std::int64_t>(layout.signatureFile.offset + 30),
       false, true},
      {"a byte of the weak signature changed", original, static_cast<std::int64_t>(layout.extent.end + 100), true,
       false},
      {"signed with other keys", ReadFileBytes(otherPath), -1, false, false},
      {"never signed", unsignedBytes, -1, false, false},
  };
  // A changed file byte alters the digest but leaves both signatures whole, so they are still
  // recognised as the key's. A changed byte of the strong signature spoils only that one, because
  // to the weak signature it is just another byte of content. The strong signature does not cover
  // the weak block, so the last change leaves it as it was.
  for (Case& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.changedOffset >= 0) test.bytes[static_cast<std::size_t>(test.changedOffset)] ^= 0x01;
    // These two functions read from a source of bytes and take the layout as an argument, so no
    // archive is opened here and the file on disk stays unchanged.
    Testing::MemorySource source(test.bytes);
    EXPECT_EQ(
        IsStrongSignatureOfKey(source, layout.extent, layout.signatureFile, strongBlob_.data(), strongBlob_.size()),
        test.strongOfKey);
    EXPECT_EQ(IsWeakSignatureOfKey(source, layout.extent, weak), test.weakOfKey);
  }
}

// An archive without signatures is a failure with an error code, not a check that could not run:
// the outcome is TFILE_AUTH_NOT_SIGNED for both kinds.
TEST_F(ArchiveAuthenticationTest, UnsignedArchiveFailsBothChecks) {
  const std::string path = Testing::WriteSignableArchive(folder_, "plain.vda", 0, BlockFlagExists, false);
  HTARCHIVE archive = Open(path);
  EXPECT_EQ(Strong(archive), TFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_EQ(Weak(archive), TFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// The strong check accepts a signature file only when it is stored as is. With the compressed flag
// set it answers TFILE_AUTH_NOT_CHECKED although openssl signed the right bytes, and it still sets
// the error code. The weak check does not look into the signature file, so it passes.
TEST_F(ArchiveAuthenticationTest, CompressedSignatureFileFailsEvenWithAGoodSignature) {
  const std::string path =
      Testing::WriteSignableArchive(folder_, "compressed.vda", 0, BlockFlagExists | BlockFlagCompressed);
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
  HTARCHIVE archive = Open(path);
  TFileSetLastError(0);
  EXPECT_EQ(Strong(archive), TFILE_AUTH_NOT_CHECKED);
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
  EXPECT_EQ(Weak(archive), TFILE_AUTH_AUTHENTIC) << "the weak check still decides for its callers";
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST_F(ArchiveAuthenticationTest, MissingOrUnusableProviderFailsClosed) {
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda");
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
  HTARCHIVE archive = Open(path);
  UnusableProvider unusable;
  // The two ways a strong check can lack its cryptography: no provider at all, and one that gives
  // no verifier. In both, TFILE_AUTH_NOT_CHECKED must come with a false result and an error.
  for (StrongSignatureProvider* provider :
       {static_cast<StrongSignatureProvider*>(nullptr), static_cast<StrongSignatureProvider*>(&unusable)}) {
    // Lives for one pass of the loop, so the usual provider is back before the next pass and for
    // the check after the loop.
    ScopedProvider scoped(provider);
    TFileSetLastError(0);
    // Starts as true, so the false expected below has to come from the check.
    bool passed = true;
    EXPECT_EQ(Strong(archive, &passed), TFILE_AUTH_NOT_CHECKED);
    EXPECT_FALSE(passed);
    EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_NOT_AUTHENTICATED);
  }
  EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC) << "the provider is back";
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// Covers handles for which a check has nothing to read: null, a view, a folder, an archive with
// pending changes, and a closed handle. The first four kinds must fail without being reported as
// tampering; only the closed handle has an error code, and that one names the handle.
TEST_F(ArchiveAuthenticationTest, ChecksThatCannotRunFailWithoutAnError) {
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda");
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);

  std::int32_t outcome = -1;
  EXPECT_FALSE(TFileAuthenticateArchiveCrypto(nullptr, &outcome));
  EXPECT_EQ(outcome, TFILE_AUTH_NOT_CHECKED);
  EXPECT_FALSE(TFileAuthenticateArchiveEx(nullptr, &outcome, nullptr, 0, nullptr, 0, nullptr));

  HTARCHIVE archive = Open(path);
  HTARCHIVE view = nullptr;
  // ASSERT rather than EXPECT, because the loop below would go on to use handles that were never
  // opened.
  ASSERT_TRUE(TFileOpenArchiveView(archive, "Data", 0, &view));
  HTARCHIVE folderArchive = nullptr;
  ASSERT_TRUE(TFileOpenArchive(folder_.Path().c_str(), 0, 0, &folderArchive));
  for (HTARCHIVE unsignable : {view, folderArchive}) {
    TFileSetLastError(0);
    EXPECT_EQ(Strong(unsignable), TFILE_AUTH_NOT_CHECKED);
    EXPECT_EQ(Weak(unsignable), TFILE_AUTH_NOT_CHECKED);
    // The difference from a failed signature: there the last error is
    // TFILE_ERROR_NOT_AUTHENTICATED, here it keeps the 0 it was set to.
    EXPECT_EQ(TFileGetLastError(), 0);
  }
  // The view is closed while the archive it was opened from is still open; that archive is needed
  // for the next step.
  EXPECT_TRUE(TFileCloseArchive(folderArchive));
  EXPECT_TRUE(TFileCloseArchive(view));

  // Pending changes: the archive on disk is about to be rewritten, so neither check vouches for it.
  TFileArchive* pending = GetArchivePtr(archive, false);
  // Having a deferred write is what marks the archive as changed. The function itself does
  // nothing, as the checks are only to notice that it is set.
  pending->deferredWrite = [](TFileArchive*) { return true; };
  TFileSetLastError(0);
  // The two checks word the same state differently: not signed for the strong one, not checked for
  // the weak one. Neither sets an error code.
  EXPECT_EQ(Strong(archive), TFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(Weak(archive), TFILE_AUTH_NOT_CHECKED);
  EXPECT_EQ(TFileGetLastError(), 0);
  // Closed without writing, since the pending write set above is not a real one.
  EXPECT_TRUE(TFileCloseArchiveNoWrite(archive));

  TFileSetLastError(0);
  // The value of `archive` is unchanged but no longer names an open archive, and both functions
  // must find that out and report TFILE_ERROR_INVALID_HANDLE.
  EXPECT_FALSE(TFileAuthenticateArchiveCrypto(archive, &outcome)) << "a closed handle";
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
  EXPECT_FALSE(TFileAuthenticateArchiveEx(archive, &outcome, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(TFileGetLastError(), TFILE_ERROR_INVALID_HANDLE);
}

// The observer of a check is told every block the check reads, on the thread that set it: together at
// least the whole archive file; and a check it stops fails as one of an unreadable file does, without
// reading on. Once cleared it is told nothing.
TEST_F(ArchiveAuthenticationTest, TheObserverSeesTheCheckReadAndCanStopIt) {
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda");
  SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
  HTARCHIVE archive = Open(path);
  // What the observer records. It is reached through the context pointer, and `refuse` decides
  // whether the observer lets the check go on.
  struct Seen {
    std::uint64_t bytes = 0;
    int blocks = 0;
    bool refuse = false;
  };
  // Captures nothing, so all its state has to travel through `context`. Returning false tells the
  // check to stop.
  const TFileCheckObserver observe = [](void* context, std::uint32_t bytesRead) {
    auto& seen = *static_cast<Seen*>(context);
    seen.bytes += bytesRead;
    ++seen.blocks;
    return !seen.refuse;
  };
  Seen whole;
  TFileSetCheckObserver(observe, &whole);
  EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC);
  // The allowance of 1024 bytes makes room for the weak block, which the strong check need not
  // read. For a file of 80000 bytes at least 78976 must have been reported.
  EXPECT_GE(whole.bytes, std::filesystem::file_size(path) - 1024) << "the bytes behind the archive's end aside";
  Seen stopped;
  stopped.refuse = true;
  TFileSetCheckObserver(observe, &stopped);
  // The observer refuses the very first block, so exactly one call may follow, and a check that
  // was cut short must not pass.
  EXPECT_NE(Strong(archive), TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(stopped.blocks, 1) << "the check read on";
  // Set back to 0 so that the next count belongs to the weak check alone.
  stopped.blocks = 0;
  EXPECT_NE(Weak(archive), TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(stopped.blocks, 1) << "the check read on";
  // The observer holds a pointer to a local variable, so it has to be cleared before the test
  // returns. The weak check after this passes again, and the count stays at 1.
  TFileSetCheckObserver(nullptr, nullptr);
  EXPECT_EQ(Weak(archive), TFILE_AUTH_AUTHENTIC);
  EXPECT_EQ(stopped.blocks, 1) << "a cleared observer is told";
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST_F(ArchiveAuthenticationTest, BuiltInKeysAreTheBuildsDevelopmentKeys) {
  const std::string weakKey = KESTRUNE_TEST_WEAK_SIGNING_KEY;
  const std::string strongKey = KESTRUNE_TEST_STRONG_SIGNING_KEY;
  // Signing needs the private halves of the built-in keys. A build without them cannot make a
  // signature that its own built-in keys accept, so the test is skipped.
  if (weakKey.empty() || strongKey.empty()) GTEST_SKIP() << "this build embeds public keys given to it";
  const std::string path = Testing::WriteSignableArchive(folder_, "signed.vda");
  std::string error;
  // Signs with the product's own code instead of the reference tools, with both keys and an empty
  // text.
  ASSERT_TRUE(Kestrune::Vardo::SignArchive(path, {weakKey, strongKey, ""}, &error)) << error;

  HTARCHIVE archive = Open(path);
  std::int32_t outcome = -1;
  EXPECT_TRUE(TFileAuthenticateArchiveCrypto(archive, &outcome));
  EXPECT_EQ(outcome, TFILE_AUTH_AUTHENTIC);
  // Null for both modulus and exponent selects the built-in weak key.
  EXPECT_TRUE(TFileAuthenticateArchiveEx(archive, &outcome, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(outcome, TFILE_AUTH_AUTHENTIC);
  // A modulus without an exponent is a key of its own (exponent 0), not the built-in one.
  const WeakKeyBytes& builtIn = BuiltInWeakKey();
  // The modulus is the right one, 256 bytes for 2048 bits, yet the check must fail. If a missing
  // exponent were filled in from the built-in key, this call would pass.
  EXPECT_FALSE(TFileAuthenticateArchiveEx(archive, &outcome, builtIn.modulus.data(), 256, nullptr, 0, nullptr));
  EXPECT_EQ(outcome, TFILE_AUTH_NOT_SIGNED);
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo

// --- Digests of the files stored as is, taken by the strong check's read ------------------------------

namespace System_Vardo {
namespace {

// Writes two digits for each byte, the high half first: 0xa5 gives 10 and 5, hence "a5". The
// digits are lower case like those of hashlib's hexdigest, so the strings can be compared
// directly.
std::string HexOf(const std::uint8_t* bytes, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += {digits[bytes[i] >> 4], digits[bytes[i] & 15]};
  return text;
}

// The MD5 python3's hashlib gives of `bytes`, in hexadecimal.
std::string HashlibMD5(const TemporaryFolder& folder, const std::vector<std::uint8_t>& bytes) {
  const std::string path = folder.Join("hashed.bin");
  WriteFileBytes(path, bytes);
  int exitCode = -1;
  std::string hex = RunCommand(
      "python3 -c \"import hashlib,sys; print(hashlib.md5(open(sys.argv[1],'rb').read()).hexdigest())\" '" + path + "'",
      &exitCode);
  EXPECT_EQ(exitCode, 0);
  // An MD5 has 16 bytes and so 32 digits; the cut drops the line end that print adds.
  return hex.substr(0, 32);
}

// The check's digest of the file, in hexadecimal; empty when it has none.
std::string CheckReadMD5(HTARCHIVE archive, const char* name) {
  HTFILE* file = nullptr;
  EXPECT_NE(TFileOpenFile(archive, name, 0, &file), 0) << name;
  std::uint8_t md5[MD5Size];
  // Whether there is a digest depends on the strong check run earlier on the same archive handle.
  const bool found = TFileGetCheckReadMD5(file, md5);
  EXPECT_TRUE(TFileCloseFile(file));
  return found ? HexOf(md5, MD5Size) : "";
}

// Checks `bytes` as the file's contents; the newest error text when they fail.
std::string ChecksumFailure(HTARCHIVE archive, const char* name, const std::vector<std::uint8_t>& bytes) {
  HTFILE* file = nullptr;
  EXPECT_NE(TFileOpenFile(archive, name, 0, &file), 0) << name;
  std::uint8_t checkRead[MD5Size];
  // A digest from the check is handed on where there is one. Otherwise null is passed and the
  // bytes themselves have to be hashed.
  const bool hashedByCheck = TFileGetCheckReadMD5(file, checkRead);
  const bool matches =
      TFileCheckFileChecksums(file, bytes.data(), bytes.size(), nullptr, hashedByCheck ? checkRead : nullptr);
  EXPECT_TRUE(TFileCloseFile(file));
  return matches ? "" : NewestErrorText();
}

// Builds on the keys and checks of the base fixture, but writes archives whose "(attributes)" file
// records checksums, which the strong check's digests depend on.
class CheckReadDigestsTest : public ArchiveAuthenticationTest {
 protected:
  struct Stored {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t flags;
    bool recorded;  // "(attributes)" holds its MD5 and CRC-32 (of `recorded` bytes)
  };

  // A signed archive of the files (and "Data\payload.bin", which the layout needs), each recorded with
  // the MD5 and CRC-32 of `recordedBytes` (its own bytes when empty).
  std::string WriteSigned(const std::vector<Stored>& stored, const std::vector<std::uint8_t>& recordedBytes = {}) {
    // The payload gets no checksums, so it doubles as a file for which the check keeps no digest.
    std::vector<Testing::TestFile> files = {Testing::MakeFile("Data\\payload.bin", std::string(70000, 'p'))};
    for (const Stored& entry : stored) {
      Testing::TestFile file;
      file.name = entry.name;
      file.data = entry.bytes;
      file.flags = entry.flags;
      if (entry.recorded) {
        // `recordedBytes` replaces the contents of every recorded entry, so it makes sense for an
        // archive with one such file. It lets a test record checksums that do not fit the stored
        // bytes.
        const std::vector<std::uint8_t>& recorded = recordedBytes.empty() ? entry.bytes : recordedBytes;
        Kestrune::Hash::MD5Digest(recorded.size(), recorded.data(), file.md5);
        file.crc32 = System_TComp::Crc32(0, recorded.data(), recorded.size());
      }
      files.push_back(file);
    }
    Testing::TestFile signature;
    signature.name = SignatureName;
    // The zeros reserve the room for the signature and also give the header its version 0 and zero
    // reserved word.
    signature.data.assign(SignatureFileSize, 0);
    files.push_back(signature);
    Testing::TestArchiveOptions options;
    options.attributes = true;
    const std::string path = folder_.Join("digests.vda");
    WriteFileBytes(path, Testing::BuildTestArchive(files, options));
    // Signing comes last, so the checksums in "(attributes)" are covered by both signatures.
    SignWithReferenceTools(folder_, path, strongKey_, weakKey_);
    return path;
  }
};

TEST_F(CheckReadDigestsTest, ThePassedCheckGivesTheDigestsOfTheFilesStoredAsIs) {
  // One file inside a block of the check's read, one across several (read beside the hash), one not
  // recorded, one compressed (hashed as it is decoded, as before).
  const std::vector<Stored> stored = {
      {"small.bin", RandomBytes(3000, 1), BlockFlagExists, true},
      {"Data\\large.bin", RandomBytes(6u << 20, 2), BlockFlagExists, true},
      {"unrecorded.bin", RandomBytes(5000, 3), BlockFlagExists, false},
      {"packed.bin", RandomBytes(4000, 4), BlockFlagExists | BlockFlagCompressed | BlockFlagSingleUnit, true},
  };
  const std::string path = WriteSigned(stored);
  HTARCHIVE archive = Open(path);
  // Opening the archive alone gives no digests, so those found later come from the strong check.
  for (const Stored& file : stored) EXPECT_EQ(CheckReadMD5(archive, file.name), "") << "none before the check";
  EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC);
  // The expected value comes from python3, independent of the MD5 code that the archive writer and
  // the check use.
  EXPECT_EQ(CheckReadMD5(archive, "small.bin"), HashlibMD5(folder_, stored[0].bytes));
  EXPECT_EQ(CheckReadMD5(archive, "Data\\large.bin"), HashlibMD5(folder_, stored[1].bytes));
  EXPECT_EQ(CheckReadMD5(archive, "Data\\payload.bin"), "") << "not recorded";
  EXPECT_EQ(CheckReadMD5(archive, "unrecorded.bin"), "");
  EXPECT_EQ(CheckReadMD5(archive, "packed.bin"), "");
  EXPECT_EQ(ChecksumFailure(archive, "Data\\large.bin", stored[1].bytes), "");
  // The bytes of a compressed entry are still hashed: wrong ones fail.
  std::vector<std::uint8_t> damaged = stored[3].bytes;
  // The packed file has no digest from the check, so ChecksumFailure passes null and the changed
  // byte must be found by hashing the bytes given.
  damaged[100] ^= 1;
  EXPECT_EQ(ChecksumFailure(archive, "packed.bin", damaged),
            "TFileCheckFileChecksums - packed.bin - CRC-32 or MD5 does not match");
  EXPECT_TRUE(TFileCloseArchive(archive));
}

TEST_F(CheckReadDigestsTest, AFailedCheckKeepsNoDigest) {
  const std::vector<Stored> stored = {{"Data\\large.bin", RandomBytes(6u << 20, 2), BlockFlagExists, true}};
  const std::string path = WriteSigned(stored);
  const Layout layout = ReadLayout(path);
  std::vector<std::uint8_t> bytes = ReadFileBytes(path);
  // Only the signature is damaged. The contents of large.bin are intact and their digest would be
  // right, but digests are given only after a check that passed.
  bytes[layout.signatureFile.offset + 30] ^= 1;
  WriteFileBytes(path, bytes);
  HTARCHIVE archive = Open(path);
  EXPECT_EQ(Strong(archive), TFILE_AUTH_BAD_SIGNATURE);
  EXPECT_EQ(CheckReadMD5(archive, "Data\\large.bin"), "");
  EXPECT_TRUE(TFileCloseArchive(archive));
}

// The digests stand for the bytes the check read: once the archive's file was written again they are
// not given, and the files are hashed as they are read; also when the writer set the file's time of its
// last write back to what it was.
TEST_F(CheckReadDigestsTest, AnArchiveFileWrittenSinceTheCheckGivesNoDigest) {
  struct Case {
    const char* name;
    bool timeSetBack;
  };
  for (const Case& c : {Case{"time moved on", false}, Case{"time set back", true}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Stored> stored = {{"small.bin", RandomBytes(3000, 1), BlockFlagExists, true}};
    const std::string path = WriteSigned(stored);
    // Opened as installs open their archives: others may write the file (an archive opened without
    // that holds its file locked against writers).
    HTARCHIVE archive = nullptr;
    ASSERT_TRUE(TFileOpenArchive(path.c_str(), 0, TFILE_OPEN_SHARE_WRITE, &archive));
    EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC);
    // Shows that there was a digest to lose; without this the empty result further down would
    // prove nothing.
    EXPECT_NE(CheckReadMD5(archive, "small.bin"), "");
    const auto written = std::filesystem::last_write_time(path);
    // The same bytes written again: only the file's times tell the write.
    WriteFileBytes(path, ReadFileBytes(path));
    // With the time put back, comparing the last write time alone would miss the write. In the
    // other case it is moved on by a full hour, so the result does not hang on how finely the file
    // system keeps time.
    if (c.timeSetBack)
      std::filesystem::last_write_time(path, written);
    else
      std::filesystem::last_write_time(path, written + std::chrono::hours(1));
    EXPECT_EQ(CheckReadMD5(archive, "small.bin"), "");
    EXPECT_TRUE(TFileCloseArchive(archive));
  }
}

// A file whose recorded checksums do not fit its bytes fails as it did when its bytes were hashed on
// their own, whether the check read them or not.
TEST_F(CheckReadDigestsTest, AFileThatDoesNotFitItsChecksumsFailsAsBefore) {
  const std::vector<std::uint8_t> bytes = RandomBytes(6u << 20, 5);
  std::vector<std::uint8_t> recorded = bytes;
  // The archive stores `bytes`, while "(attributes)" gets the checksums of this copy, which
  // differs in one bit.
  recorded[12345] ^= 1;
  const std::string path = WriteSigned({{"Data\\large.bin", bytes, BlockFlagExists, true}}, recorded);
  const char* expected = "TFileCheckFileChecksums - Data\\large.bin - CRC-32 or MD5 does not match";
  HTARCHIVE archive = Open(path);
  EXPECT_EQ(ChecksumFailure(archive, "Data\\large.bin", bytes), expected) << "hashed on their own";
  // Passes because the archive was signed with the wrong checksums already in it. A valid
  // signature says nothing about whether a file fits its recorded checksums.
  EXPECT_EQ(Strong(archive), TFILE_AUTH_AUTHENTIC);
  // The check gives the digest of what it read even though it differs from the recorded one;
  // comparing the two is left to TFileCheckFileChecksums.
  EXPECT_NE(CheckReadMD5(archive, "Data\\large.bin"), "");
  EXPECT_EQ(ChecksumFailure(archive, "Data\\large.bin", bytes), expected) << "the check's digest";
  EXPECT_EQ(ChecksumFailure(archive, "Data\\large.bin", recorded), expected)
      << "bytes that fit the recorded CRC-32 do not fit the digest the check took";
  EXPECT_TRUE(TFileCloseArchive(archive));
}

}  // namespace
}  // namespace System_Vardo
