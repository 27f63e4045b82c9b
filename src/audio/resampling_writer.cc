/*
 * Streams interleaved float frames through a libsoxr resampler into an inner writer that it owns.
 * The resampler may hold frames back between writes, so bytes taken before close() can lack the
 * end of the signal.
 */
#include "audio/resampling_writer.h"

#include <cmath>

#include "audio/audio_types.h"
#include "common/os/flush_to_zero.h"

namespace wispen::audio {

namespace {

constexpr std::size_t kDrainFrames = 8192;

void check_soxr_result(soxr_error_t error) {
  if (error != nullptr) throw_audio_error("soxr", error);
}

}  // namespace

ResamplingWriter::ResamplingWriter(std::unique_ptr<NativeWriter> inner, std::int32_t channels,
                                   double ratio, SoxrHandle resampler)
    : inner_(std::move(inner)),
      channels_(channels),
      ratio_(ratio),
      resampler_(std::move(resampler)) {}

ResamplingWriter::~ResamplingWriter() {
  try {
    // An exception leaving a destructor would terminate the program, so errors here are dropped;
    // call close() directly to see them.
    close();
  } catch (...) {
  }
}

void ResamplingWriter::write(const float* x, std::int64_t frames) {
  if (frames <= 0) return;
  const ScopedFlushToZero flush_to_zero;
  const auto width = static_cast<std::size_t>(channels_);
  // With ratio 0.5, 1000 frames get room for 500 + 256 = 756; if that fills up, the loop simply
  // goes round again.
  const auto capacity =
      static_cast<std::size_t>(std::floor(static_cast<double>(frames) * ratio_)) + 256;
  scratch_.resize(capacity * width);
  std::int64_t done = 0;
  while (done < frames) {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    check_soxr_result(soxr_process(resampler_.get(), x + static_cast<std::size_t>(done) * width,
                                   static_cast<std::size_t>(frames - done), &consumed,
                                   scratch_.data(), capacity, &produced));
    if (produced > 0) inner_->write(scratch_.data(), static_cast<std::int64_t>(produced));
    if (consumed == 0 && produced == 0) break;
    done += static_cast<std::int64_t>(consumed);
  }
}

void ResamplingWriter::close() {
  if (closed_) return;
  // Set before draining, so that after a close() that throws the destructor does not drain again.
  closed_ = true;
  {
    const ScopedFlushToZero flush_to_zero;
    scratch_.resize(kDrainFrames * static_cast<std::size_t>(channels_));
    for (;;) {
      std::size_t produced = 0;
      // Null input tells libsoxr the signal has ended; repeated calls then bring out the held
      // frames until none are left.
      check_soxr_result(soxr_process(resampler_.get(), nullptr, 0, nullptr, scratch_.data(),
                                     kDrainFrames, &produced));
      if (produced == 0) break;
      inner_->write(scratch_.data(), static_cast<std::int64_t>(produced));
    }
  }
  inner_->close();
}

std::vector<std::uint8_t> ResamplingWriter::take_bytes() {
  return inner_->take_bytes();
}

}  // namespace wispen::audio
