// The public face of the archive store: open archives (files, archives appended to other files, views
// of a sub-folder, plain folders), find and open the files they hold, read them, enumerate them, and
// create archives and change them (Writing, below). Four more headers belong to the face: TFileDiskFiles.h
// (loose disk files and memory blocks as files), Auth/ArchiveAuthentication.h (archive signatures),
// Auth/ArchiveSigning.h (signing archive files and checking them with keys given) and Repair/DeltaWrite.h
// (storing a patch as a delta entry); the rest of the store is its own.
//
// Errors: every failing call returns false (or 0), sets the process-wide last-error word (TFileGetLastError)
// to one of the codes below and pushes an error record (facility 4) on the calling thread's chain. The
// last-error word is one variable for the whole process; concurrent failures overwrite each other's code.
// The calling thread's own last error code (Kestrune::Debug::GetLastErrorCode) holds the same codes, set
// also by the layers below (IO stack, delta files), whose failures do not touch the process-wide word.
// The codes are Windows error numbers, as the core's are (Source/System/Debug/ErrorCodes.h): a number
// the store and the core both use means the same in both, so the code alone says what failed.
//
// Handles: an HTARCHIVE is valid exactly while its archive is registered. Handles carry a generation
// that is never reused, so a stale handle (a second close, a handle of a destroyed archive) is refused
// with TFILE_ERROR_INVALID_HANDLE even when a new archive takes the old archive's memory. An HTFILE* is a
// heap cell holding one counted reference to an open file; TFileCloseFile frees it.
//
// Thread safety: any thread may call any function. One file handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_Vardo {
struct IOUnit;
struct TFileArchive;
}  // namespace System_Vardo
namespace Kestrune::File {
struct FileObject;
}
namespace Kestrune::Hash {
class SharedMD5Lanes;
}

// --- Error codes --------------------------------------------------------------------------------------

enum TFileError : std::int32_t {
  TFILE_ERROR_FILE_NOT_FOUND = 2,      // found nowhere, or only as a delete marker
  TFILE_ERROR_OPEN_FAILED = 110,       // the archive file could not be opened (the file system recorded why)
  TFILE_ERROR_INVALID_HANDLE = 6,      // an archive handle that is not (or no longer) registered
  TFILE_ERROR_RANGE = 10,              // a read or write of a disk unit outside the range its block cache serves
  TFILE_ERROR_WRITE_FAILED = 29,       // the changes could not be written back (the next open undoes them)
  TFILE_ERROR_SHARING_VIOLATION = 32,  // the archive is being changed by another process (its lock was not had)
  TFILE_ERROR_SHORT_READ = 38,         // fewer bytes than asked were there (TFileReadFile still succeeds)
  TFILE_ERROR_NOT_SUPPORTED = 50,      // an operation the file's IO stack does not offer
  TFILE_ERROR_INVALID_PARAMETER = 87,
  TFILE_ERROR_NOT_OPENABLE = 104,         // found, but could not be opened, read or deleted; stored bytes or
                                          // tables that cannot be read or do not check out
  TFILE_ERROR_NOT_ARCHIVE = 108,          // no valid header, a failed table load at open, a refused backup
  TFILE_ERROR_INSUFFICIENT_BUFFER = 122,  // a name does not fit the caller's buffer (names are never cut)
  TFILE_ERROR_DELTA_CHAIN = 131,          // a delta's metadata block, a level of its chain or its stack exchange failed
  TFILE_ERROR_BAD_PATHNAME = 161,         // a path that does not fit (TFileSetBasePath: 259 characters or more)
  TFILE_ERROR_FILE_INVALID = 1006,  // the entry of a found file is not usable; a sector or table that does not decode
  TFILE_ERROR_NOT_AUTHENTICATED = 1244,
  TFILE_ERROR_CANNOT_CREATE_COPY_FILE = 2001,
  TFILE_ERROR_COPY_READ_FAILED = 2002,
  TFILE_ERROR_COPY_WRITE_FAILED = 2003,
  TFILE_ERROR_COPY_CLOSE_FAILED = 2004,
};

std::int32_t TFileGetLastError();
void TFileSetLastError(std::int32_t code);
// What the calling thread's last archive open found damaged in the file it searched, as a phrase with
// the offset where it is known ("its header at offset 0 fails its checksum"); empty when that open
// succeeded, or met no sign of an archive at all (a file that is no archive is not a damaged one).
const char* TFileGetLastOpenDamage();

// --- Flags ----------------------------------------------------------------------------------------------

// Archive open flags (TFileOpenArchive).
enum TFileArchiveOpenFlag : std::uint32_t {
  TFILE_OPEN_NO_SEARCH = 0x8,     // only a header at the start of the file (user-data headers still followed)
  TFILE_OPEN_WRITABLE = 0x10,     // writable archive; the file is opened for reading and writing
  TFILE_OPEN_LAST_HEADER = 0x20,  // the last valid header of the file instead of the first
  TFILE_OPEN_KEEP_MD5 = 0x40,     // BET objects keep per-entry MD5s, CRC32s, times and delta flags
  TFILE_OPEN_KEEP_CRC32 = 0x80,
  TFILE_OPEN_KEEP_FILETIME = 0x100,
  TFILE_OPEN_MARKER_COLUMN = 0x200,  // BET tables carry the one-bit marker column
  TFILE_OPEN_USE_HET_BET = 0x400,    // use (or build) HET and BET tables
  TFILE_OPEN_LOAD_TABLES = 0x800,    // load the tables at once, and fail the open when they do not load
  TFILE_OPEN_KEEP_DELTA_FLAGS = 0x1000,
  TFILE_OPEN_RAW_DELTAS = 0x2000,      // delta entries read as their patch data
  TFILE_OPEN_KEEP_FILE_SIZE = 0x4000,  // do not set the archive file's size at write-back
  TFILE_OPEN_SHARE_WRITE = 0x8000,
  // Out of the search order until TFileListArchive lists it: only its own handle reaches its names.
  TFILE_OPEN_UNLISTED = 0x10000,
};

// File-open flags (TFileOpenFileEx, TFileFindFileEx).
enum TFileOpenFlag : std::uint32_t {
  TFILE_FIND_DISK_FIRST = 0x1,       // the name on disk first (as given when absolute, else in the base path)
  TFILE_FIND_DISK_NAME_FIRST = 0x2,  // the name's last component in the base path first
  TFILE_FILE_WRITE = 0x4,
  TFILE_FIND_NO_ARCHIVES = 0x8,
  TFILE_FIND_CLOSED_ARCHIVES = 0x10,  // also archives whose open count dropped to 0
  TFILE_FILE_LOCKING = 0x20,
  TFILE_FILE_UNBUFFERED = 0x40,
  TFILE_FILE_VERIFIED = 0x80,
  TFILE_FILE_IN_PLACE = 0x200,
  TFILE_FILE_RAW = 0x400,
  TFILE_FILE_STANDALONE_REPAIR = 0x800,
  TFILE_FIND_FOLLOWING_ARCHIVES = 0x1000,  // the archives after the given one in search order
  TFILE_FILE_DELTA_METADATA_AT_OPEN = 0x2000,
  TFILE_FILE_SHARE_WRITE = 0x8000,
  // A loose disk file opened for writing takes every write at its end, in one step (O_APPEND), so
  // several writers appending to one file never overwrite each other.
  TFILE_FILE_APPEND = 0x40000,
};

// Results of TFileFindFileEx (4 is used inside the store and returned as 0).
enum TFileLookupResult : std::int32_t {
  TFILE_LOOKUP_NOT_FOUND = 0,
  TFILE_LOOKUP_IN_ARCHIVE = 1,
  TFILE_LOOKUP_IN_DIRECTORY_ARCHIVE = 2,
  TFILE_LOOKUP_ON_DISK = 3,
  TFILE_LOOKUP_DELETE_MARKER = 4,
};

// Enumerator flags (TFileOpenArchiveEnumerator); at least one of FILES and FOLDERS.
enum TFileEnumeratorFlag : std::uint32_t {
  TFILE_ENUM_RECURSIVE = 0x1,
  TFILE_ENUM_FILES = 0x2,
  TFILE_ENUM_FOLDERS = 0x4,
  TFILE_ENUM_DELETE_MARKERS = 0x8,
  TFILE_ENUM_BLOCK_ORDER = 0x10,
};

// Results of TFileEnumeratorNext.
enum TFileEnumeratorResult : std::int32_t {
  TFILE_ENUM_END = 0,
  TFILE_ENUM_END_INCOMPLETE = 1,  // the end, and some live entry of the archive has no name
  TFILE_ENUM_FILE = 2,
  TFILE_ENUM_FOLDER = 3,
  TFILE_ENUM_DELETED = 4,
  TFILE_ENUM_NAME_TOO_LONG = 6,  // written cut short; the enumeration is over
};

// Room for a name stored in an archive: 259 bytes and the terminator. Paths of archive files and disk
// files may be as long as the file system takes (Kestrune::File::MaxPathBytes); none is ever cut.
constexpr std::size_t TFILE_MAX_PATH = 260;

// --- Handles --------------------------------------------------------------------------------------------

using HTARCHIVE = struct TFileArchiveHandle*;

namespace Kestrune::Vardo {
class Enumerator;
}
using HTENUMERATOR = Kestrune::Vardo::Enumerator*;

// One counted reference to an open file (IOUnit), or nothing. Copying takes another reference; Clear and
// destruction drop it. The archive store keeps these as members; callers get them as heap cells.
class HTFILE {
 public:
  HTFILE() = default;
  // Adopts one reference that the caller already holds.
  explicit HTFILE(System_Vardo::IOUnit* unit) : unit_(unit) {}
  HTFILE(const HTFILE& other);
  HTFILE& operator=(const HTFILE& other);
  ~HTFILE() { Clear(); }

  void Clear();
  // Drops the reference like Clear; false when it was the last one and finishing the file failed (a file
  // being written could not be completed).
  bool Close();
  // Drops what it holds and adopts `unit`'s reference.
  void Reset(System_Vardo::IOUnit* unit);
  System_Vardo::IOUnit* Unit() const { return unit_; }
  explicit operator bool() const { return unit_ != nullptr; }

  // Write at `offset`; the position is not changed.
  bool Write(const void* buffer, std::uint64_t offset, std::uint32_t count) const;
  // Size from GetSize; all ones on failure or without a unit.
  std::uint64_t GetFileSize() const;
  // Stored size of the unit's entry; all ones without a unit.
  std::uint64_t GetFileCompressedSize() const;
  // Offset of the stored data (0 without a unit).
  std::uint64_t GetArchiveOffset() const;
  // The unit's name, "" without a unit.
  const char* GetName() const;
  const char* GetName2() const { return GetName(); }
  // The archive the file was looked up through, else its owner; false when there is none.
  bool GetLookupArchive(HTARCHIVE* archive) const;
  void SetLookupArchive(HTARCHIVE archive) const;
  // Owner archive of a file stored in an archive; null for a disk file.
  HTARCHIVE GetOwnerArchive() const;
  // The core file of a disk unit, or null.
  Kestrune::File::FileObject* GetBackingFile() const;

 private:
  System_Vardo::IOUnit* unit_ = nullptr;
};

// --- Archive registry -----------------------------------------------------------------------------------

// Gives back the reference taken at opening and lowers the open count; for a view also the view's
// reference on its parent. The last reference of a changed archive writes its tables back first. False
// for an invalid handle (TFILE_ERROR_INVALID_HANDLE) or when a release failed (TFILE_ERROR_WRITE_FAILED
// when the write-back did: the next open then puts the archive back as it was).
[[nodiscard]] bool TFileCloseArchive(HTARCHIVE archive);
// Drops pending changes (no write-back), discards the archive file's cache, then closes.
[[nodiscard]] bool TFileCloseArchiveNoWrite(HTARCHIVE archive);
// Releases one reference taken by TFileGetArchiveIOUnit-style callers; false for null.
[[nodiscard]] bool TFileReleaseArchive(HTARCHIVE archive);
// The first archive in search order (null argument) or the one after `archive`; null at the end. No
// reference is added.
HTARCHIVE TFileGetNextArchive(HTARCHIVE archive);

// The folder relative archive and file names are resolved against. An empty path restores the program's
// folder. The stored path always ends with one separator (its first separator's kind, else '\').
// False with TFILE_ERROR_BAD_PATHNAME for 259 characters or more.
[[nodiscard]] bool TFileSetBasePath(const char* path);
// Copies the base path; a buffer it does not fit is left empty.
void TFileGetBasePath(char* buffer, std::size_t length);
[[nodiscard]] bool TFileSetStreamingInitialized();
// While set, damaged tables and headers are not repaired and new files get the plain error handler.
void TFileDisableRepairOnDemand(std::uint8_t disable);

// The path the archive was opened or created with. False for an invalid handle, or with
// TFILE_ERROR_INSUFFICIENT_BUFFER when it does not fit `length` bytes (the buffer is emptied first).
[[nodiscard]] bool TFileGetArchiveName(HTARCHIVE archive, char* buffer, std::size_t length);
// "%s#%s" of path and view prefix when the prefix is not empty, else the path; buffer of TFILE_MAX_PATH.
// False, the buffer empty, as TFileGetArchiveName when the name does not fit.
[[nodiscard]] bool TFileGetArchiveDisplayName(char* buffer, HTARCHIVE archive);
[[nodiscard]] bool TFileGetArchivePriority(HTARCHIVE archive, std::int32_t* priority);
// Gives an archive opened with TFILE_OPEN_UNLISTED its place in the search order at `priority`, as an
// archive opened now with that priority would take it (first among equal priorities); views opened on it
// from then on are listed too. Until then a lookup over the open archives (a null archive,
// TFILE_FIND_FOLLOWING_ARCHIVES) and TFileGetNextArchive pass it by: for an archive opened ahead of its
// use that nothing may search before its opener has checked it. False for an invalid handle
// (TFILE_ERROR_INVALID_HANDLE) and for an archive that is listed already (TFILE_ERROR_INVALID_PARAMETER).
[[nodiscard]] bool TFileListArchive(HTARCHIVE archive, std::int32_t priority);
// The MD5 chunk size an archive was created with; 0 for an archive that was opened.
std::uint32_t TFileGetArchiveMD5ChunkSize(HTARCHIVE archive);
// *backed tells whether the archive has an archive file (false for a folder); the call returns true.
[[nodiscard]] bool TFileArchiveBackedByFile(bool* backed, HTARCHIVE archive);
// A new heap handle on the archive file's unit (with a reference); false for a folder archive.
[[nodiscard]] bool TFileGetArchiveIOUnit(HTARCHIVE archive, HTFILE** file);
[[nodiscard]] bool TFileFlushArchive(HTARCHIVE archive);
// `size` plus 16 bytes per started MD5 chunk of the archive (or of a view's parent).
std::uint64_t TFileGetArchiveStoredSize(HTARCHIVE archive, std::uint64_t size);
// The checksums the files written into an archive get in their entries (TFileGetChecksumFlags,
// TFileSetChecksumFlags); an archive starts with both.
enum TFileChecksumFlag : std::uint32_t {
  TFILE_CHECKSUM_CRC32 = 0x1,
  TFILE_CHECKSUM_MD5 = 0x4,
  TFILE_CHECKSUM_BOTH = TFILE_CHECKSUM_CRC32 | TFILE_CHECKSUM_MD5,
};
[[nodiscard]] bool TFileGetChecksumFlags(HTARCHIVE archive, std::uint32_t* flags);
[[nodiscard]] bool TFileSetChecksumFlags(HTARCHIVE archive, std::uint32_t flags);
// Replaces the (method, option) byte pairs used when sectors are compressed.
[[nodiscard]] bool TFileSetCompressionList(HTARCHIVE archive, std::uint32_t count, const std::uint8_t* pairs);
[[nodiscard]] bool TFileReopenArchive(HTARCHIVE archive);

// --- Opening archives -----------------------------------------------------------------------------------

// Opens the archive in a file (found at any 512-byte boundary unless TFILE_OPEN_NO_SEARCH), or a folder as
// a directory archive. A relative name that does not exist is looked for in the base path. A pending
// write-cache backup of the file is checked and restored first (a read-only open restores it through a
// writable unit of its own); a stale backup (the archive's magic is in place, even when the backup does
// not parse) is removed, and one that applies but does not check out is refused (the open fails, the
// backup stays). The archive file stays locked against other processes while the archive is open: a
// writable open holds it alone, read-only opens share it, and an open that meets the other kind waits a
// few seconds, then fails with TFILE_ERROR_SHARING_VIOLATION ("archive is being changed by another
// process"). Errors: TFILE_ERROR_FILE_NOT_FOUND, TFILE_ERROR_OPEN_FAILED,
// TFILE_ERROR_NOT_ARCHIVE, TFILE_ERROR_SHARING_VIOLATION.
[[nodiscard]] bool TFileOpenArchive(const char* name, std::int32_t priority, std::uint32_t openFlags,
                                    HTARCHIVE* archive);
// The same on a unit the caller opened (locked only when the caller opened it with TFILE_DISK_LOCK); the
// archive takes its own reference to the unit.
[[nodiscard]] bool TFileOpenArchiveOnIOUnit(const HTFILE& unit, const char* name, std::int32_t priority,
                                            std::uint32_t openFlags, HTARCHIVE* archive);
// A view of a sub-folder of an archive: names looked up in it are looked up as prefix + name in the
// parent. Views never nest (a view of a view is a view of the parent). For a directory archive the
// sub-folder is opened as a directory archive of its own.
[[nodiscard]] bool TFileOpenArchiveView(HTARCHIVE parent, const char* subFolder, std::int32_t priority,
                                        HTARCHIVE* archive);

// --- Files ----------------------------------------------------------------------------------------------

// The lookup behind every open: result codes above (a delete marker gives 0). *archive receives the
// archive searched or, over all archives, the one that answered (no reference added). `md5` (16 bytes,
// or null for any content) selects by digest.
std::int32_t TFileFindFileEx(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                             HTARCHIVE* foundIn);
std::int32_t TFileFindFile(HTARCHIVE archive, const char* name, std::uint32_t flags, HTARCHIVE* foundIn);

// 1 opened from an archive, 2 opened from disk, 0 failure (TFILE_ERROR_FILE_NOT_FOUND, TFILE_ERROR_FILE_INVALID
// or TFILE_ERROR_NOT_OPENABLE). *file receives a heap handle, null on failure.
std::int32_t TFileOpenFileEx(HTARCHIVE archive, const char* name, const std::uint8_t* md5, std::uint32_t flags,
                             HTFILE** file);
std::int32_t TFileOpenFile(HTARCHIVE archive, const char* name, std::uint32_t flags, HTFILE** file);

// Reads at the position and advances it by the bytes delivered. Delivering fewer than `count` (end of
// file) still returns true but sets TFILE_ERROR_SHORT_READ.
[[nodiscard]] bool TFileReadFile(HTFILE* file, void* buffer, std::uint32_t count, std::uint32_t* read);
// TFileReadFile at `offset`, leaving the position alone, so that threads with handles of their own can
// read different parts of one file at once.
[[nodiscard]] bool TFileReadFileAt(HTFILE* file, std::uint64_t offset, void* buffer, std::uint32_t count,
                                   std::uint32_t* read);
[[nodiscard]] bool TFileWriteFile(HTFILE* file, const void* buffer, std::uint32_t count);
// origin 0 start, 1 current position, 2 end; a result below 0 becomes 0. Returns the low 32 bits.
std::uint32_t TFileSetFilePointer(HTFILE* file, std::int32_t distance, std::int32_t* unused, std::int32_t origin);
std::uint64_t TFileGetFileSize(HTFILE* file);
[[nodiscard]] bool TFileSetFileSize(HTFILE* file, std::uint32_t sizeLow, std::uint32_t sizeHigh);
std::uint64_t TFileGetFileCompressedSize(HTFILE* file);
[[nodiscard]] bool TFileIsCompressed(HTFILE* file);
// The entry's flags (TFileEntryFlag and the rest of its block flags); 0 for a handle without an entry.
std::uint32_t TFileGetFileFlags(HTFILE* file);
[[nodiscard]] bool TFileGetFileName(HTFILE* file, char* buffer, std::size_t length);
// Copies the entry's MD5 (all zero when unknown); true when it is not all zero.
[[nodiscard]] bool TFileGetFileMD5(HTFILE* file, std::uint8_t* md5);
std::uint32_t TFileGetFileCRC32(HTFILE* file);
// Whether `size` bytes are the file's contents by the whole-file checksums its entry holds (the CRC-32
// when not 0, the MD5 when not all zero; a file with neither matches anything). False with
// TFILE_ERROR_NOT_OPENABLE and an error record naming the file otherwise. With `lanes` the MD5 runs in
// the lanes other threads' checks share (Hash/SharedMD5Lanes.h); without, on this thread alone.
[[nodiscard]] bool TFileCheckFileChecksums(HTFILE* file, const void* bytes, std::uint64_t size,
                                           Kestrune::Hash::SharedMD5Lanes* lanes = nullptr,
                                           const std::uint8_t* checkReadMD5 = nullptr);
// The MD5 of the file's stored bytes that a strong signature check of its archive took as it read the
// archive, when that check passed, the archive's file has not been written since, and the file is stored
// whole and as is (its stored bytes are its contents); false when there is none. A file that holds no
// reference on its archive (TFileReleaseOwnerArchive) has none. Given to TFileCheckFileChecksums as
// `checkReadMD5`, it is compared with the entry's MD5 in place of an MD5 of the bytes given, when the
// entry holds a CRC-32 (which is still taken of those bytes, so they are known to be those the check
// read).
[[nodiscard]] bool TFileGetCheckReadMD5(HTFILE* file, std::uint8_t* md5);
// Reads the whole file from its start (as TFileReadFile delivers it: decompressed) and checks it the same
// way; a read that fails is TFILE_ERROR_NOT_OPENABLE too. The position is at the start again afterwards. For
// callers that install stored bytes without decompressing them.
[[nodiscard]] bool TFileVerifyFileChecksums(HTFILE* file);
// Bytes that failed a check are never kept in the streaming storage: these mark them missing there, so
// the next read downloads them again. The whole archive file (for a failed check of the whole archive,
// its signature), or the stored bytes of `file` with their MD5 digests (`file` open in its archive, as
// stored or not). False, nothing marked, when the bytes are not served by the streaming storage. A marked
// archive is the fetch problem of the thread (Streaming::GetFetchProblem) until a fetch succeeds.
[[nodiscard]] bool TFileMarkArchiveRemote(HTARCHIVE archive);
[[nodiscard]] bool TFileMarkFileRemote(HTFILE* file);
// Drops the reference and frees the handle (null is accepted). False when that was the file's last
// reference and a file being written could not be finished: its entry then does not exist.
[[nodiscard]] bool TFileCloseFile(HTFILE* file);
// Discards the unit's cache, then as TFileCloseFile.
[[nodiscard]] bool TFileCommitAndCloseFile(HTFILE* file);
// Drops the reference an open file holds on the archive it was opened from, so the archive may close
// before the file does. Null, and a file that holds none, are accepted.
void TFileReleaseOwnerArchive(HTFILE* file);
// The whole file in a new block of its size + `extra` zeroed bytes (allocator stack; free with
// Kestrune::Memory::Free). False when it cannot be opened or read.
[[nodiscard]] bool TFileLoadFile(HTARCHIVE archive, const char* name, void** buffer, std::uint32_t* size,
                                 std::uint32_t extra);
// Points the file's stored bytes at `source` (one reference taken, the old source's dropped) from offset
// (sizeHigh << 32 | sizeLow) on. False when the file has no data handler (a disk or memory file).
[[nodiscard]] bool TFileSetRawSource(HTFILE* file, HTFILE* source, std::uint32_t offsetLow, std::uint32_t offsetHigh);

// The block flags of an entry that callers read (TFileGetFileFlags) or give (TFileCreateFile,
// TFileOpenVardoCompressor).
enum TFileEntryFlag : std::uint32_t {
  TFILE_ENTRY_EXISTS = 0x80000000,
  TFILE_ENTRY_SECTOR_CHECKSUMS = 0x04000000,  // every sector carries a checksum
  TFILE_ENTRY_DELETE_MARKER = 0x02000000,
  TFILE_ENTRY_SINGLE_UNIT = 0x01000000,  // stored in one piece, not in sectors
  TFILE_ENTRY_DELTA = 0x00100000,        // stored as a patch of the file of an earlier archive
  TFILE_ENTRY_DELTA_MASK = 0x00F00000,   // any delta kind
  TFILE_ENTRY_CIPHER_MASK = 0x000F0000,  // any bit: the stored bytes are enciphered with the file key
  TFILE_ENTRY_COMPRESSED = 0x00000200,   // compressed through the compression dispatcher
};

// The files an archive keeps about itself beside the data.
inline constexpr const char* TFILE_LISTFILE_NAME = "(listfile)";
inline constexpr const char* TFILE_ATTRIBUTES_NAME = "(attributes)";
inline constexpr const char* TFILE_SIGNATURE_NAME = "(signature)";
inline constexpr const char* TFILE_PATCH_METADATA_NAME = "(patch_metadata)";
// Whether `name` names one of them (ignoring letter case, as lookups do).
[[nodiscard]] bool TFileIsSpecialFileName(const char* name);

// --- Writing ------------------------------------------------------------------------------------------

// TFileCreateFile flags: block flags of the new entry (TFileEntryFlag: compressed, single unit, cipher
// and delta bits) plus these options.
enum TFileCreateFlag : std::uint32_t {
  TFILE_CREATE_FILE_REPLACE = 0x1,        // remove an entry of the same name first
  TFILE_CREATE_FILE_ON_DISK = 0x2,        // create a disk file (relative names in the base path) instead
  TFILE_CREATE_FILE_LOCKING = 0x20,       // the file's IO stack gets the locking layer
  TFILE_CREATE_FILE_NO_CHECKSUM = 0x400,  // no whole-file CRC-32 or MD5 for this file
};

// Changes stay in memory and in data appended at the archive's data end until the last reference to the
// archive goes (TFileCloseArchive), which writes "(listfile)", "(attributes)" and all tables back and
// then a new header. Before the first change the archive's header and the bytes a change may overwrite
// are saved beside it (".writeCacheBackup") and its magic is zeroed, so an interrupted write-back is
// undone at the next open. Only archives opened with TFILE_OPEN_WRITABLE (or created) can be changed;
// one whose tables did not load refuses (TFILE_ERROR_NOT_ARCHIVE).

// Creates `name` ('/' stored as '\') announcing `fileSize` bytes; *file receives a handle to write the
// bytes through (TFileWriteFile, in order) and TFileCloseFile finishes the entry and reports whether it
// could. A name holding CR or LF is refused. Without TFILE_CREATE_FILE_REPLACE an existing entry of the
// name fails the call. Errors: TFILE_ERROR_FILE_INVALID (the file could not be set up), the codes of
// the archive checks; too little free space fails before anything changes.
[[nodiscard]] bool TFileCreateFile(HTARCHIVE archive, const char* name, std::uint64_t fileSize, std::uint32_t flags,
                                   HTFILE** file);
// Deletes `name` from the archive it is found in (or, with flags that find it on disk, from disk):
// 1 deleted from an archive, 2 from disk, 0 failure (TFILE_ERROR_FILE_NOT_FOUND, TFILE_ERROR_NOT_OPENABLE,
// TFILE_ERROR_INVALID_PARAMETER without an archive and without TFILE_FIND_NO_ARCHIVES, or with flag 2).
std::int32_t TFileDeleteFile(HTARCHIVE archive, const char* name, std::uint32_t flags);
// An entry that records the deletion of `name`: lookups of the name over all archives stop at it.
[[nodiscard]] bool TFileCreateDeleteMarker(HTARCHIVE archive, const char* name);
// Copies an open file into `target` as `name` (creation flags as TFileCreateFile; flag 2 forces the
// slow path), its stored bytes unchanged when both archives share the sector size and the file is not
// enciphered, else through decompression and compression. Starts at `sourceOffset` of the source.
[[nodiscard]] bool TFileCopyFile(HTFILE* source, HTARCHIVE target, const char* name, std::uint32_t flags,
                                 std::uint64_t sourceOffset);
[[nodiscard]] bool TFileCanCopyFileFast(HTFILE* source, HTARCHIVE target, std::uint32_t flags,
                                        std::uint64_t sourceOffset);
// Copies sizes, flags, time stamp, CRC-32, MD5, marker and delta flag of `source`'s entry into the entry
// of `target`, a file being created by a copy; false without both units.
[[nodiscard]] bool TFileCopyFileEntry(HTFILE* source, HTFILE* target);
// A file that compresses through the archive's settings (sector size, compression list, checksums)
// without becoming a file of it: announce `fileSize` bytes with block flags in `flags` (plus the options
// 0x20 locking and 0x400 no checksum), point it at where its stored bytes go with TFileSetRawSource, write
// it, and read its finished entry (sizes, flags, CRC-32, MD5) from the handle before closing it.
// TFILE_ERROR_FILE_INVALID when it cannot be set up.
[[nodiscard]] bool TFileOpenVardoCompressor(HTARCHIVE archive, std::uint64_t fileSize, std::uint32_t flags,
                                            HTFILE** file);
// The time stamp (FILETIME) "(attributes)" keeps for a file being written; false without a unit of a
// writable archive.
[[nodiscard]] bool TFileSetFileTime(HTFILE* file, std::uint64_t fileTime);
// The data end of the file's archive grows by the file's stored size and its reservation shrinks.
[[nodiscard]] bool TFileAccountFileSpace(HTFILE* file);

// Creation parameters of a new archive (TFileCreateArchiveOnIOUnit).
struct TFileArchiveCreateParams {
  std::uint32_t sectorSize = 0x4000;
  std::uint8_t compressTables = 0;
  std::uint8_t extendedHeader = 0;  // version 3 header (with HET and BET tables)
  std::uint32_t md5ChunkSize = 0;   // above 0: version 3 with MD5 chunks
  std::uint8_t setFileSizeOnWrite = 1;
  std::uint64_t minimumFileSize = 0;
};

// A new, empty archive on a unit opened for writing (TFileCreateDiskFile), with `userDataSize` bytes of
// user data before it. It becomes a valid archive on disk only when its last reference is released and
// its tables are written; until then its header's magic is zero. Without `params` the sector size is
// 4096 and the header version 1. Errors: TFILE_ERROR_INVALID_PARAMETER for unusable parameters.
[[nodiscard]] bool TFileCreateArchiveOnIOUnit(const HTFILE& unit, const char* name, std::int32_t priority,
                                              std::uint32_t userDataSize, HTARCHIVE* archive,
                                              const TFileArchiveCreateParams* params);

// --- Enumeration ----------------------------------------------------------------------------------------

// Names of an archive's files (from its "(listfile)") or of a folder's entries, optionally limited to
// `folder`. Fails with TFILE_ERROR_INVALID_PARAMETER without FILES or FOLDERS; a name-order enumerator of
// an archive whose name list is incomplete cannot be opened (block order can).
[[nodiscard]] bool TFileOpenArchiveEnumerator(HTARCHIVE archive, const char* folder, std::uint32_t flags,
                                              HTENUMERATOR* enumerator);
// TFileEnumeratorResult; the name is written after the folder prefix, bounded and terminated.
std::int32_t TFileEnumeratorNext(HTENUMERATOR enumerator, char* buffer, std::size_t length);
[[nodiscard]] bool TFileCloseArchiveEnumerator(HTENUMERATOR enumerator);
