// vdatool sign: adds the signatures to a finished archive, its last build step.
//   vdatool sign ARCHIVE [--weak PRIVATE.pem] [--strong PRIVATE.pem] [--weak-text TEXT]
// --weak signs with a 2048-bit RSA key into the block behind the archive end, --strong with a 512-bit key
// into the archive's "(signature)" file (added first when the archive has none); at least one is needed. --weak-text is hashed after the archive
// by the weak signature (the checker must be given the same text).
#pragma once

#include "Tools/vdatool/CommandGroups.h"

namespace VdaTool {

extern const CommandGroup SignCommands;

}  // namespace VdaTool
