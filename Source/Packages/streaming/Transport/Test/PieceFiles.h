// Test fixtures of the transport: the piece files a server holds for a file, written by Python's
// hashlib and not by the code under test.
#pragma once

#include <string>

namespace Kestrune::Streaming::Transport::Testing {

// Writes `target`.0, `target`.1 ... from the file at `source`: records of `record` bytes, each followed
// by its MD5 in hex, `piece` data bytes to a file. False when python3 failed.
bool WritePieceFiles(const std::string& source, int record, int piece, const std::string& target);

}  // namespace Kestrune::Streaming::Transport::Testing
