// The alignment that unbuffered (O_DIRECT) transfers need, and the block size files take room in. Kept
// apart from HostFileInfo.cpp: the kernel's statx record, which carries the direct-IO alignment, and the C
// library's cannot share a file.
#include <fcntl.h>
#include <linux/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Source/System/File/HostFileLayer.h"
#include "Source/Platform/HostFile/HostPath.h"

namespace Kestrune::HostFile {
namespace {

constexpr std::uint32_t SmallestAlignment = 512;
constexpr std::uint32_t LargestAlignment = 65536;
constexpr std::uint32_t UsualAlignment = 4096;

bool IsUsable(std::uint64_t alignment) {
  return alignment >= SmallestAlignment && alignment <= LargestAlignment && (alignment & (alignment - 1)) == 0;
}

// The file system's direct-IO alignment (offsets and memory alike), or 0 when it reports none.
std::uint32_t ReportedAlignment(const char* hostPath) {
  struct statx status {};
  if (syscall(SYS_statx, AT_FDCWD, hostPath, 0, STATX_DIOALIGN, &status) != 0) return 0;
  if ((status.stx_mask & STATX_DIOALIGN) == 0) return 0;
  return std::max(status.stx_dio_offset_align, status.stx_dio_mem_align);
}

}  // namespace

std::uint32_t UnbufferedAlignment(const char* path) {
  HostPath host;
  if (path == nullptr || ResolvePath(path, &host) != PathResult::Ok) return UsualAlignment;
  // The volume is the one of the file, or of the nearest folder that exists.
  struct statvfs volume;
  if (!StatNearestVolume(&host, &volume)) return UsualAlignment;
  std::uint32_t reported = ReportedAlignment(host.text);
  if (IsUsable(reported)) return reported;
  // Block sizes are multiples of the device's logical block size, so a transfer aligned to one is
  // aligned to the other.
  if (IsUsable(volume.f_bsize)) return static_cast<std::uint32_t>(volume.f_bsize);
  return UsualAlignment;
}

std::uint32_t VolumeBlockSize(const char* path) {
  HostPath host;
  struct statvfs volume;
  if (path == nullptr || ResolvePath(path, &host) != PathResult::Ok || !StatNearestVolume(&host, &volume))
    return UsualAlignment;
  const std::uint64_t block = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
  return block >= SmallestAlignment && block <= (1u << 24) ? static_cast<std::uint32_t>(block) : UsualAlignment;
}

}  // namespace Kestrune::HostFile
