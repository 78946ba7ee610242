// The host file layer: the layer of the file-system stack that carries out every operation on the host's
// file system, with the behaviour the program expects of Windows. It is declared here and defined by the
// platform (Source/Platform/HostFile), which the link brings. Paths take both separators; drive letters
// map through the installer prefix; a component that does not exist as written is looked up ignoring
// case (the platform's HostPath.h has the details). Beyond that:
//   - Open fails for folders. Opening an existing read-only file for writing fails, also for root.
//     New files are made with mode 0644 and folders with 0775 (less the umask; secure folders exactly
//     0775): nothing is ever made world-writable.
//   - The archive keeps no mode bits, so a file's first bytes decide whether it is a program: when the
//     handle that wrote a file's first byte closes, the file gets the execute bits (0755 less the
//     umask) if its first bytes, as that handle wrote them, are an ELF header ("\x7fELF") or "#!", and
//     loses them (0644 less the umask) otherwise. Every writer of installed files (the targets, patches,
//     converters, streamed files, the archive tool's extract) reaches the disk through this layer, so
//     all of them follow the one rule. Moves and renames keep the mode.
//     Share modes are not enforced (the host has no such locks); OpenLock takes an flock() lock instead
//     (exclusive for writers, shared for readers, waiting up to 5 seconds); OpenCreateNew never follows
//     a symbolic link; OpenWriteThrough writes synchronously; OpenUnbuffered (below) bypasses the
//     operating system's cache; OpenAppendAlways appends every write, positioned writes included, at
//     the file's end. Closing a file written through the cache starts the disk on its bytes, so that a
//     later flush mostly waits for writes under way, unless it was opened with OpenLeaveWriteback; a
//     file written on in many writes past 64 MiB has the disk started on its earlier bytes as it grows.
//   - A read that starts at the end of the file succeeds with 0 bytes and last error code ErrorEndOfFile;
//     beyond it, it fails with ErrorReadFailed.
//   - Delete refuses read-only files and folders; symbolic links are removed, never what they name.
//   - Move never replaces a destination (which is looked up ignoring case unless OpenNamedAsWritten
//     says the names are exact; a change of case alone is a rename). Across file systems a file is copied, flushed to the disk and its source deleted;
//     folders are not moved across file systems.
//   - Copy refuses to copy a file onto itself.
//   - SetSize reserves the space of a growing file, so a full disk fails there (ErrorDiskFull).
//   - CreateDirectory succeeds when the folder exists afterwards, and only then. SyncFolder is fsync() of
//     the folder. SyncVolume is syncfs() where the file system makes all of itself durable so (ext2-4,
//     XFS, Btrfs, F2FS, tmpfs) and refused (ErrorUnsupported) elsewhere. Path queries give the volume as
//     the device number plus one.
//   - Attributes: read-only is the owner's write bit; hidden, system, archive and temporary are not
//     kept. Creation time is the birth time where the file system records one, else the earlier of the
//     change and modification times.
//   - Enumerate reports entries sorted by name ignoring case; a symbolic link is never a directory
//     entry, so walks that descend into folders do not follow links.
// Failures set the last error codes of FileSystemLayer.h and push error records with facility
// FacilityFileSystem ("Win32 Open - %s", "Win32 Read - %s %u %u", ...). Every slot of the template is
// filled.
//
// Thread safety: any operation may run on any thread; one open file is used by one thread at a time,
// or only through ReadAt and WriteAt.
#pragma once

#include <cstdint>

#include "Source/System/File/FileSystemLayer.h"

namespace Kestrune::HostFile {

extern const File::FileSystemLayer HostFileSystemLayer;

// An open-mode bit of this layer beside the FileOpenMode bits: transfers bypass the operating system's
// cache, so every buffer address, offset and length must be a multiple of
// UnbufferedAlignment(). Where the file system refuses such files, the file is opened with synchronous
// writes instead (each write reaches the disk before it returns), which take transfers of any alignment;
// callers that align their transfers need not know which of the two they got.
constexpr std::uint32_t OpenUnbuffered = 0x100000;

// An open-mode bit of this layer: the close of a file written through the cache leaves its bytes to the
// operating system's own writeback, as any program's close does, instead of starting the disk on them at
// once. For files that nobody flushes (an extract's), where the start speeds up no later flush and costs
// the process the disk's work on every file. Files an install makes durable keep the start.
constexpr std::uint32_t OpenLeaveWriteback = 0x200000;

// An open-mode bit of this layer, which Move reads from its request too (File::Move's mode): the path
// names the object exactly as written, so it is taken as it is, not looked up ignoring case. For a caller
// that made the name itself in a folder that only it fills (a file the install makes in a folder it made),
// where no other case of the name can be; a name of another case is not found then. With OpenCreateNew
// an open touches the disk once; a move of such names is one rename.
constexpr std::uint32_t OpenNamedAsWritten = 0x400000;

// The alignment of unbuffered transfers on the volume holding `path` (a program path; the file or its
// nearest existing folder tells the volume): a power of two between 512 and 65536. It is the file
// system's own direct-IO alignment where the system reports one, else its block size, else 4096.
std::uint32_t UnbufferedAlignment(const char* path);

// The unit in which files take room on the volume holding `path` (a program path; the file or its
// nearest existing folder tells the volume): a file of n bytes takes n rounded up to it. 4096 when the
// volume cannot be asked or reports a size out of reason.
std::uint32_t VolumeBlockSize(const char* path);

}  // namespace Kestrune::HostFile
