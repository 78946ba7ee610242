// The host file layer's table: each operation of the file stack to the function of its phase
// (HostFileOperations.h says which file holds which), and the process's umask.
#include "Source/System/File/HostFileLayer.h"

#include <cstdio>

#include "Source/Platform/HostFile/HostModes.h"
#include "Source/Platform/HostFile/HostFileOperations.h"

namespace Kestrune::HostFile {
namespace {

using namespace Kestrune::File;
using namespace Kestrune::HostFile::Operations;

// Gives the unused operation a function that reports an error, so a request for it ends as a
// failed call.
bool Unused(FileSystemLayer*, FileRequest*) { return Fail(Debug::ErrorUnsupported); }
// Succeeds without doing anything, since the table below is constant and this layer's template
// holds nothing to release.
bool Shutdown(FileSystemLayer*, FileRequest*) { return true; }

}  // namespace

// Reads the mask from the kernel's status text because umask() can only tell it by setting a new
// one, which would for a moment change the mode of files that other threads create.
mode_t ProcessUmask() {
  // The "e" closes the descriptor on exec, so a program started by another thread meanwhile does
  // not inherit it.
  std::FILE* status = std::fopen("/proc/self/status", "re");
  // The answer when the file cannot be opened or has no such line. With it a folder asked for with
  // 0775 gets 0755.
  unsigned mask = 022;
  if (status == nullptr) return mask;
  char line[256];
  // A line longer than the buffer arrives in pieces, each tested on its own; this is harmless, as
  // the wanted line is short.
  while (std::fgets(line, sizeof line, status) != nullptr) {
    // The value is octal: "0022" gives 18 in decimal, which is 022. The space in the format also
    // matches the tab after the colon, and a line that does not match leaves the mask as it was.
    if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
  }
  std::fclose(status);
  return static_cast<mode_t>(mask);
}

// Built at compile time (constinit), so code that runs during static initialisation can already
// use it, whatever the order of the source files. The functions share one signature and take their
// arguments from the request: a close, for example, reaches Close, which finds its record through
// the request's file. An operation added to this layer needs its pair here, or its function is not
// reached through the table.
constinit const FileSystemLayer HostFileSystemLayer =
    Layer::MakeTemplate(&HostFileSystemLayer, {
                                                  {OperationSetWorkingDirectory, &SetWorkingDirectory},
                                                  {OperationClose, &Close},
                                                  {OperationUnused, &Unused},
                                                  {OperationGetWorkingDirectory, &GetWorkingDirectory},
                                                  {OperationEnumerate, &Enumerate},
                                                  {OperationGetType, &GetType},
                                                  {OperationFlush, &Flush},
                                                  {OperationGetInfo, &GetInfo},
                                                  {OperationGetFreeSpace, &GetFreeSpace},
                                                  {OperationGetPosition, &GetPosition},
                                                  {OperationGetRootLength, &GetRootLength},
                                                  {OperationIsAbsolutePath, &IsAbsolutePath},
                                                  {OperationIsReadOnly, &IsReadOnly},
                                                  {OperationMakeAbsolutePath, &MakeAbsolutePath},
                                                  {OperationCreateDirectory, &CreateDirectory},
                                                  {OperationMove, &Move},
                                                  {OperationCopy, &Copy},
                                                  {OperationOpen, &Open},
                                                  {OperationRead, &Read},
                                                  {OperationReadAt, &ReadAt},
                                                  {OperationRemoveDirectory, &RemoveDirectory},
                                                  {OperationReopen, &Reopen},
                                                  {OperationSetSize, &SetSize},
                                                  {OperationSetInfo, &SetInfo},
                                                  {OperationSetPosition, &SetPosition},
                                                  {OperationDelete, &Delete},
                                                  {OperationWrite, &Write},
                                                  {OperationWriteAt, &WriteAt},
                                                  {OperationShutdown, &Shutdown},
                                                  {OperationSyncFolder, &SyncFolder},
                                                  {OperationSyncVolume, &SyncVolume},
                                              });

}  // namespace Kestrune::HostFile
