// A writer that converts the sample rate with libsoxr before handing the frames to another
// writer: the rate of the file is the inner writer's, the frames written are at the input rate.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/native_writer.h"
#include "audio/resampler.h"

namespace wispen::audio {

class ResamplingWriter final : public NativeWriter {
 public:
  // ratio = output rate / input rate; `resampler` converts channels interleaved channels.
  ResamplingWriter(std::unique_ptr<NativeWriter> inner, std::int32_t channels, double ratio,
                   SoxrHandle resampler);
  ~ResamplingWriter() override;
  ResamplingWriter(const ResamplingWriter&) = delete;
  ResamplingWriter& operator=(const ResamplingWriter&) = delete;

  void write(const float* interleaved, std::int64_t frames) override;
  // Drains the resampler into the inner writer, then closes it.
  void close() override;
  std::vector<std::uint8_t> take_bytes() override;

 private:
  std::unique_ptr<NativeWriter> inner_;
  std::int32_t channels_;
  double ratio_;
  SoxrHandle resampler_;
  std::vector<float> scratch_;
  bool closed_ = false;
};

}  // namespace wispen::audio
