// A file's stored bytes read whole on one thread and decoded on another: the read thread of the job pools
// reads them raw from the archive, and a work thread decompresses and checks them from memory through the
// file's own handle, so that the work threads never wait for the archive.
#pragma once

#include <cstdint>
#include <string>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/Buffers.h"

namespace VdaTool {

// Whether the open `file` can go whole within `limit` bytes: its plain and stored bytes both fit, and
// reading it takes no more than its stored bytes (no delta, no cipher).
bool CanGoWhole(HTFILE* file, std::uint64_t limit);

// Reads the stored bytes of the archive's file `name` raw into the start of *stored, which grows to hold
// them when it is smaller (a larger buffer is kept: what lies past them is never read). False when they
// cannot be read or take more than `limit` bytes.
bool ReadStoredBytes(HTARCHIVE archive, const std::string& name, std::uint64_t limit,
                     Kestrune::String::DynamicBuffer* stored);

// Points the open `file` at the stored bytes in *stored: reading it from then on decodes and checks them
// from memory, writing it stores them there. *stored must outlive the reading or writing.
bool UseStoredBytes(HTFILE* file, Kestrune::String::DynamicBuffer* stored);

}  // namespace VdaTool
