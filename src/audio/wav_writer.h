// RIFF/WAVE output through dr_wav: a plain 16-byte "fmt " chunk (no "fact" chunk, no
// extensible header), then "data". Integer subtypes are converted by truncation toward zero
// after clamping (no dither), NaN becoming the most negative value; FLOAT stores the samples
// as they are. Output goes to a file or to a growable memory image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/dr_libs.h"
#include "audio/native_writer.h"

namespace wispen::audio {

// Sample conversions of the integer subtypes, one sample each.
std::int16_t wav_sample_pcm16(float x);
std::int32_t wav_sample_pcm24(float x);
std::int32_t wav_sample_pcm32(float x);

class WavWriter final : public NativeWriter {
 public:
  // Subtypes "PCM_16" (also ""), "PCM_24", "PCM_32", "FLOAT", compared exactly. File output
  // writes `path` (created or truncated); `shown_path` names it in messages.
  WavWriter(const std::string& path, std::int32_t channels, std::int32_t samplerate,
            const std::string& subtype, bool to_memory, const std::string& shown_path);
  ~WavWriter() override;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  void write(const float* interleaved, std::int64_t frames) override;
  void close() override;
  std::vector<std::uint8_t> take_bytes() override;

 private:
  static std::size_t sink_write(void* user, const void* data, std::size_t bytes);
  static int sink_seek(void* user, std::uint64_t offset);
  void finish() noexcept;

  wispen_drwav_writer* wav_ = nullptr;
  std::int32_t channels_ = 0;
  bool to_memory_ = false;
  int fd_ = -1;
  bool sink_failed_ = false;
  std::uint64_t memory_position_ = 0;
  std::vector<std::uint8_t> bytes_;
  std::uint32_t bits_ = 16;
  bool is_float_ = false;
  bool opened_ = false;
  bool closed_ = false;
  std::uint64_t data_bytes_ = 0;
  std::vector<std::int16_t> pcm16_;
  std::vector<std::int32_t> pcm32_;
  std::vector<std::uint8_t> pcm24_;
};

}  // namespace wispen::audio
