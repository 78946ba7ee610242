// Files that go whole through the job pools, and stored bytes kept in memory: a work thread compresses a
// file into memory through its own handle, for the write thread to store.
#pragma once

#include <cstdint>
#include <string>

#include "Source/Packages/vardo/TFile.h"
#include "Source/System/String/Buffers.h"

namespace VdaTool {

// Whether the open `file` can go whole within `limit` bytes: its plain and stored bytes both fit, and
// reading it takes no more than its stored bytes (no delta, no cipher).
bool CanGoWhole(HTFILE* file, std::uint64_t limit);

// Points the open `file` at the stored bytes in *stored: reading it from then on decodes and checks them
// from memory, writing it stores them there. *stored must outlive the reading or writing.
bool UseStoredBytes(HTFILE* file, Kestrune::String::DynamicBuffer* stored);

}  // namespace VdaTool
