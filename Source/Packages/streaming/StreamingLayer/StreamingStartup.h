// Switching streaming on and off for the process. Start-up order:
//   1. PushStreamingFileLayer() early, before any other thread uses the file-system stack: the layer
//      passes everything below until streaming is switched on.
//   2. InitializeStreaming(manifest, data folder) once the manifest is known: loads it with its file keys
//      resolved against one base folder (never the process's working folder, which is not changed),
//      starts the storage and switches streaming on in one step.
//   3. ShutdownStreaming() at shutdown once the install's jobs are joined (the file-system stack's own
//      shutdown calls it again through the layer; a second call does nothing).
//
// Thread safety: InitializeStreaming and ShutdownStreaming are serialised against each other and may be
// called from any thread; PushStreamingFileLayer follows the stack's rule (no other thread uses it).
#pragma once

#include <cstdint>

namespace Kestrune::Streaming {

// Longest time shutdown waits for reads of streamed files that are still fetching.
inline constexpr std::uint32_t ShutdownTransferWait = 130000;

// Pushes the streaming layer on the process's file-system stack once (true when it is on it).
// REQUIRES: no other thread uses the file-system stack at the time.
bool PushStreamingFileLayer();

// Switches streaming on; true at once when it is on. The manifest is a local path or an http(s) URL.
// Relative file keys and local manifest paths are resolved against the base folder: `dataFolder` when
// it is a folder; else, for a local manifest, the manifest's own folder; else `dataFolder` as given.
// Pushes the layer when it is not on the stack yet (REQUIRES then as PushStreamingFileLayer). False,
// with an error record, when there is no base folder, the manifest cannot be loaded and linked, or the
// storage cannot start; nothing is left behind then (no manifest, no threads, streaming off).
bool InitializeStreaming(const char* manifest, const char* dataFolder);

// Switches streaming off: the fetches in flight are cancelled, the request queue fails what is queued
// and its thread is joined, reads of streamed files still running are waited for (they end soon, their
// fetches cancelled; at most ShutdownTransferWait), then streaming is off,
// the storage thread is joined and the manifest is dropped. Files still open stay readable from what
// their partial files hold. Nothing when streaming is off.
void ShutdownStreaming();

}  // namespace Kestrune::Streaming
