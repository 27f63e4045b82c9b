#include "audio/native_readers.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "audio/container_sniff.h"
#include "audio/dr_libs.h"
#include "audio/libav_reader.h"
#include "audio/mp3_gapless.h"

namespace wispen::audio {

namespace {

struct WavCloser {
  void operator()(wispen_drwav* wav) const { wispen_drwav_close(wav); }
};
struct FlacCloser {
  void operator()(wispen_drflac* flac) const { wispen_drflac_close(flac); }
};
struct Mp3Closer {
  void operator()(wispen_drmp3* mp3) const { wispen_drmp3_close(mp3); }
};

// What every built-in reader shares: the mapping it decodes from, and the check that the file
// did not shrink under it (those reads gave zeros, which are not the file's samples).
class MappedReader : public NativeReader {
 protected:
  MappedReader(os::MappedFile mapping, const std::string& path)
      : mapping_(std::move(mapping)), path_(path) {}

  // Sets the stream description; a reader left with channels 0 is refused by the factory.
  void describe(const wispen_dr_format& format, std::int64_t total) {
    if (format.channels == 0 || format.channels > 65535 || format.sample_rate == 0 ||
        format.sample_rate > INT32_MAX) {
      return;
    }
    samplerate = static_cast<std::int32_t>(format.sample_rate);
    frames = total;
    channels = static_cast<std::int32_t>(format.channels);
  }

  std::int64_t checked(std::uint64_t got) const {
    if (mapping_.changed()) throw std::runtime_error("wispen: file changed while reading " + path_);
    return static_cast<std::int64_t>(got);
  }

  const unsigned char* data() const { return mapping_.data(); }
  std::size_t size() const { return static_cast<std::size_t>(mapping_.size()); }

 private:
  os::MappedFile mapping_;
  std::string path_;
};

class DrWavReader final : public MappedReader {
 public:
  DrWavReader(os::MappedFile mapping, const std::string& path)
      : MappedReader(std::move(mapping), path), wav_(wispen_drwav_open_memory(data(), size())) {
    if (!wav_) return;
    const wispen_dr_format format = wispen_drwav_format(wav_.get());
    describe(format, static_cast<std::int64_t>(format.total_frames & INT64_MAX));
  }

  std::int64_t read(float* out, std::int64_t n) override {
    if (!wav_ || n <= 0) return 0;
    return checked(wispen_drwav_read_f32(wav_.get(), static_cast<std::uint64_t>(n), out));
  }

  bool seek(std::int64_t frame) override {
    return wav_ && frame >= 0 && wispen_drwav_seek(wav_.get(), static_cast<std::uint64_t>(frame));
  }

 private:
  std::unique_ptr<wispen_drwav, WavCloser> wav_;
};

class DrFlacReader final : public MappedReader {
 public:
  DrFlacReader(os::MappedFile mapping, const std::string& path)
      : MappedReader(std::move(mapping), path), flac_(wispen_drflac_open_memory(data(), size())) {
    if (!flac_) return;
    const wispen_dr_format format = wispen_drflac_format(flac_.get());
    // The stream info gives 0 when the encoder did not know the length: unknown, not empty.
    const auto total = static_cast<std::int64_t>(format.total_frames & INT64_MAX);
    describe(format, total > 0 ? total : -1);
  }

  std::int64_t read(float* out, std::int64_t n) override {
    if (!flac_ || n <= 0) return 0;
    return checked(wispen_drflac_read_f32(flac_.get(), static_cast<std::uint64_t>(n), out));
  }

  bool seek(std::int64_t frame) override {
    return flac_ && frame >= 0 &&
           wispen_drflac_seek(flac_.get(), static_cast<std::uint64_t>(frame));
  }

 private:
  std::unique_ptr<wispen_drflac, FlacCloser> flac_;
};

// dr_mp3 over the audio after the ID3v2 tag, on the same gapless timeline as load: the tag
// frame, the encoder delay and the decoder lag are skipped and the padding is cut, so frame f
// here is frame f of load's result and the length is load's. A scan of the frame headers at open
// gives the total (so it is always known) and where every frame starts: a seek decodes from a
// few frames before its target, which refills the bit reservoir and the filter bank's history
// as the serial decode has them, so it is sample-exact without decoding from the start.
class MP3ExReader final : public MappedReader {
 public:
  MP3ExReader(os::MappedFile mapping, const std::string& path)
      : MappedReader(std::move(mapping), path) {
    if (data() == nullptr) return;
    const auto bytes = static_cast<std::int64_t>(size());
    gapless_ = parse_mp3_gapless(data(), bytes);
    mp3_.reset(wispen_drmp3_open_memory(data() + gapless_.audio_start,
                                        static_cast<std::size_t>(bytes - gapless_.audio_start)));
    if (!mp3_) return;
    const auto decoded =
        static_cast<std::int64_t>(wispen_drmp3_index_frames(mp3_.get()) & INT64_MAX);
    total_ = mp3_trimmed_frames(gapless_, decoded);
    if (!wispen_drmp3_seek(mp3_.get(), static_cast<std::uint64_t>(gapless_.skip_frames))) return;
    describe(wispen_drmp3_format(mp3_.get()), total_);
  }

  std::int64_t read(float* out, std::int64_t n) override {
    if (!mp3_ || channels == 0 || n <= 0) return 0;
    n = std::min(n, total_ - position_);
    if (n <= 0) return 0;
    const std::int64_t got =
        checked(wispen_drmp3_read_f32(mp3_.get(), static_cast<std::uint64_t>(n), out));
    position_ += got;
    return got;
  }

  bool seek(std::int64_t frame) override {
    if (!mp3_ || channels == 0 || frame < 0) return false;
    const std::int64_t target = std::min(frame, total_);
    if (wispen_drmp3_seek(mp3_.get(), static_cast<std::uint64_t>(gapless_.skip_frames + target))) {
      position_ = target;
      return true;
    }
    // A failed seek leaves the decoder elsewhere: put it back where reading was.
    wispen_drmp3_seek(mp3_.get(), static_cast<std::uint64_t>(gapless_.skip_frames + position_));
    return false;
  }

 private:
  Mp3Gapless gapless_;
  std::unique_ptr<wispen_drmp3, Mp3Closer> mp3_;
  std::int64_t total_ = 0;     // frames of the trimmed stream (the scan always knows them)
  std::int64_t position_ = 0;  // trimmed frame of the next read
};

[[noreturn]] void throw_cannot_open(const std::string& path) {
  throw_audio_error("stream", "cannot open " + path);
}

}  // namespace

std::unique_ptr<NativeReader> make_native_reader(ContainerKind kind, os::MappedFile mapping,
                                                 const std::string& path) {
  std::unique_ptr<NativeReader> reader;
  if (kind == ContainerKind::Mp3) {
    reader = std::make_unique<MP3ExReader>(std::move(mapping), path);
  } else if (kind == ContainerKind::Flac) {
    reader = std::make_unique<DrFlacReader>(std::move(mapping), path);
  } else {
    reader = std::make_unique<DrWavReader>(std::move(mapping), path);
  }
  if (reader->channels <= 0) reader.reset();
  return reader;
}

std::unique_ptr<NativeReader> open_stream_reader(const std::string& path, std::int32_t stream) {
  os::MappedFile mapping;
  if (mapping.open(path) == os::MappedFile::Opened::NotRegular) throw_cannot_open(path);
  // A file that could not be mapped (missing or empty) is left to FFmpeg, which reports it.
  const ContainerKind kind = mapping.is_open()
                                 ? sniff_container_bytes(mapping.data(), mapping.size())
                                 : ContainerKind::Other;
  std::unique_ptr<NativeReader> reader;
  if (stream != 0 ||
      static_cast<std::int32_t>(kind) > static_cast<std::int32_t>(ContainerKind::Flac)) {
    mapping.close();
    reader = open_libav_reader(path, stream);
  } else {
    reader = make_native_reader(kind, std::move(mapping), path);
  }
  if (!reader || reader->channels <= 0 || reader->samplerate <= 0) throw_cannot_open(path);
  return reader;
}

}  // namespace wispen::audio
