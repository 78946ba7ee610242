// Folders: making them (with their parents), removing them and listing their entries.
#include "Source/Platform/HostFile/HostFileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Source/Platform/HostFile/HostPath.h"
#include "Source/System/File/EntryList.h"
#include "Source/System/File/File.h"

namespace Kestrune::HostFile::Operations {

using namespace Kestrune::File;

namespace {

// New folders: never writable by others (the umask may take more away).
constexpr mode_t NewFolderMode = 0775;

// Makes one folder. True when it exists afterwards, whoever made it: a refusal ("access denied",
// "exists") counts only when the folder is then really there. A folder made with the shared rights
// (`secure`) gets the mode of every other folder, the umask applied: the rights granted to every user
// are what the permissions stand-in records, never more mode bits than the user lets programs give.
bool MakeFolder(const char* text, bool /*secure*/) {
  if (mkdir(text, NewFolderMode) == 0) return true;
  struct stat status;
  return stat(text, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool CreateDirectory(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  if (!request->createParents) return MakeFolder(host.text, request->secure) || Fail(Debug::ErrorFailed);
  // Walk up to the nearest existing folder (a file on the way fails), then make each folder down.
  char* text = host.text;
  bool found = false;
  for (;;) {
    struct stat status;
    if (stat(text, &status) == 0) {
      if (!S_ISDIR(status.st_mode)) return Fail(Debug::ErrorFailed);
      found = true;
      break;
    }
    char* cut = std::strrchr(text, '/');
    if (errno != ENOENT || cut == nullptr || cut == text) break;
    *cut = '\0';
  }
  if (!found && !MakeFolder(text, request->secure)) return Fail(Debug::ErrorFailed);
  for (std::size_t made = std::strlen(text); made < host.length; made = std::strlen(text)) {
    text[made] = '/';
    if (!MakeFolder(text, request->secure)) return Fail(Debug::ErrorFailed);
  }
  return true;
}

bool RemoveDirectory(FileSystemLayer*, FileRequest* request) {
  if (request->createParents) return RemoveDirectoryTree(request->path, false);
  HostPath host;
  if (request->path == nullptr || ResolvePath(request->path, &host) != PathResult::Ok) return Fail(Debug::ErrorFailed);
  struct stat status;
  if (lstat(host.text, &status) == 0 && S_ISLNK(status.st_mode)) {
    // A link to a folder stands for the folder; removing it removes the link only.
    return (stat(host.text, &status) == 0 && S_ISDIR(status.st_mode) && unlink(host.text) == 0) ||
           Fail(Debug::ErrorFailed);
  }
  return rmdir(host.text) == 0 || Fail(Debug::ErrorFailed);
}

bool Enumerate(FileSystemLayer*, FileRequest* request) {
  HostPath host;
  if (request->path == nullptr || request->enumerateCallback == nullptr ||
      ResolvePath(request->path, &host) != PathResult::Ok)
    return Fail(Debug::ErrorFailed);
  DIR* folder = opendir(host.text);
  if (folder == nullptr) return Fail(Debug::ErrorFailed);
  EntryList entries;
  bool listed = true;
  while (dirent* entry = readdir(folder)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    struct stat status;
    if (entry->d_type == DT_UNKNOWN)
      isDirectory = fstatat(dirfd(folder), name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    listed = entries.Add(name, isDirectory);
    if (!listed) break;
  }
  closedir(folder);
  if (!listed) return Fail(Debug::ErrorFailed);
  entries.SortByName();
  for (std::size_t index = 0; index < entries.Count(); ++index) {
    FileEnumerateEntry entry{request->path, entries.Name(index), request->enumerateUserValue,
                             entries.IsDirectory(index)};
    if (!request->enumerateCallback(entry)) return false;
  }
  return true;
}

}  // namespace Kestrune::HostFile::Operations
