/*
 * Chooses a reader by a file's leading bytes and carries its status back to callers, some of which
 * want only a yes or no. The two outermost functions check their arguments, then go through
 * ReadFixedFileVersion and ReadExecutableFileVersion, which opens the path, to the byte check in
 * ReadExecutableVersion.
 */
#include "Installer/Source/Product/ExecutableVersion/ExecutableVersion.h"

#include <cstring>

#include "Installer/Source/Product/ExecutableVersion/internal/ElfVersionNote.h"
#include "Installer/Source/Product/ExecutableVersion/PeResources.h"

namespace Kestrune::Installer::Version {

BinaryReadStatus ReadExecutableVersion(BinaryInput& input, VersionNumber* version) {
  std::uint8_t magic[4] = {};
  // Two bytes are asked for first, so a two-byte file still gets checked for MZ while an empty one
  // ends here.
  if (!input.ReadAt(0, magic, 2)) return BinaryReadStatus::NotHandled;
  if (magic[0] == 'M' && magic[1] == 'Z') return ReadPeFileVersion(input, version);
  if (input.ReadAt(0, magic, 4) && std::memcmp(magic,
                                               "\x7F"
                                               "ELF",
                                               4) == 0)
    return ReadElfVersionNote(input, version);
  return BinaryReadStatus::NotHandled;
}

BinaryReadStatus ReadExecutableFileVersion(const char* path, VersionNumber* version) {
  FileInput input;
  if (path == nullptr || !input.Open(path)) return BinaryReadStatus::Unreadable;
  return ReadExecutableVersion(input, version);
}

bool ReadFixedFileVersion(const char* path, VersionNumber* version) {
  return ReadExecutableFileVersion(path, version) == BinaryReadStatus::Found;
}

bool GetExecutableVersion(const char* path, VersionNumber* version) {
  if (version == nullptr || path == nullptr || *path == '\0') return false;
  return ReadFixedFileVersion(path, version);
}

bool TryGetExecutableVersion(const char* path, VersionNumber* version) {
  // Reading into a local keeps a null output away from the readers.
  VersionNumber read;
  if (path == nullptr || *path == '\0' || !ReadFixedFileVersion(path, &read)) return false;
  if (version != nullptr) *version = read;
  return true;
}

}  // namespace Kestrune::Installer::Version
