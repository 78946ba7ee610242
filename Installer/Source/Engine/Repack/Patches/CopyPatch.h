// The copy step of a patch operation whose patch input is larger than LargePatchInputSize: such an
// input is never patched in memory; it must be a whole replacement file, and it is streamed into the
// current repack target in pieces of CopyPatchPieceSize bytes. The copy job of the pipeline calls
// CopyLargePatchInput on the read thread with the media retry policy of the read jobs as its retry rule.
//
// The output is finished under its name only when every byte arrived and checked out; any failure aborts
// it (RepackTarget::AbortWrite), so no partial file is left at its final name.
//
// Thread safety: REQUIRES the caller to hold the target's output lock (RepackTarget::LockForOutput) from
// the call until it returns, as every write job does around Open and Close of the target.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Installer/Source/Engine/Repack/Target/RepackTarget.h"
#include "Installer/Source/Foundation/Status/InstallerStatus.h"
#include "Source/Packages/vardo/TFile.h"

namespace Kestrune::Installer {

class LocalizationTable;

constexpr std::uint32_t CopyPatchPieceSize = 10485760;

struct CopyPatchRequest {
  RepackTarget* target = nullptr;
  std::string outputName;
  // The offset in the target's archive file where the output's bytes go, as the operation gives it to
  // its write job: -1 lets the target place the output; otherwise each piece is written at this offset
  // plus the bytes before it.
  std::int64_t writeOffset = -1;
  // The digest the input must have (the operation's MD5 of the patch input); null or all zero when none
  // is given, and then the input is not installed (see PatchApply.h).
  const std::uint8_t* expectedMD5 = nullptr;
  // Asked before each piece: true ends the copy with a cancelled status, the output taken away. None:
  // never.
  std::function<bool()> isStopRequested;
};

// What to do after a read of the input failed; asked with the media error that the failure would be
// reported as (the media retry policy of the read jobs answers it, and shows that message).
enum class CopyReadDecision {
  Retry,
  RetryAfterReopen,  // reopen the input's archive first (a medium was inserted again)
  GiveUp,
};
using CopyReadRetry = std::function<CopyReadDecision(const InstallerStatus& failure)>;

// Copies `input` (a handle that delivers the file's bytes; the caller keeps it) into the target as the
// output. Level 0 when the output was written and closed. Otherwise the output is aborted and:
// - a failed size query or read, once `retry` gave up (a read that delivered fewer bytes than asked
//   counts as failed; each retry starts the piece again): level 3, code 108,
//   "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (CopyPatchJob::Execute)";
// - an input that is a patch: "{ErrorApplyingPatch%s} (Unknown patch type: %d.) {ContactTechSupport}
//   (CopyPatchJob::Execute)", level 3, code 100;
// - an input whose MD5 is not the expected digest: level 3, the "(Not a patch.)" error of PatchApply.h;
// - the target's status when its Open, Write or Close reached level 2 or more.
// Every message is worded through `messages`.
InstallerStatus CopyLargePatchInput(const LocalizationTable& messages, const CopyPatchRequest& request, HTFILE* input,
                                    const CopyReadRetry& retry);

}  // namespace Kestrune::Installer
