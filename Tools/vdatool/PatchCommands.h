// patch apply / patch wrap: standalone patches of the installer's patch package. Main.cpp lists the
// group beside the others.
#pragma once

#include "Tools/vdatool/CommandGroups.h"

namespace VdaTool {

// patch apply PATCH SOURCE OUT: applies a legacy or new-style patch, checking the source first and, for
// a new-style patch, the result's MD5.
// patch wrap --bsdiff BSDIFF_PATCH SOURCE TARGET OUT: turns a patch made by the standard bsdiff tool into
// a new-style "BSD0" patch carrying the source and target sizes and MD5s, checked by applying it.
extern const CommandGroup PatchCommands;

}  // namespace VdaTool
