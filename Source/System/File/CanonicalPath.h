// Canonical path texts: one text for every way of writing the path of one file (absolute, '\'
// separators, lower case), used as the key of maps that must not hold one file twice. The forms already
// computed are kept in a cache owned by module "Kestrune::Inode", whose shutdown frees it.
//
// Thread safety: every function may be called from any thread; the cache takes its lock for each lookup.
#pragma once

#include <cstdint>
#include <string>

namespace Kestrune::File {

inline constexpr char InodeModule[] = "Kestrune::Inode";

// Room MakeAbsolutePath gets for the absolute form; a longer form fails.
constexpr std::uint32_t CanonicalPathSize = 260;

// The canonical form: the cached text when the path was seen before; otherwise the absolute form
// (MakeAbsolutePath through the file-system stack) with '/' turned into '\' and lower-cased, which is
// cached. Empty, and nothing cached, when the absolute form cannot be had. Two paths name the same file
// when their canonical forms are equal.
std::string GetCanonicalPath(const char* path);

// The absolute form with '/' turned into '\', neither lower-cased nor cached; empty on failure.
std::string MakeAbsolutePathString(const char* path);

// Frees the cache (the shutdown of module "Kestrune::Inode"); a later lookup starts a new one.
void ShutdownInodeCache();

}  // namespace Kestrune::File
