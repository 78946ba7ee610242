/*
 * Splits an Ogg movie into its streams and decodes Theora video and Vorbis sound on demand, from a
 * file or from memory. Open reads pages until the headers are in; after that DecodeVideoFrame and
 * DecodeAudio each pull packets of their own stream. Both read through one source and one sync
 * buffer, so a page met while looking for the other kind is queued in its own stream until asked
 * for. Open begins with Close, so opening again starts from the beginning of the source.
 */
#include "Installer/Source/Window/Movies/MovieReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Source/System/File/File.h"
#include "Source/System/Window/Surface.h"
#include "Source/System/Debug/ErrorRecord.h"

namespace Kestrune::Installer {

namespace {

// The file is read in pieces of this size.
constexpr std::size_t ReadPieceSize = 0x40000;

class MovieFile final : public MovieSource {
 public:
  explicit MovieFile(File::FileHandle file) : file_(file) {}
  // The object owns the handle, which is why it cannot be copied: two copies would close it twice.
  ~MovieFile() override { Kestrune::Debug::IgnoreFailure(File::Close(file_), "the file was only read"); }
  MovieFile(const MovieFile&) = delete;
  MovieFile& operator=(const MovieFile&) = delete;

  std::size_t Read(void* buffer, std::size_t size) override {
    std::uint32_t length = static_cast<std::uint32_t>(std::min<std::size_t>(size, UINT32_MAX));
    // A failed read counts as 0 bytes, which ReadPage takes as the end of the movie.
    return File::Read(file_, buffer, &length) ? length : 0;
  }
  bool Rewind() override { return File::SetPosition(file_, 0, 0); }

 private:
  File::FileHandle file_;
};

// Reads from the caller's bytes without copying them, so they must outlive the source.
class MovieMemory final : public MovieSource {
 public:
  MovieMemory(const std::uint8_t* bytes, std::size_t size) : bytes_(bytes), size_(size) {}
  std::size_t Read(void* buffer, std::size_t size) override {
    // position_ never passes size_, so the subtraction cannot wrap; at the end the count is 0.
    const std::size_t count = std::min(size, size_ - position_);
    if (count != 0) std::memcpy(buffer, bytes_ + position_, count);
    position_ += count;
    return count;
  }
  bool Rewind() override {
    position_ = 0;
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::size_t size_;
  std::size_t position_ = 0;
};

std::int16_t ToPcm16(float sample) {
  // Rounds to nearest, then clamps before the cast, since decoded sound may exceed 1.0: 0.5
  // becomes 16384, 1.5 becomes 32767.
  const double scaled = std::floor(static_cast<double>(sample) * 32767.0 + 0.5);
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0, 32767.0));
}

}  // namespace

std::unique_ptr<MovieSource> OpenMovieFile(const std::string& path) {
  File::FileHandle file{};
  if (path.empty() || !File::OpenPath(path.c_str(), File::OpenRead | File::OpenShareRead | File::OpenExisting, &file)) {
    return nullptr;
  }
  return std::make_unique<MovieFile>(file);
}

std::unique_ptr<MovieSource> MovieBytes(const std::uint8_t* bytes, std::size_t size) {
  return std::make_unique<MovieMemory>(bytes, size);
}

MovieReader::MovieReader(std::unique_ptr<MovieSource> source) : source_(std::move(source)) {}

MovieReader::~MovieReader() { Close(); }

void MovieReader::Close() {
  // The library states are initialised only by Open, so without it there is nothing to clear.
  if (!opened_) return;
  if (decoder_ != nullptr) th_decode_free(decoder_);
  decoder_ = nullptr;
  th_setup_free(setup_);
  setup_ = nullptr;
  th_comment_clear(&theoraComment_);
  th_info_clear(&theoraInfo_);
  if (audioReady_) {
    // The block goes before the dsp state it was made from, and vorbisInfo_ goes last because the
    // dsp state refers to it.
    vorbis_block_clear(&block_);
    vorbis_dsp_clear(&dsp_);
  }
  audioReady_ = false;
  vorbis_comment_clear(&vorbisComment_);
  vorbis_info_clear(&vorbisInfo_);
  for (auto& [serial, stream] : streams_) ogg_stream_clear(&stream.state);
  streams_.clear();
  // Both pointed at elements of streams_, which are gone now.
  video_ = audio_ = nullptr;
  ogg_sync_clear(&sync_);
  pendingPcm_.clear();
  opened_ = false;
}

bool MovieReader::ReadPage(ogg_page* page) {
  for (;;) {
    // Buffered bytes are used up before more are read. The page points into the sync buffer, so it
    // has to be routed before the next ReadPage.
    const int found = ogg_sync_pageout(&sync_, page);
    if (found == 1) return true;
    if (found < 0) continue;  // bytes skipped to the next page boundary
    char* buffer = ogg_sync_buffer(&sync_, ReadPieceSize);
    if (buffer == nullptr) return false;
    const std::size_t read = source_->Read(buffer, ReadPieceSize);
    if (read == 0) return false;
    ogg_sync_wrote(&sync_, static_cast<long>(read));
  }
}

MovieReader::Stream* MovieReader::RoutePage(ogg_page* page, bool headerPhase) {
  const long serial = ogg_page_serialno(page);
  auto found = streams_.find(serial);
  if (found == streams_.end()) {
    // Streams begin before the first data page; one that starts later is not read.
    if (!headerPhase || !ogg_page_bos(page)) return nullptr;
    found = streams_.try_emplace(serial).first;
    ogg_stream_init(&found->second.state, static_cast<int>(serial));
  }
  Stream& stream = found->second;
  if (stream.kind == StreamKind::Dropped) return nullptr;
  // Once the headers are read, only the two chosen streams take pages; packets of others would
  // pile up with nobody to take them.
  if (!headerPhase && &stream != video_ && &stream != audio_) return nullptr;
  if (ogg_stream_pagein(&stream.state, page) != 0) return nullptr;
  return &stream;
}

// Takes the header packets the stream holds; the first data packet of a video stream stays in it.
void MovieReader::ReadHeaderPackets(Stream& stream) {
  ogg_packet packet;
  // Packets are peeked at and taken out only once accepted as headers, because the end of the
  // Theora headers shows only when the first frame turns up, and that packet must stay for the
  // decoder.
  while (!stream.headersDone && ogg_stream_packetpeek(&stream.state, &packet) == 1) {
    if (stream.kind == StreamKind::Unknown) {
      if (video_ == nullptr && th_decode_headerin(&theoraInfo_, &theoraComment_, &setup_, &packet) > 0) {
        stream.kind = StreamKind::Theora;
        video_ = &stream;
        ++theoraHeaders_;
      } else if (audio_ == nullptr && vorbis_synthesis_headerin(&vorbisInfo_, &vorbisComment_, &packet) == 0) {
        stream.kind = StreamKind::Vorbis;
        audio_ = &stream;
        ++vorbisHeaders_;
      } else {
        stream.kind = StreamKind::Dropped;
        stream.headersDone = true;
        return;
      }
    } else if (stream.kind == StreamKind::Theora) {
      const int result = th_decode_headerin(&theoraInfo_, &theoraComment_, &setup_, &packet);
      if (result <= 0) {
        // 0: the first frame, left for DecodeVideoFrame; below 0: a header refused, the video is left out.
        stream.headersDone = true;
        if (result < 0) stream.kind = StreamKind::Dropped;
        return;
      }
      ++theoraHeaders_;
    } else {
      if (vorbis_synthesis_headerin(&vorbisInfo_, &vorbisComment_, &packet) != 0) {
        stream.kind = StreamKind::Dropped;
        stream.headersDone = true;
        return;
      }
      // Vorbis has exactly three header packets, so the third ends the phase without a look at the
      // data.
      stream.headersDone = ++vorbisHeaders_ == 3;
    }
    ogg_stream_packetout(&stream.state, &packet);
  }
}

bool MovieReader::HeadersComplete() const {
  if (video_ == nullptr && audio_ == nullptr) return false;
  return std::all_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    // A stream not yet recognised does not hold up the others.
    return entry.second.headersDone || entry.second.kind == StreamKind::Unknown;
  });
}

bool MovieReader::SetUpVideo() {
  // video_ may still point at a stream dropped for a bad later header, so its kind is checked as
  // well.
  if (video_ == nullptr || video_->kind != StreamKind::Theora || setup_ == nullptr) return false;
  const th_info& info = theoraInfo_;
  const bool knownFormat = info.pixel_fmt == TH_PF_420 || info.pixel_fmt == TH_PF_422 || info.pixel_fmt == TH_PF_444;
  const bool pictureInside = info.pic_width != 0 && info.pic_height != 0 &&
                             std::uint64_t{info.pic_x} + info.pic_width <= info.frame_width &&
                             std::uint64_t{info.pic_y} + info.pic_height <= info.frame_height;
  // The frame size is checked before th_decode_alloc reserves memory for it.
  if (!knownFormat || !pictureInside || info.fps_numerator == 0 || info.fps_denominator == 0 ||
      !Window::IsAcceptableImageSize(info.frame_width, info.frame_height)) {
    return false;
  }
  decoder_ = th_decode_alloc(&info, setup_);
  if (decoder_ == nullptr) return false;
  format_ = {info.pixel_fmt,  info.pic_x,         info.pic_y,          info.pic_width,
             info.pic_height, info.fps_numerator, info.fps_denominator};
  return true;
}

void MovieReader::LeaveOutAudio() {
  // Open does not set this back, so the sound stays out after reopening too.
  audioWanted_ = false;
  if (audioReady_) {
    vorbis_block_clear(&block_);
    vorbis_dsp_clear(&dsp_);
  }
  audioReady_ = false;
  // With no audio stream chosen, RoutePage discards further sound pages instead of queueing them
  // while the video plays.
  audio_ = nullptr;
  pendingPcm_.clear();
}

bool MovieReader::SetUpAudio() {
  if (!audioWanted_ || audio_ == nullptr || audio_->kind != StreamKind::Vorbis || vorbisHeaders_ != 3) return false;
  // The sound device plays one or two channels.
  if (vorbisInfo_.channels < 1 || vorbisInfo_.channels > 2 || vorbisInfo_.rate <= 0) return false;
  if (vorbis_synthesis_init(&dsp_, &vorbisInfo_) != 0) return false;
  if (vorbis_block_init(&dsp_, &block_) != 0) {
    // Undone here because Close clears the dsp state only when audioReady_ is set.
    vorbis_dsp_clear(&dsp_);
    return false;
  }
  return true;
}

bool MovieReader::Open() {
  Close();
  if (source_ == nullptr || !source_->Rewind()) return false;
  // Set before the initialisations, so that Close frees them even when no playable stream is
  // found.
  opened_ = true;
  ogg_sync_init(&sync_);
  th_info_init(&theoraInfo_);
  th_comment_init(&theoraComment_);
  vorbis_info_init(&vorbisInfo_);
  vorbis_comment_init(&vorbisComment_);
  theoraHeaders_ = vorbisHeaders_ = 0;
  ogg_page page;
  while (!HeadersComplete() && ReadPage(&page)) {
    if (Stream* stream = RoutePage(&page, true)) ReadHeaderPackets(*stream);
  }
  // Clearing the pointer also stops RoutePage from queueing pages for a stream that will not be
  // decoded.
  if (!SetUpVideo()) video_ = nullptr;
  audioReady_ = SetUpAudio();
  if (!audioReady_) audio_ = nullptr;
  return HasVideo() || HasAudio();
}

// The next packet of the stream, reading pages (and handing those of the other stream to it) as needed.
bool MovieReader::NextPacket(Stream* stream, ogg_packet* packet) {
  if (stream == nullptr) return false;
  ogg_page page;
  for (;;) {
    const int result = ogg_stream_packetout(&stream->state, packet);
    if (result == 1) return true;
    if (result < 0) continue;  // a gap in the stream: the next packet is whole again
    if (!ReadPage(&page)) return false;
    // The page may belong to the other stream or to none; the loop goes on until this stream has a
    // whole packet or the source ends.
    RoutePage(&page, false);
  }
}

bool MovieReader::DecodeVideoFrame(th_ycbcr_buffer planes) {
  if (decoder_ == nullptr) return false;
  ogg_packet packet;
  while (NextPacket(video_, &packet)) {
    const int result = th_decode_packetin(decoder_, &packet, nullptr);
    // A duplicate frame still counts as one, showing the previous picture again; packets the
    // decoder refuses are skipped. The planes point into the decoder's own memory, so they must be
    // used before the next frame is decoded.
    if (result == 0 || result == TH_DUPFRAME) return th_decode_ycbcr_out(decoder_, planes) == 0;
  }
  return false;
}

std::size_t MovieReader::DecodeAudio(std::vector<std::int16_t>& pcm, std::size_t frames) {
  if (!audioReady_) return 0;
  const std::size_t channels = static_cast<std::size_t>(vorbisInfo_.channels);
  ogg_packet packet;
  // Asked for 1000 stereo frames, the loop needs 2000 values; a block of 1024 frames brings 2048,
  // and the 48 left over wait in pendingPcm_ for the next call.
  while (pendingPcm_.size() < frames * channels) {
    float** samples = nullptr;
    const int count = vorbis_synthesis_pcmout(&dsp_, &samples);
    if (count > 0) {
      for (int index = 0; index < count; ++index) {
        for (std::size_t channel = 0; channel < channels; ++channel)
          pendingPcm_.push_back(ToPcm16(samples[channel][index]));
      }
      // Tells the decoder these samples are used; otherwise it would hand out the same ones again.
      vorbis_synthesis_read(&dsp_, count);
      continue;
    }
    if (!NextPacket(audio_, &packet)) break;
    if (vorbis_synthesis(&block_, &packet) == 0) vorbis_synthesis_blockin(&dsp_, &block_);
  }
  // Fewer frames than asked for means the stream has ended; what was decoded until then is still
  // delivered, appended to pcm.
  const std::size_t taken = std::min(pendingPcm_.size(), frames * channels);
  pcm.insert(pcm.end(), pendingPcm_.begin(), pendingPcm_.begin() + static_cast<std::ptrdiff_t>(taken));
  pendingPcm_.erase(pendingPcm_.begin(), pendingPcm_.begin() + static_cast<std::ptrdiff_t>(taken));
  return taken / channels;
}

}  // namespace Kestrune::Installer
