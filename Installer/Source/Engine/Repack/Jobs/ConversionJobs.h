// The jobs that change a file's bytes on their way to the target: PatchJob applies one patch input in
// memory, CopyPatchJob streams a patch input too large for memory into the target as a whole
// replacement file, and OggVorbisToWavJob turns an Ogg Vorbis sound into a WAV image.
//
// Every failure drops the output and is reported at level 3 (a streamed target whose read retries ran
// out of time logs a warning line instead and detaches the chain, as the read job does).
//
// Thread safety: one execution at a time; the patch and Ogg jobs run on the work pool, the copy job on
// the read pool, where it holds the target's output lock from its open to its close.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "Installer/Source/Engine/Repack/Jobs/InstallerJob.h"
#include "Installer/Source/Engine/Repack/Jobs/internal/MediaRetryPolicy.h"
#include "Installer/Source/Engine/Repack/Jobs/WriteJob.h"

namespace Kestrune::Installer {

class RepackTarget;

using ExpectedDigest = std::array<std::uint8_t, 16>;  // all zero = none given

// Input 0: the bytes before this patch (an empty ManagedBuffer when the chain has no source); input 1:
// the patch input's bytes; input 2: PatchJobParams with the patch input's name. Output: the patched bytes.
class PatchJob : public InstallerJob {
 public:
  // `patchMD5`: the digest the operation expects of the patch input; bytes that are not a patch are
  // installed as the file only when they have it.
  PatchJob(const RepackObjects& objects, const ExpectedDigest& patchMD5, std::uint32_t line)
      : InstallerJob(objects, 3, line), patchMD5_(patchMD5) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return PatchJobType; }

 private:
  ExpectedDigest patchMD5_;
};

struct CopyPatchJobParams {
  RepackTarget* target = nullptr;
  std::string outputName;
  // Where the output's bytes go in the target's archive file; -1 lets the target place them.
  std::int64_t writeOffset = -1;
  ExpectedDigest expectedMD5{};  // of the input
  float durationWeight = 0.0f;
  std::shared_ptr<const ItemInFlight> item;  // as WriteJobParams::item
};

// Input 0: an HTFileJobData whose handle delivers the large input's bytes. No output.
class CopyPatchJob : public InstallerJob {
 public:
  CopyPatchJob(const RepackObjects& objects, CopyPatchJobParams params, std::uint32_t line,
               MediaRetryPolicy::Clock clock = nullptr)
      : InstallerJob(objects, 1, line), params_(std::move(params)), clock_(clock) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return CopyPatchJobType; }

 private:
  CopyPatchJobParams params_;
  MediaRetryPolicy::Clock clock_;
};

// Input 0: the Ogg Vorbis bytes. Output: the WAV image; or, made with a target, no output: the WAV goes
// straight into the target's output file, piece by piece as it is decoded, so the image is never held
// whole. A stream that cannot be streamed (StreamOggToWav) is converted whole and written as the write
// job writes, with the same checks and messages.
class OggVorbisToWavJob : public InstallerJob {
 public:
  OggVorbisToWavJob(const RepackObjects& objects, std::uint32_t line) : InstallerJob(objects, 1, line) {}
  // `target` must give each output a file of its own (a flat disk target).
  OggVorbisToWavJob(const RepackObjects& objects, RepackTarget* target, WriteJobParams write, std::uint32_t line)
      : InstallerJob(objects, 1, line), target_(target), write_(std::move(write)) {}
  bool Execute() override;
  std::uint32_t GetType() const override { return OggVorbisToWavJobType; }

 private:
  // True when the whole image went into the output through the stream; false when the stream cannot
  // be streamed (nothing is left of the output then) or a write failed (`failure` says why).
  bool StreamIntoTarget(ManagedBuffer& sound, InstallerStatus& failure);

  RepackTarget* target_ = nullptr;
  WriteJobParams write_;
};

}  // namespace Kestrune::Installer
