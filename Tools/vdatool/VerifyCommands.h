// vdatool verify: checks that an archive is intact.
//   vdatool verify ARCHIVE [--weak-key PUBLIC.pem] [--strong-key PUBLIC.pem] [--weak-text TEXT]
//                  [--below BASE ...] [--jobs THREADS] [--memory-limit BYTES]
// Every file of the archive (those its "(listfile)" names and its special files) is read whole, which
// checks every sector checksum and MD5 chunk on the way, and its CRC-32 and MD5 are compared with those
// that "(attributes)" holds. With a key, that signature must check out too (--weak-text is the text the
// weak signature was made with). Delta entries are read through the --below archives, as cat reads them,
// so their sources are checked too. The files are checked on the job pools (--jobs work threads, at most
// --memory-limit bytes in flight). Exit code 0 when everything holds; 1 with the first failure in the
// archive's block order named.
#pragma once

#include "Tools/vdatool/CommandGroups.h"

namespace VdaTool {

extern const CommandGroup VerifyCommands;

}  // namespace VdaTool
