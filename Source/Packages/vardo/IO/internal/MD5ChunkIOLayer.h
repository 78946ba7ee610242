// MD5 chunk verification. In an archive whose header carries an MD5 chunk size C, every file's stored
// data of D bytes is followed directly by ceil(D / C) 16-byte MD5 digests, digest j covering stored bytes
// [j * C, min((j + 1) * C, D)). The checks do not sit in the file's own stack: they live in a second
// unit, the verification unit (stack flag IOLayerMD5Chunk), placed between the file's data handler and
// the archive's host-file unit, so every stored byte the handler reads or writes passes through it.
//   - Reads are checked chunk by chunk; a read that covers part of a chunk reads the rest of that chunk
//     too. A chunk whose digest does not match goes to the unit's error handler (three attempts at most:
//     a repairing handler re-fetches it); a chunk still wrong fails the read with error 1006, and the
//     digests are loaded again by the next read.
//   - Writes keep the digests of the chunks they touch up to date (a partly rewritten chunk is checked
//     first); the digests are written behind the data when the verification unit closes, which happens
//     when the file's data handler goes, at the file's close.
//
// Used by whoever uses the file unit (see IOUnit.h for thread safety).
#pragma once

#include <cstdint>

namespace System_Vardo {

struct IOUnit;

// Attaches verification to `file`, an open unit of a file stored in an archive, when its owner archive
// has MD5 chunks; succeeds without doing anything otherwise. With TFILE_FILE_WRITE in `openFlags` (and a
// writable owner archive) the file's digests are made as it is written instead of read from the
// archive. False with an error record when the verification unit could not be made; the file unit is
// then left as it was.
bool AttachMD5ChunkVerification(IOUnit* file, std::uint32_t openFlags);

// The file's stored data now starts at `baseOffset` of the archive's host file (a new file placed by its
// first write). Nothing for a unit that is not a verification unit.
void SetMD5ChunkBase(IOUnit* unit, std::uint64_t baseOffset);

}  // namespace System_Vardo
