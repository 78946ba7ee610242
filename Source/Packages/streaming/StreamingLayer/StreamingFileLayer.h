// The streaming file-system layer: once pushed on the file-system stack and switched on (streaming
// start-up), every file the manifest lists is read as if it were complete on disk: a streamed open gets
// a handle of the layer below on the file's partial file with the storage file attached, and a read
// fetches the blocks it lacks first. Streamed handles never reach the layer below with an operation it
// would get wrong: the layer answers sizes, reads past the data, writes and size changes itself, so
// the partial file's bitmap and trailer are never seen or changed through them. Paths the manifest
// does not list, and everything while streaming is off, pass below unchanged.
//
// Thread safety: as the file-system stack's; reads of streamed files take no layer lock.
#pragma once

#include <cstdint>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::Streaming {

extern const File::FileSystemLayer StreamingFileLayer;

// While set, WriteAt into a streamed file writes its partial file (marking what it covers present);
// while clear (the default) such writes fail. The streamed archive target sets it.
void SetStreamedWritesEnabled(bool enabled);

// Waits at most `milliseconds` until no read or write of a streamed file runs in the layer; true when
// none runs. Shutdown calls it before streaming is switched off.
bool WaitForStreamedTransfers(std::uint32_t milliseconds);

}  // namespace Kestrune::Streaming
