// Signing archive files, the last step of building one, and checking both signatures of an archive
// file: the entry points of the archive tool's sign and verify commands. Keys come from PEM files (as
// `openssl genrsa` writes them): the weak key has 2048 bits, the strong key 512.
//
// Thread safety: any thread, one call per archive file at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Vardo {

struct ArchiveSigningOptions {
  std::string weakKeyPath;    // private key; empty: no weak signature
  std::string strongKeyPath;  // private key; empty: no strong signature
  std::string weakText;       // hashed after the archive by the weak signature; checkers pass the same text
};

// Signs the archive in the file `path`: first the strong signature into its "(signature)" file, then the
// weak block behind the archive end, which covers the strong signature. Each new signature is checked
// against the key's public half before the call returns. False with a message in *error when a key is
// unusable, the archive cannot be opened, read or written, it cannot hold the signature asked for (a
// strong signature needs a "(signature)" file stored as is: archives with MD5 chunks cannot carry one),
// or a new signature does not check out; a signature half written fails its check.
bool SignArchive(const std::string& path, const ArchiveSigningOptions& options, std::string* error);

// The size of the empty "(signature)" file (all zero bytes, stored as is) that an archive is made with
// so that SignArchive can sign the strong signature into it.
constexpr std::size_t SignatureSlotSize = 72;
// Whether an open archive can carry a strong signature: one with MD5 chunks cannot.
bool CanCarryStrongSignature(HTARCHIVE archive);

struct ArchiveVerifyOptions {
  std::string weakKeyPath;    // public (or private) key; empty: the built-in weak key
  std::string strongKeyPath;  // public (or private) key; empty: the built-in strong key
  std::string weakText;
};

// Outcome words of both checks (TFileAuthenticationOutcome).
struct ArchiveVerifyResult {
  std::int32_t strongOutcome = 0;
  std::int32_t weakOutcome = 0;
  // The callers' rule: authentic when either check passes; a strong check that could not run (outcome
  // 0) falls through to the weak check like any other failure.
  bool Authentic() const;
};

// Opens the archive in `path` for reading and runs both checks. False with a message when a key file or
// the archive cannot be used; the outcomes then stay 0.
bool VerifyArchiveSignatures(const std::string& path, const ArchiveVerifyOptions& options, ArchiveVerifyResult* result,
                             std::string* error);

}  // namespace Kestrune::Vardo
