// Reads an Ogg movie: its Theora video stream, its Vorbis sound stream, or both, through libogg,
// libtheora and libvorbis. The reader demultiplexes pages into the two streams and decodes on demand;
// it keeps no clock. Streams of other kinds, and second video or sound streams, are dropped.
//
// Safe on hostile files: a damaged or truncated file gives fewer frames or samples, a header the
// libraries refuse leaves that stream out, and nothing in a file can make the reader crash or hang.
//
// Thread safety: none; one thread at a time (the player holds its lock around every call).
#pragma once

#include <theora/theoradec.h>
#include <vorbis/codec.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Kestrune::Installer {

// Where a movie's bytes come from.
class MovieSource {
 public:
  virtual ~MovieSource() = default;
  // Up to `size` bytes at the current position; 0 at the end or on a read error.
  virtual std::size_t Read(void* buffer, std::size_t size) = 0;
  // Back to the first byte; false when that is not possible.
  virtual bool Rewind() = 0;
};

// The file at a path, read through the file API; null when it cannot be opened.
std::unique_ptr<MovieSource> OpenMovieFile(const std::string& path);
// Bytes in memory that outlive the source.
std::unique_ptr<MovieSource> MovieBytes(const std::uint8_t* bytes, std::size_t size);

// The part of the coded frame that is shown, and how its chroma planes are subsampled.
struct VideoFormat {
  th_pixel_fmt pixelFormat = TH_PF_420;
  std::uint32_t pictureX = 0;  // from the top-left corner of the coded frame
  std::uint32_t pictureY = 0;
  std::uint32_t pictureWidth = 0;
  std::uint32_t pictureHeight = 0;
  std::uint32_t frameRateNumerator = 0;  // frames per second as a fraction; both non-zero
  std::uint32_t frameRateDenominator = 0;
};

class MovieReader {
 public:
  explicit MovieReader(std::unique_ptr<MovieSource> source);
  ~MovieReader();
  MovieReader(const MovieReader&) = delete;
  MovieReader& operator=(const MovieReader&) = delete;

  // Reads the headers (again from the first byte when called a second time). False when the file has
  // neither a video nor a sound stream that can be decoded.
  bool Open();
  // From now on (this open and the next ones) the sound stream is not read, so its pages do not pile up
  // while only the picture plays.
  void LeaveOutAudio();
  bool HasVideo() const { return decoder_ != nullptr; }
  bool HasAudio() const { return audioReady_; }
  const VideoFormat& GetVideoFormat() const { return format_; }
  int GetSampleRate() const { return audioReady_ ? static_cast<int>(vorbisInfo_.rate) : 0; }
  int GetChannels() const { return audioReady_ ? vorbisInfo_.channels : 0; }

  // Decodes the next frame (the packet that ended the headers is the first); its planes stay valid until
  // the next call. A repeated frame counts as a frame; packets the decoder refuses are skipped. False at
  // the end of the video.
  bool DecodeVideoFrame(th_ycbcr_buffer planes);
  // Appends up to `frames` sample frames of interleaved signed 16-bit samples to `pcm`; returns how many
  // it appended (fewer only at the end of the sound).
  std::size_t DecodeAudio(std::vector<std::int16_t>& pcm, std::size_t frames);

 private:
  enum class StreamKind { Unknown, Theora, Vorbis, Dropped };
  struct Stream {
    ogg_stream_state state;
    StreamKind kind = StreamKind::Unknown;
    bool headersDone = false;
  };

  void Close();
  bool ReadPage(ogg_page* page);
  // Hands the page to its stream; returns that stream, or null when the page's stream is not read.
  Stream* RoutePage(ogg_page* page, bool headerPhase);
  void ReadHeaderPackets(Stream& stream);
  bool HeadersComplete() const;
  bool SetUpVideo();
  bool SetUpAudio();
  bool NextPacket(Stream* stream, ogg_packet* packet);

  std::unique_ptr<MovieSource> source_;
  bool opened_ = false;
  ogg_sync_state sync_;
  std::map<long, Stream> streams_;
  Stream* video_ = nullptr;
  Stream* audio_ = nullptr;

  th_info theoraInfo_;
  th_comment theoraComment_;
  th_setup_info* setup_ = nullptr;
  th_dec_ctx* decoder_ = nullptr;
  int theoraHeaders_ = 0;
  VideoFormat format_;

  vorbis_info vorbisInfo_;
  vorbis_comment vorbisComment_;
  vorbis_dsp_state dsp_;
  vorbis_block block_;
  int vorbisHeaders_ = 0;
  bool audioReady_ = false;
  bool audioWanted_ = true;
  std::vector<std::int16_t> pendingPcm_;  // decoded samples not handed out yet
};

}  // namespace Kestrune::Installer
