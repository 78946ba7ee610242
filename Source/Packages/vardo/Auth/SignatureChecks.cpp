#include "Source/Packages/vardo/Auth/internal/SignatureChecks.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Source/Packages/vardo/ArchiveFormat.h"
#include "Source/Packages/vardo/Auth/internal/StrongSignatureProvider.h"
#include "Source/System/BigNumber/BigNumber.h"
#include "Source/System/Thread/Thread.h"

namespace System_Vardo {
namespace {

// A hash fed on the reading thread streams the archive through one buffer of this size.
constexpr std::uint32_t ReadBufferSize = 1 << 20;
// A hash fed on a thread beside the reader gets the archive in pieces of this size, a few in flight, so
// that the thread beside the reader waits neither for the reads nor for the reader's own hash.
constexpr std::uint32_t SharedPieceSize = 1 << 20;
constexpr std::size_t SharedPiecesInFlight = 4;
// Below this many bytes a thread beside the reader costs more than it saves.
constexpr std::uint64_t LeastBytesFedBeside = 4 * SharedPieceSize;

// Reads exactly `count` bytes; a short read (end of file) counts as a failure.
bool ReadExactly(ArchiveByteSource& source, std::uint64_t offset, void* buffer, std::uint32_t count) {
  std::uint32_t delivered = 0;
  return source.ReadAt(offset, buffer, count, &delivered) && delivered == count;
}

constexpr std::uint8_t Zeros[4096] = {};

bool FeedZeros(std::uint64_t count, SignedByteSink& sink) {
  while (count != 0) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(count, sizeof Zeros));
    if (!sink.Append(Zeros, part)) return false;
    count -= part;
  }
  return true;
}

// A sink that takes the host-file bytes with those in [zeroBegin, zeroEnd) (absolute offsets) as zeros.
struct MaskedSink {
  SignedByteSink* sink;
  std::uint64_t zeroBegin;
  std::uint64_t zeroEnd;
};

// Appends `length` bytes read at `offset`, their part inside the sink's mask as zeros.
bool AppendMasked(const MaskedSink& target, std::uint64_t offset, const std::uint8_t* bytes, std::uint32_t length) {
  const std::uint64_t end = offset + length;
  const std::uint64_t zeroBegin = std::clamp(target.zeroBegin, offset, end);
  const std::uint64_t zeroEnd = std::clamp(target.zeroEnd, zeroBegin, end);
  SignedByteSink& sink = *target.sink;
  return (zeroBegin == offset || sink.Append(bytes, zeroBegin - offset)) && FeedZeros(zeroEnd - zeroBegin, sink) &&
         (zeroEnd == end || sink.Append(bytes + (zeroEnd - offset), end - zeroEnd));
}

// Feeds the host-file bytes [begin, end) to the sink, one buffer at a time. False when a read failed, the
// file ended early or the sink refused.
bool FeedRange(ArchiveByteSource& source, std::uint64_t begin, std::uint64_t end, const MaskedSink& sink) {
  std::vector<std::uint8_t> buffer(ReadBufferSize);
  for (std::uint64_t offset = begin; offset < end;) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - offset, buffer.size()));
    if (!ReadExactly(source, offset, buffer.data(), part) || !AppendMasked(sink, offset, buffer.data(), part))
      return false;
    offset += part;
  }
  return true;
}

// The pieces the reader fills and that one thread for each sink feeds to it, in order. The reader takes a
// free piece, fills it and publishes it; each thread hands it back once fed, and the piece is free again
// once every thread has.
class PiecesBeside {
 public:
  explicit PiecesBeside(std::initializer_list<MaskedSink> sinks) : feeders_(sinks.size()) {
    std::size_t index = 0;
    for (const MaskedSink& sink : sinks) {
      feeders_[index].pieces = this;
      feeders_[index++].sink = sink;
    }
    for (Piece& piece : pieces_) piece.bytes.resize(SharedPieceSize);
  }
  PiecesBeside(const PiecesBeside&) = delete;
  PiecesBeside& operator=(const PiecesBeside&) = delete;
  ~PiecesBeside() { Finish(); }

  // False when a thread could not be started; those that were are ended again.
  bool Start() {
    for (Feeder& feeder : feeders_) {
      if (!Kestrune::Thread::CreateThread(&PiecesBeside::Run, &feeder, &feeder.thread, "signature hash")) {
        Finish();
        return false;
      }
    }
    return true;
  }
  // The next piece to fill, once every thread is done with what it held.
  std::uint8_t* NextFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    handedBack_.wait(lock, [this] { return published_ - LeastFedLocked() < SharedPiecesInFlight; });
    return pieces_[published_ % SharedPiecesInFlight].bytes.data();
  }
  // Hands the piece NextFree gave, filled with `length` bytes read at `offset`, to the threads.
  void Publish(std::uint64_t offset, std::uint32_t length) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Piece& piece = pieces_[published_ % SharedPiecesInFlight];
      piece.offset = offset;
      piece.length = length;
      ++published_;
    }
    filled_.notify_all();
  }
  // Waits until the threads have fed every published piece; true when every sink took them all.
  bool Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    filled_.notify_all();
    bool taken = true;
    for (Feeder& feeder : feeders_) {
      if (feeder.thread == nullptr) {
        taken = false;
        continue;
      }
      Kestrune::Thread::WaitForThread(feeder.thread);
      Kestrune::Thread::ReleaseThread(feeder.thread);
      feeder.thread = nullptr;
      taken = taken && feeder.taken;
    }
    return taken;
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  struct Feeder {
    PiecesBeside* pieces = nullptr;
    MaskedSink sink{};
    std::size_t fed = 0;  // under mutex_
    bool taken = true;    // the thread's own until it has ended
    Kestrune::Thread::ThreadRecord* thread = nullptr;
  };

  static std::int32_t Run(void* feeder) {
    auto& self = *static_cast<Feeder*>(feeder);
    self.pieces->FeedAll(self);
    return 0;
  }
  std::size_t LeastFedLocked() const {
    std::size_t least = published_;
    for (const Feeder& feeder : feeders_) least = std::min(least, feeder.fed);
    return least;
  }
  void FeedAll(Feeder& feeder) {
    for (;;) {
      const Piece* piece = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [&] { return feeder.fed < published_ || ended_; });
        if (feeder.fed == published_) return;
        piece = &pieces_[feeder.fed % SharedPiecesInFlight];
      }
      // A sink that refused takes nothing more; the pieces still go back to the reader.
      feeder.taken = feeder.taken && AppendMasked(feeder.sink, piece->offset, piece->bytes.data(), piece->length);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++feeder.fed;
      }
      handedBack_.notify_one();
    }
  }

  std::vector<Feeder> feeders_;
  Piece pieces_[SharedPiecesInFlight];
  std::mutex mutex_;
  std::condition_variable filled_;
  std::condition_variable handedBack_;
  std::size_t published_ = 0;  // under mutex_
  bool ended_ = false;         // under mutex_
};

// Whether each of two sinks took every byte of a shared read.
struct SharedFeed {
  bool own;
  bool beside;
};

// Reads the host-file bytes [begin, end) once and feeds them to `own` on the calling thread and to
// `beside` on a thread of its own, so that two hashes take the time of the slower one. Where no thread
// can be started, each sink is fed by a read of its own.
SharedFeed FeedRangeTwice(ArchiveByteSource& source, std::uint64_t begin, std::uint64_t end, const MaskedSink& own,
                          const MaskedSink& beside) {
  PiecesBeside pieces{beside};
  if (!pieces.Start()) {
    const bool ownFed = FeedRange(source, begin, end, own);
    return {ownFed, FeedRange(source, begin, end, beside)};
  }
  bool read = true;
  bool ownTaken = true;
  for (std::uint64_t offset = begin; offset < end && read;) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - offset, SharedPieceSize));
    std::uint8_t* bytes = pieces.NextFree();
    read = ReadExactly(source, offset, bytes, part);
    if (!read) break;
    pieces.Publish(offset, part);
    ownTaken = ownTaken && AppendMasked(own, offset, bytes, part);
    offset += part;
  }
  const bool besideTaken = pieces.Finish();
  return {read && ownTaken, read && besideTaken};
}

// Reads the host-file bytes [begin, end) on the calling thread and feeds them to `sink` on a thread of
// its own, so that one hash takes the time of the hash alone: the reads (the system's copies out of its
// cache, or the disk) overlap it; `alongside` (when not null) gets the same bytes, unmasked, on one more
// thread. A short range, or one where no thread can be started, is fed as FeedRange feeds it (read once
// more for `alongside`).
bool FeedRangeBeside(ArchiveByteSource& source, std::uint64_t begin, std::uint64_t end, const MaskedSink& sink,
                     SignedByteSink* alongside) {
  const MaskedSink unmasked{alongside, 0, 0};
  const auto feedAlone = [&] {
    return FeedRange(source, begin, end, sink) && (alongside == nullptr || FeedRange(source, begin, end, unmasked));
  };
  if (end <= begin || end - begin < LeastBytesFedBeside) return feedAlone();
  std::optional<PiecesBeside> pieces;
  if (alongside == nullptr) {
    pieces.emplace(std::initializer_list<MaskedSink>{sink});
  } else {
    pieces.emplace(std::initializer_list<MaskedSink>{sink, unmasked});
  }
  if (!pieces->Start()) return feedAlone();
  bool read = true;
  for (std::uint64_t offset = begin; offset < end;) {
    const auto part = static_cast<std::uint32_t>(std::min<std::uint64_t>(end - offset, SharedPieceSize));
    std::uint8_t* bytes = pieces->NextFree();
    read = ReadExactly(source, offset, bytes, part);
    if (!read) break;
    pieces->Publish(offset, part);
    offset += part;
  }
  const bool taken = pieces->Finish();
  return read && taken;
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

// The weak key's bounds: room for the padding, and what a caller's key can make the check allocate.
bool IsUsableWeakKey(const WeakPublicKey& key) {
  return key.modulus != nullptr && key.modulusLength >= WeakSignatureMinimumModulusSize &&
         key.modulusLength <= WeakSignatureMaximumModulusSize;
}

// The SHA-1 of the archive and the text, once the archive's bytes went into `sink`.
void FinishWeakDigest(SHA1Sink& sink, const char* extraText, std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]) {
  if (extraText != nullptr) sink.Append(extraText, std::strlen(extraText));
  sink.Finish(digest);
}

// The weak check once the digest is known: the block behind the archive end raised under the key.
TFileAuthenticationOutcome CompareWeakSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                                const WeakPublicKey& key,
                                                const std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]) {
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

// The strong check up to the archive's bytes: its "(signature)" file read into *contents and a verifier
// made. Null, with *outcome set, when the check ends before the archive is read.
std::unique_ptr<StrongSignatureVerifier> StartStrongCheck(ArchiveByteSource& source, const ArchiveExtent& extent,
                                                          const SignatureFileEntry& file,
                                                          StrongSignatureProvider* provider,
                                                          const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                                          std::vector<std::uint8_t>* contents,
                                                          TFileAuthenticationOutcome* outcome) {
  *outcome = TFILE_AUTH_NOT_CHECKED;
  if (provider == nullptr || !IsUsableSignatureFile(extent, file)) return nullptr;
  contents->resize(static_cast<std::size_t>(file.fileSize));
  if (!ReadExactly(source, file.offset, contents->data(), static_cast<std::uint32_t>(contents->size()))) return nullptr;
  if (Load32(contents->data()) != 0) {
    *outcome = TFILE_AUTH_UNKNOWN_VERSION;
    return nullptr;
  }
  return provider->CreateVerifier(keyBlob, keyBlobLength);
}

// The strong check once the verifier was `fed` the signed bytes (or not).
TFileAuthenticationOutcome FinishStrongCheck(StrongSignatureVerifier& verifier, bool fed,
                                             const std::vector<std::uint8_t>& contents) {
  if (!fed) return TFILE_AUTH_NOT_CHECKED;
  return verifier.VerifySignature(contents.data() + SignatureFileHeaderSize, contents.size() - SignatureFileHeaderSize)
             ? TFILE_AUTH_AUTHENTIC
             : TFILE_AUTH_BAD_SIGNATURE;
}

MaskedSink StrongMask(SignedByteSink& sink, const SignatureFileEntry& file) {
  return {&sink, file.offset, file.offset + file.fileSize};
}

}  // namespace

// --- Weak signature -----------------------------------------------------------------------------------

bool ComputeWeakSignatureDigest(ArchiveByteSource& source, const ArchiveExtent& extent, const char* extraText,
                                std::uint8_t digest[Kestrune::Hash::SHA1DigestSize]) {
  if (extent.end < extent.start) return false;
  SHA1Sink sink;
  if (!FeedRange(source, extent.start, extent.end, {&sink, 0, 0})) return false;
  FinishWeakDigest(sink, extraText, digest);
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
  if (!IsUsableWeakKey(key)) return TFILE_AUTH_NOT_SIGNED;
  // The digest first, then the block: the block lies behind the archive end and is never hashed.
  std::uint8_t digest[Kestrune::Hash::SHA1DigestSize];
  if (!ComputeWeakSignatureDigest(source, extent, extraText, digest)) return TFILE_AUTH_NOT_SIGNED;
  return CompareWeakSignature(source, extent, key, digest);
}

bool IsWeakSignatureOfKey(ArchiveByteSource& source, const ArchiveExtent& extent, const WeakPublicKey& key) {
  if (!IsUsableWeakKey(key)) return false;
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
                           SignedByteSink& sink, SignedByteSink* alongside) {
  return FeedRangeBeside(source, extent.start, extent.end, StrongMask(sink, file), alongside);
}

TFileAuthenticationOutcome CheckStrongSignature(ArchiveByteSource& source, const ArchiveExtent& extent,
                                                const SignatureFileEntry& file, StrongSignatureProvider* provider,
                                                const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                                SignedByteSink* alongside) {
  std::vector<std::uint8_t> contents;
  TFileAuthenticationOutcome outcome;
  std::unique_ptr<StrongSignatureVerifier> verifier =
      StartStrongCheck(source, extent, file, provider, keyBlob, keyBlobLength, &contents, &outcome);
  if (verifier == nullptr) return outcome;
  return FinishStrongCheck(*verifier, FeedStrongSignedBytes(source, extent, file, *verifier, alongside), contents);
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

// --- Both ---------------------------------------------------------------------------------------------

SignatureOutcomes CheckBothSignatures(ArchiveByteSource& source, const ArchiveExtent& extent,
                                      const StrongCheckInput& strong, const WeakPublicKey& weakKey,
                                      const char* extraText) {
  SignatureOutcomes outcomes{strong.outcome, TFILE_AUTH_NOT_SIGNED};
  std::vector<std::uint8_t> contents;
  std::unique_ptr<StrongSignatureVerifier> verifier;
  if (strong.file != nullptr) {
    verifier = StartStrongCheck(source, extent, *strong.file, strong.provider, strong.keyBlob, strong.keyBlobLength,
                                &contents, &outcomes.strong);
  }
  const bool weak = IsUsableWeakKey(weakKey) && extent.start <= extent.end;
  SHA1Sink sha1;
  bool strongFed = false;
  bool weakFed = false;
  if (verifier != nullptr && weak) {
    // The weak check's SHA-1 is the slower hash: it gets the thread beside the reader.
    const SharedFeed fed =
        FeedRangeTwice(source, extent.start, extent.end, StrongMask(*verifier, *strong.file), {&sha1, 0, 0});
    strongFed = fed.own;
    weakFed = fed.beside;
  } else if (verifier != nullptr) {
    strongFed = FeedStrongSignedBytes(source, extent, *strong.file, *verifier);
  } else if (weak) {
    weakFed = FeedRange(source, extent.start, extent.end, {&sha1, 0, 0});
  }
  if (verifier != nullptr) outcomes.strong = FinishStrongCheck(*verifier, strongFed, contents);
  if (weakFed) {
    std::uint8_t digest[Kestrune::Hash::SHA1DigestSize];
    FinishWeakDigest(sha1, extraText, digest);
    outcomes.weak = CompareWeakSignature(source, extent, weakKey, digest);
  }
  return outcomes;
}

}  // namespace System_Vardo
