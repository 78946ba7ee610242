// Delta files: an archive entry with the delta flag stores not a file but a patch (Patch.h) that turns
// the same file of a lower archive, its source, into the file. Reading the entry yields the patched
// result, built on first use by applying the patch and, when the source is a delta too, every level of
// the chain below it. The stored data starts with a 28-byte metadata block; the patch follows it.
//
// Two layers of the per-file IO stack (IOStack.h) do this. MetadataIOLayer (IOLayerMetadata) is stacked
// for every delta entry that is opened; the first read reads the metadata block and exchanges the
// unit's stack for one with DeltaIOLayer (IOLayerDelta) in its place, whose state (DeltaData) serves
// reads from the patched result. A delta being written goes straight through DeltaIOLayer, which puts
// the metadata block in front of the patch when the file is closed.
//
// An archive opened with TFILE_OPEN_RAW_DELTAS applies no patch: its deltas read as their patch data.
//
// Thread safety: a delta unit is used by one thread at a time, as every unit (IOUnit.h).
#pragma once

#include <cstdint>
#include <memory>

#include "Source/Packages/vardo/IO/internal/IOStack.h"
#include "Source/Packages/vardo/TFile.h"
#include "Source/System/Hash/MD5.h"

namespace System_Vardo {

// The metadata block in front of a delta's patch (little-endian on disk).
struct DeltaMetadata {
  std::uint32_t length;     // DeltaMetadataSize
  std::uint32_t flags;      // DeltaMetadataFlags
  std::uint32_t deltaSize;  // length of the patch that follows
  std::uint8_t patchMD5[Kestrune::Hash::MD5DigestSize];
};
constexpr std::uint32_t DeltaMetadataSize = 28;
constexpr std::uint32_t DeltaMetadataFlags = 0x80000000;

void StoreDeltaMetadata(const DeltaMetadata& metadata, std::uint8_t (&bytes)[DeltaMetadataSize]);
DeltaMetadata LoadDeltaMetadata(const std::uint8_t (&bytes)[DeltaMetadataSize]);

// The state of one delta unit, owned by DeltaIOLayer (IOUnit::delta).
struct DeltaData {
  std::uint32_t deltaSize = 0;   // length of the patch, 0 until the metadata is known
  std::uint64_t targetSize = 0;  // size of the patched result; while writing, the size announced
  bool headerParsed = false;     // writing: the patch's chunks were read from the first write
  // The whole patched result (targetSize bytes), made by the first partial read.
  std::unique_ptr<std::uint8_t[]> applied;
  IOUnit* unit = nullptr;
  HTFILE source;                      // the source file, opened on demand
  std::uint64_t metadataOffset = 0;   // where the metadata block lies; all ones while not yet placed
  std::uint32_t patchTargetSize = 0;  // writing: the result size of the "PTCH" chunk
  std::uint8_t sourceMD5[Kestrune::Hash::MD5DigestSize] = {};  // all zero until known ("MD5_" chunk)
  std::uint8_t resultMD5[Kestrune::Hash::MD5DigestSize] = {};
  std::uint8_t patchMD5[Kestrune::Hash::MD5DigestSize] = {};  // from the metadata block
  // Writing: the patch bytes written so far and their digest.
  std::uint64_t written = 0;
  bool writeFailed = false;
  Kestrune::Hash::MD5Context writtenDigest{};

  // Moves the unit's entry past the metadata block: from then on the archive-file layer below serves the
  // patch as the file. False (error 87) for a delta size of 0 or stored data shorter than the block.
  bool AdjustHandleBlockEntry();
  // Opens the source when it is not open: the unit's name with the source MD5 as selector in the
  // archives after the delta's lookup archive (else its owner). Error 1006 when there is none.
  bool OpenSrcFile();
  // Takes the source and result MD5s from the patch's "MD5_" chunk, read through `readLayer`, while the
  // source MD5 is unknown. A patch without the chunk leaves them unknown.
  void LoadMD5s(IOStackLayer* readLayer);
  // Reads the whole source (`length` bytes, its size) into `buffer` and checks its MD5, with one repair
  // and second attempt after a failure.
  bool ReadSource(std::uint8_t* buffer, std::uint64_t length);
  // Reads this level's patch through `readLayer` (checked against the patch MD5, one repair and second
  // attempt) and applies it to `source` into the targetSize bytes of `target`, whose MD5 must then be
  // the result MD5.
  bool PatchLevel(IOStackLayer* readLayer, std::uint8_t* target, const std::uint8_t* source, std::uint64_t sourceSize);
  // The patched result of the whole chain below this level into `out` (targetSize bytes).
  bool PatchIntoBuffer(std::uint8_t* out);
  // Serves a Read of the patched result (the whole result straight into the caller's buffer, any other
  // range from the applied buffer, made once). A read reaching past the end delivers up to the end.
  bool Read(IOStackLayer* readLayer, IORequest* request);
};

// Reads the metadata block of a unit on the metadata stack and moves it to the delta stack; true at
// once when that was done before. Errors 104 (unreadable block) and 131 (corrupt block, failed exchange).
bool ReadAndInitializeMetadata(IOUnit* unit);

// The layer record of a unit's stack through which its patch data is read (the one below DeltaIOLayer),
// or null when the unit is not on a delta stack.
IOStackLayer* DeltaReadLayer(IOUnit* unit);

extern const IOStackLayer MetadataIOLayer;  // IOLayerMetadata
extern const IOStackLayer DeltaIOLayer;     // IOLayerDelta

}  // namespace System_Vardo

// Called before files of streamed archives are read: makes sure the stored bytes of `file` and of every
// level of its delta chain are present in the streaming storage. With `wait` each range is fetched and
// waited for in turn (the call blocks); `cancel` (may be null) stops the walk once its `cancelled` word is
// 1. Without `wait` only the file's own range is queued. True when the bytes are (or, without wait, will
// be) present, and at once for a file whose archive is not streamed or that has no stored bytes; false
// for a null handle, a refused or failed request, or a delta whose source cannot be found.
struct TFileStreamCancel {
  std::uint32_t reserved;
  std::uint32_t cancelled;  // 1: stop waiting
};
bool TFileStreamFileData(HTFILE* file, bool wait, const TFileStreamCancel* cancel);

// Whether the stored bytes of `file` are present in the streaming storage, without fetching anything:
// for a file of a streamed archive its stored range with the MD5 digests behind it, for a disk file the
// whole file. True while streaming is not in use, for a file that is not streamed and for a handle
// without a unit. Without `deltaAllowed` a delta file is false at once (its chain would need more than its
// own bytes). False for a null handle.
bool TFileIsDataAvailable(HTFILE* file, bool deltaAllowed);
