#include "Installer/Source/Engine/Repack/Jobs/TransferJobs.h"

#include "Installer/Source/Foundation/Paths/Paths.h"
#include "Installer/Source/Engine/Repack/Jobs/JobData.h"
#include "Installer/Source/Foundation/Symbols/FormatLocalized.h"
#include "Installer/Source/Foundation/Text/FormatString.h"
#include "Source/Packages/vardo/TFileDiskFiles.h"
#include "Source/System/Debug/ErrorRecord.h"
#include "Source/System/Hash/MD5.h"

namespace Kestrune::Installer {

namespace {

constexpr std::uint64_t LargestBuffer = 0xFFFFFFFFu;

// Makes a memory unit over `block` the raw source of `file`; the file keeps the only reference to it.
bool PointAtMemory(HTFILE* file, String::DynamicBuffer& block) {
  HTFILE* unit = nullptr;
  if (!TFileOpenMemoryIOUnit(&unit, &block)) return false;
  const bool pointed = TFileSetRawSource(file, unit, 0, 0);
  Kestrune::Debug::IgnoreFailure(TFileCloseFile(unit), "the file holds its own reference to its source");
  return pointed;
}

// The buffer moves on to other jobs and may die first: the handle must not point at it any more.
void DetachFromMemory(HTFILE* file) {
  Kestrune::Debug::IgnoreFailure(TFileSetRawSource(file, nullptr, 0, 0),
                                 "detaching only fails for a file without stored bytes");
}

void ReportMediaFailure(InstallerJob& job, const char* warningFormat, const char* errorFormat, HTFILE* file) {
  const std::int32_t error = Debug::GetLastErrorCode();
  const std::string name = JobFileName(file);
  job.ReportFailure(ErrorStatusWithDetail(FormatLocalized(errorFormat, error, name, GetVolumeOfPath(name)),
                                          StatusDetail(JobMediaErrorCode, "")),
                    FormatString(warningFormat, error, name));
}

// A failed check of the bytes read leaves them in no streamed file: the stored bytes of the source
// (the handle the read job read them through) are marked missing there.
bool CheckedOrMarkedRemote(bool checked, const HTFileJobData* source) {
  if (checked) return true;
  if (source != nullptr)
    Kestrune::Debug::IgnoreFailure(TFileMarkFileRemote(source->GetHandle()),
                                   "bytes the streaming storage does not hold have nothing to mark");
  return false;
}

}  // namespace

bool DecompressJob::Execute() {
  auto* source = GetInputAs<HTFileJobData>(0);
  auto* stored = GetInputAs<ManagedBuffer>(1);
  HTFILE* file = source != nullptr ? source->GetHandle() : nullptr;
  bool done = file != nullptr && stored != nullptr && PointAtMemory(file, stored->Block());
  Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer());
  if (done) {
    const std::uint64_t size = file->GetFileSize();
    done = size <= LargestBuffer && output->Allocate(static_cast<std::uint32_t>(size));
    const BlockRun decoded =
        !done ? BlockRun::Failed : RunInBlocks(Objects(), size, [&](std::uint64_t at, std::uint32_t length) {
          std::uint32_t read = 0;
          return TFileReadFile(file, output->Data() + at, length, &read) && read == length;
        });
    // The stored source still holds its archive, and with it the MD5 the archive's check took of
    // bytes stored as is.
    const HTFileJobData* storedSource = GetInputAs<HTFileJobData>(StoredSourceInput);
    std::uint8_t checkRead[Hash::MD5DigestSize];
    const bool hashedByCheck = storedSource != nullptr && TFileGetCheckReadMD5(storedSource->GetHandle(), checkRead);
    done = decoded == BlockRun::Done &&
           CheckedOrMarkedRemote(TFileCheckFileChecksums(file, output->Data(), output->Size(), &WorkPoolMD5Lanes(),
                                                         hashedByCheck ? checkRead : nullptr),
                                 storedSource);
    DetachFromMemory(file);
    if (decoded == BlockRun::Stopped) return false;
  }
  if (!done) {
    ReportMediaFailure(*this, "WARNING: error %d decompressing %s from disk ",
                       "{MediaError%dReading%sonDisk%s} : DecompressJob::Execute()", file);
    return false;
  }
  source->Close();
  SetOutput(output);
  return true;
}

bool DecompressJob::KeepsSuccessorOnThread() const {
  const auto* bytes = dynamic_cast<const ManagedBuffer*>(GetOutput().Get());
  return bytes != nullptr && bytes->Size() <= SmallOutputBytes;
}

bool CompressJob::Execute() {
  auto* compressorData = GetInputAs<HTFileJobData>(0);
  auto* bytes = GetInputAs<ManagedBuffer>(1);
  HTFILE* compressor = compressorData != nullptr ? compressorData->GetHandle() : nullptr;
  Jobs::RefPtr<ManagedBuffer> output(new ManagedBuffer());
  bool done = compressor != nullptr && bytes != nullptr && TFileSetFileSize(compressor, bytes->Size(), 0);
  if (done) {
    const std::uint64_t size = compressor->GetFileSize();
    done = size <= LargestBuffer && output->Allocate(static_cast<std::uint32_t>(size));
  }
  if (done && PointAtMemory(compressor, output->Block())) {
    // The entry takes its bytes in order, so they can go in block by block.
    const BlockRun compressed = RunInBlocks(Objects(), bytes->Size(), [&](std::uint64_t at, std::uint32_t length) {
      return TFileWriteFile(compressor, bytes->Data() + at, length);
    });
    DetachFromMemory(compressor);
    if (compressed == BlockRun::Stopped) return false;
    done = compressed == BlockRun::Done;
    output->Recount();  // the memory unit grows the block when the stored form is the larger
    const std::uint64_t storedSize = compressor->GetFileCompressedSize();
    done = done && storedSize <= LargestBuffer && output->Resize(static_cast<std::uint32_t>(storedSize));
  } else {
    done = false;
  }
  if (!done) {
    ReportMediaFailure(*this, "WARNING: error %d compressing %s ",
                       "{MediaError%dReading%sonDisk%s} : CompressJob::Execute", compressor);
    return false;
  }
  output->Attach(*compressor);
  SetOutput(output);
  return true;
}

bool BlockEntryJob::Execute() {
  auto* decoder = GetInputAs<HTFileJobData>(0);
  Jobs::RefPtr<ManagedBuffer> stored(GetInputAs<ManagedBuffer>(1));
  auto* source = GetInputAs<HTFileJobData>(StoredSourceInput);
  if (decoder == nullptr || decoder->GetHandle() == nullptr || source == nullptr || source->GetHandle() == nullptr ||
      !stored) {
    ReportError(ErrorStatusWithDetail(FormatLocalized("{InstallFailed} {ContactTechSupport} (BlockEntryJob::Execute)"),
                                      StatusDetail(JobMediaErrorCode, "")));
    return false;
  }
  // The stored bytes go on as they are, so what they decode to is checked here.
  HTFILE* file = decoder->GetHandle();
  const bool sound =
      PointAtMemory(file, stored->Block()) && CheckedOrMarkedRemote(TFileVerifyFileChecksums(file), source);
  DetachFromMemory(file);
  if (!sound) {
    ReportMediaFailure(*this, "WARNING: error %d reading %s from disk ",
                       "{MediaError%dReading%sonDisk%s} : BlockEntryJob::Execute()", source->GetHandle());
    return false;
  }
  decoder->Close();
  stored->Attach(*source->GetHandle());
  SetOutput(stored);
  return true;
}

bool CanCopyStoredBytes(HTFILE* source, HTARCHIVE targetArchive, std::uint32_t fileFlags) {
  return source != nullptr && targetArchive != nullptr && TFileCanCopyFileFast(source, targetArchive, fileFlags, 0);
}

}  // namespace Kestrune::Installer
