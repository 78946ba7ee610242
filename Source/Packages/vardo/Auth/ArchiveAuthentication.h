// Proving that an open archive comes from its maker. Two independent checks:
// - the strong check (TFileAuthenticateArchiveCrypto): the "(signature)" file inside the archive, an
//   RSA signature over the MD5 of the archive, checked by the strong signature provider;
// - the weak check (TFileAuthenticateArchiveEx): the block of "NGIS" and an RSA signature over the
//   SHA-1 of the archive (and an optional text) stored behind the archive end.
// Callers try the strong check first and, whenever it fails for any reason (outcome 0 included), the
// weak check; the archive is authentic when either returns true. Neither check ever passes an archive it
// could not read, nor a damaged "(signature)", nor one checked without a provider.
//
// Both validate the handle (false, TFILE_ERROR_INVALID_HANDLE, for one that is not registered), hold a
// reference to the archive while they run and never change it. A failed check sets the last-error word
// to TFILE_ERROR_NOT_AUTHENTICATED and pushes "TFileAuthenticateArchiveEx - TFILE_ERROR_NOT_AUTHENTICATED"
// or "TFileAuthenticateArchiveCrypto - TFILE_ERROR_NOT_AUTHENTICATED", except where noted below.
//
// Thread safety: any thread. The weak check holds the archive lock; the strong check runs beside readers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Source/Packages/vardo/TFile.h"

// Outcome words (the `outcome` argument, when not null).
enum TFileAuthenticationOutcome : std::int32_t {
  TFILE_AUTH_NOT_CHECKED = 0,      // the check could not run: see each function
  TFILE_AUTH_NOT_SIGNED = 1,       // no "(signature)"; or no weak block, or one that does not match
  TFILE_AUTH_BAD_SIGNATURE = 2,    // the strong signature does not match
  TFILE_AUTH_UNKNOWN_VERSION = 3,  // the "(signature)" file has a version other than 0
  TFILE_AUTH_AUTHENTIC = 5,
};

// A check reads the whole archive file. On the thread that set it, the observer is told the size of each
// block the check read, in the order read (mostly from the start on, with a few small reads elsewhere);
// returning false stops the check at once, which then fails as a check of an unreadable file does. Meant
// for a caller that shows the progress of a long check and lets it be cancelled. Null: none, the
// default.
using TFileCheckObserver = bool (*)(void* context, std::uint32_t bytesRead);
void TFileSetCheckObserver(TFileCheckObserver observer, void* context);

// The weak check with the key (little-endian modulus and exponent) or, when neither a modulus nor an
// exponent is given (null or length 0), the built-in key (256 and 4 bytes). `extraText` (its characters,
// no terminator; null is the same as "") is hashed after the archive. True only for TFILE_AUTH_AUTHENTIC.
// TFILE_AUTH_NOT_CHECKED, without an error record: no archive file (a folder archive, or a view: views
// are checked through their parent), pending changes (the archive is being written), or the bytes
// behind the archive end could not be read. Every other failure is TFILE_AUTH_NOT_SIGNED: no block, a
// block without "NGIS", a mismatch, a signature not below the modulus, a key too short for the padding
// (below 21 bytes) or too long (above 1024), or an archive that cannot be read to its end.
bool TFileAuthenticateArchiveEx(HTARCHIVE archive, std::int32_t* outcome, const std::uint8_t* modulus,
                                std::uint32_t modulusLength, const std::uint8_t* exponent, std::uint32_t exponentLength,
                                const char* extraText);

// The strong check with the built-in key. True only for TFILE_AUTH_AUTHENTIC.
// False without an error record: no archive file, as above (TFILE_AUTH_NOT_CHECKED); pending changes
// (TFILE_AUTH_NOT_SIGNED). With the error record: no "(signature)" (TFILE_AUTH_NOT_SIGNED); a mismatch
// (TFILE_AUTH_BAD_SIGNATURE); version not 0 (TFILE_AUTH_UNKNOWN_VERSION); and TFILE_AUTH_NOT_CHECKED for a
// "(signature)" that cannot be opened, is not stored as is (compressed, enciphered, stored size not its
// file size) or lies outside the archive, a read failure, or no usable provider.
bool TFileAuthenticateArchiveCrypto(HTARCHIVE archive, std::int32_t* outcome);

// Whether the archive carries a signature at all, whoever made it: a weak block ("NGIS") behind the
// archive end, or a usable "(signature)" file whose signature is not all zero bytes (an archive made
// with room for a signature and never signed has one of zeros; a compressed one proves nothing). Checks nothing: it tells an archive the maker
// forgot to sign from one signed with another key or changed after signing. False also for a handle
// that is not registered or an archive without a host file.
bool TFileArchiveCarriesSignature(HTARCHIVE archive);

// Whether the archive's signature was made with the keys a check uses, whatever the archive's bytes
// say now: true when the "(signature)" file opens under the built-in strong key, or the weak block under
// the weak key (given as TFileAuthenticateArchiveEx takes it; none: the built-in one), into the padding
// its signer applies. No digest is compared. After a failed check it tells an archive changed since it
// was signed (true) from one signed with another key or with a damaged signature (false). False also for
// a handle that is not registered and an archive without a host file.
bool TFileArchiveSignedWithKeys(HTARCHIVE archive, const std::uint8_t* modulus, std::uint32_t modulusLength,
                                const std::uint8_t* exponent, std::uint32_t exponentLength);

namespace System_Vardo {
// TFileAuthenticateArchiveCrypto with another key: a public-key blob of the strong signature provider
// (StrongSignatureProvider.h). A blob that holds no key fails as an unusable provider does.
bool AuthenticateArchiveWithStrongKey(HTARCHIVE archive, const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                      std::int32_t* outcome);

// AuthenticateArchiveWithStrongKey (with `keyBlob`) and TFileAuthenticateArchiveEx (with the weak key and
// text as it takes them) in one call that reads the archive once for both digests, hashing them side by
// side: the same outcomes in *strongOutcome and *weakOutcome, and the same error records, the strong
// check's first. For a caller that wants both verdicts. The archive lock is held while the archive is read.
void AuthenticateArchiveBothWays(HTARCHIVE archive, const std::uint8_t* keyBlob, std::size_t keyBlobLength,
                                 const std::uint8_t* modulus, std::uint32_t modulusLength, const std::uint8_t* exponent,
                                 std::uint32_t exponentLength, const char* extraText, std::int32_t* strongOutcome,
                                 std::int32_t* weakOutcome);
}  // namespace System_Vardo
