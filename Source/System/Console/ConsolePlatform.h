// The process's standard error as a console: whether a person watches it on a terminal (so a line may
// be redrawn in place), how wide that terminal is, and writing text to it. Source/Platform/Console
// defines these for the host.
//
// Thread safety: any thread; concurrent writes may interleave, so callers that draw lines serialise.
#pragma once

#include <string_view>

namespace Kestrune::Console::Platform {

// True when standard error is a terminal.
bool IsStandardErrorTerminal();
// The terminal's width in columns; 0 when standard error is no terminal or the width is unknown.
int GetStandardErrorColumns();
// Writes all of the text, going on after interrupted or partial writes; a write that fails drops the
// rest (progress output is never worth stopping an install for).
void WriteStandardError(std::string_view text);

}  // namespace Kestrune::Console::Platform
