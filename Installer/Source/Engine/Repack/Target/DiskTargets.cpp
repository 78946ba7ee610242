/*
 * Writes install outputs to disk files through a shared base and two targets, one for plain files
 * and one for files split into a data and a resource fork. Opening stores an Output under its file
 * handle, writing looks it up by that handle, and Close or AbortWrite takes it out again. A failed
 * write is remembered in the Output and makes Close empty the file. The table and the write
 * tallies are guarded by outputsLock_, while the file writes themselves run outside it.
 * ReleaseTarget comes last: it closes what is still open and deletes the target.
 */
#include "Installer/Source/Engine/Repack/Target/DiskTargets.h"

#include <memory>
#include <new>

#include "Installer/Source/State/InstallerState/InstallerState.h"
#include "Installer/Source/Engine/FileList/Operations/FileOperation.h"
#include "Installer/Source/Engine/Progress/ProgressDisplay.h"
#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Engine/Repack/Target/RepackObjects.h"
#include "Source/System/Process/Process.h"
#include "Source/System/String/PathText.h"
#include "Source/System/String/String.h"
#include "Source/System/Thread/Thread.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint64_t BlockBytes = 4096;
// Each half of the blinking notice.
constexpr std::uint32_t BlinkMilliseconds = 500;
constexpr std::size_t TypeAndCreatorLength = 8;

// Reads the first four characters with the first as the highest byte: "TEXT" gives 0x54455854. The
// text must hold at least four, as nothing is checked here. Going through unsigned char keeps a
// byte above 0x7F from being sign-extended over the others.
std::uint32_t BigEndianWord(std::string_view text) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(text[3]));
}

// Reads a word that starts offsetFromEnd bytes before end, lowest byte first: 78 56 34 12 gives
// 0x12345678. The caller must make sure that the buffer reaches back that far and that the offset
// is at least 4.
std::uint32_t LittleEndianWordBeforeEnd(const std::uint8_t* end, std::size_t offsetFromEnd) {
  const std::uint8_t* word = end - offsetFromEnd;
  return std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 | std::uint32_t{word[2]} << 16 |
         std::uint32_t{word[3]} << 24;
}

void PostLocalized(const char* key) { PostProgressStatusText(FormatLocalized(key), nullptr, true); }

// Empties the file, then closes it: the empty placeholder stays, never a file with part of its bytes.
InstallerStatus EmptyAndClose(InstallerFile& file) {
  InstallerStatus status = file.Resize(0);
  status.MergeWorse(file.Close());
  return status;
}

}  // namespace

// Rounds up to whole 4096-byte blocks: 5000 leaves a rest of 904, so 3192 are added to make 8192.
// Zero and exact multiples stay as they are.
std::uint64_t RoundUpToBlocks(std::uint64_t bytes) {
  const std::uint64_t rest = bytes % BlockBytes;
  return rest == 0 ? bytes : bytes + (BlockBytes - rest);
}

// --- DiskTarget -------------------------------------------------------------------------------------------

InstallerStatus DiskTarget::ConflictCheckFile(std::string_view outputName) {
  InstallerStatus status = ValidateOutputName(outputName);
  if (status.IsError()) return status;
  return RegisterFile(OutputPath(outputName));
}

RepackTargetOpenResult DiskTarget::OpenOutput(std::string_view outputName, bool resourceFork,
                                              std::uint64_t announcedSize) {
  RepackTargetOpenResult result;
  result.status = ValidateOutputName(outputName);
  if (result.status.IsError()) return result;
  auto output = std::make_unique<Output>();
  output->resourceFork = resourceFork;
  output->announcedSize = announcedSize;
  // Write threads open their outputs side by side; only the table of open outputs is shared.
  const std::string path = context_.GetConflictManager().GetPathInPass(context_.GetPass(), OutputPath(outputName));
  result.status = resourceFork ? output->file.OpenRF(path) : output->file.Open(path);
  if (result.status.IsError()) return result;
  result.handle = output->file.GetHandle();
  std::lock_guard<std::mutex> lock(outputsLock_);
  // The table is filled only after a successful open, so a failed one leaves no entry behind.
  // Because it holds pointers, an Output stays at its address while other entries come and go.
  outputs_[result.handle] = std::move(output);
  return result;
}

// The returned pointer is used after the lock is gone. It stays valid until the same handle is
// closed, aborted or released, so none of these may overlap a write to that handle.
DiskTarget::Output* DiskTarget::FindOutput(HTFILE* handle) {
  std::lock_guard<std::mutex> lock(outputsLock_);
  const auto found = outputs_.find(handle);
  return found != outputs_.end() ? found->second.get() : nullptr;
}

// Lookup and removal happen under one lock, so just one caller gets the Output; a second Close or
// AbortWrite on the handle finds nothing and reports success.
std::unique_ptr<DiskTarget::Output> DiskTarget::TakeOutput(HTFILE* handle) {
  std::lock_guard<std::mutex> lock(outputsLock_);
  const auto found = outputs_.find(handle);
  if (found == outputs_.end()) return nullptr;
  std::unique_ptr<Output> output = std::move(found->second);
  outputs_.erase(found);
  return output;
}

InstallerStatus DiskTarget::WriteOutput(HTFILE* handle, Output* output, const void* data, std::uint32_t size,
                                        std::int64_t offset) {
  if (output == nullptr) {
    return ErrorStatus(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (DiskTarget::Write)",
                                       handle != nullptr ? handle->GetName() : ""));
  }
  // A negative offset means writing on at the file's current position; zero or more names the
  // place to write.
  InstallerStatus status = offset < 0 ? output->file.Overwrite(size, data)
                                      : output->file.OverwriteAt(static_cast<std::uint64_t>(offset), size, data);
  std::lock_guard<std::mutex> lock(outputsLock_);
  // The size is added even when the write failed, so this tallies bytes received. The first
  // failure is kept, and later ones do not replace it.
  output->bytesWritten += size;
  if (status.IsError() && !output->writeFailure.IsError()) output->writeFailure = status;
  return status;
}

InstallerStatus DiskTarget::Close(HTFILE* handle) {
  std::unique_ptr<Output> output = TakeOutput(handle);
  if (output == nullptr) return InstallerStatus();
  if (output->writeFailure.IsError()) {
    IgnoreStatus(EmptyAndClose(output->file), "the write failure is what is reported");
    return output->writeFailure;
  }
  context_.GetRepackObjects().state.Counters().AddBytes(RoundUpToBlocks(CountedBytes(*output)));
  return output->file.Close();
}

InstallerStatus DiskTarget::AbortWrite(HTFILE* handle) {
  std::unique_ptr<Output> output = TakeOutput(handle);
  return output != nullptr ? EmptyAndClose(output->file) : InstallerStatus();
}

// Walks the table without the lock, so no other thread may still be using the target. The object
// is gone on return, and the caller's pointer with it.
InstallerStatus DiskTarget::ReleaseTarget() {
  // An output left open (a cancel between Open and Close) is closed with its pending data flushed.
  for (auto& [handle, output] : outputs_) {
    IgnoreStatus(output->file.CommitAndClose(), "an output left open belongs to a cancelled run, which is undone");
    IgnoreStatus(output->file.Close(), "committed and closed just before");
  }
  outputs_.clear();
  delete this;
  return InstallerStatus();
}

// --- FileTarget -------------------------------------------------------------------------------------------

FileTarget* FileTarget::Create(OperationContext& context, const ConflictResolution& conflict,
                               const UninstallInfo& uninstall) {
  // Gives null when memory runs out instead of throwing, so the caller has to check.
  return new (std::nothrow) FileTarget(context, conflict, uninstall);
}

RepackTargetOpenResult FileTarget::Open(std::string_view outputName, std::string_view, std::uint64_t size,
                                        std::string_view attributes, std::uint32_t) {
  RepackTargetOpenResult result = OpenOutput(outputName, false, size);
  if (result.status.IsError()) return result;
  Output* output = FindOutput(result.handle);
  // The value must be exactly eight characters: "TEXTttxt" sets type "TEXT" and creator "ttxt",
  // and other lengths are passed over. If setting them fails, the handle is still returned and its
  // output stays open in the table.
  ForEachAttributePair(attributes, [&](std::string_view name, std::string_view value) {
    if (name != "type_and_creator" || value.size() != TypeAndCreatorLength) return;
    result.status.MergeWorse(output->file.SetTypeAndCreator(BigEndianWord(value), BigEndianWord(value.substr(4))));
  });
  return result;
}

InstallerStatus FileTarget::Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t offset) {
  return WriteOutput(handle, FindOutput(handle), data, size, offset);
}

// Holds the install while the program at the output path is running, and returns at once if
// nothing is there or it is not running.
InstallerStatus FileTarget::Preflight(std::string_view outputName) {
  const std::string path = OutputPath(outputName);
  if (context_.GetConflictManager().GetPathStateClass(0, path) == KindNothing ||
      !Process::IsProcessRunning(context_.Objects().processes, path.c_str())) {
    return InstallerStatus();
  }
  for (std::uint32_t waited = 0; Process::IsProcessRunning(context_.Objects().processes, path.c_str()); ++waited) {
    if (context_.GetRun().IsCancelRequested()) return CancelledStatus(FormatLocalized("{FilesMustBeClosed}"));
    // One round sleeps twice for 500 ms, so waited counts roughly in seconds. With a limit of 3
    // the notice blinks three times, and the fourth check that still finds the program running
    // fails.
    if (waited == preflightWaitSeconds_) {
      // An unattended install must not wait for ever on a program nobody closes.
      return ErrorStatus(FormatLocalized("{FilesMustBeClosed} %s (FileTarget::Preflight)", ToShownPath(path)));
    }
    PostLocalized("{WaitingForFileClose}");
    Thread::Sleep(BlinkMilliseconds);
    PostProgressStatusText("", nullptr, true);
    Thread::Sleep(BlinkMilliseconds);
  }
  // The last blink left the status text blank, so a new one is posted.
  PostLocalized("{PreparingToInstall}");
  return InstallerStatus();
}

// --- ForkTarget -------------------------------------------------------------------------------------------

ForkTarget* ForkTarget::Create(OperationContext& context, const ConflictResolution& conflict,
                               const UninstallInfo& uninstall, std::string_view) {
  return new (std::nothrow) ForkTarget(context, conflict, uninstall);
}

RepackTargetOpenResult ForkTarget::Open(std::string_view outputName, std::string_view sourceName, std::uint64_t size,
                                        std::string_view, std::uint32_t) {
  // The fork is chosen by the source's file name, not the output name, and in any letter case:
  // "rf.Icon" opens the resource fork.
  const std::string fileName = File::GetFileName(std::string(sourceName).c_str());
  const bool dataFork = String::EqualsNoCaseN(fileName.c_str(), "DF.", 3);
  const bool resourceFork = String::EqualsNoCaseN(fileName.c_str(), "RF.", 3);
  if (!dataFork && !resourceFork) {
    RepackTargetOpenResult result;
    result.status = ErrorStatus(FormatLocalized(
        "Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed with either "
        "\"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
        ToShownPath(sourceName)));
    return result;
  }
  return OpenOutput(outputName, resourceFork, size);
}

// Looks for a trailer at the end of a data fork and applies the file attributes in it. The offset
// is ignored, so chunks must arrive in order. The trailer is recognized only if it lies whole
// within the chunk that brings the received bytes to the announced size.
InstallerStatus ForkTarget::Write(HTFILE* handle, const void* data, std::uint32_t size, std::int64_t) {
  Output* output = FindOutput(handle);
  // WriteOutput turns the missing output into an error, before anything below dereferences it.
  if (output == nullptr) return WriteOutput(handle, output, data, size);
  InstallerStatus status;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const bool endsTheFork = output->bytesWritten + size == output->announcedSize;
  if (!output->resourceFork && endsTheFork && size >= ForkTrailer::Size &&
      LittleEndianWordBeforeEnd(bytes + size, ForkTrailer::MagicOffset) == ForkTrailer::Magic) {
    const std::uint8_t* end = bytes + size;
    const std::uint32_t flags = LittleEndianWordBeforeEnd(end, ForkTrailer::FlagsOffset);
    if (flags & ForkTrailer::FlagTypeAndCreator) {
      status.MergeWorse(output->file.SetTypeAndCreator(LittleEndianWordBeforeEnd(end, ForkTrailer::TypeOffset),
                                                       LittleEndianWordBeforeEnd(end, ForkTrailer::CreatorOffset)));
    }
    // The upper 16 bits of the flags word carry the Finder flags themselves: 0x4000 in the upper
    // half is passed on as 0x4000.
    if (flags & ForkTrailer::FlagFinderFlags) status.MergeWorse(output->file.SetFinderFlags(flags >> 16));
    if (status.IsError()) return status;
    // With this flag the trailer is cut off and never reaches the file; without it the chunk is
    // written whole, trailer included.
    if (flags & ForkTrailer::FlagNotData) {
      // The trailer still counts as received, so the announced size stays the end of the fork.
      InstallerStatus written = WriteOutput(handle, output, data, size - static_cast<std::uint32_t>(ForkTrailer::Size));
      output->bytesWritten += ForkTrailer::Size;
      status.MergeWorse(written);
      return status;
    }
  }
  status.MergeWorse(WriteOutput(handle, output, data, size));
  return status;
}

}  // namespace Kestrune::Installer
