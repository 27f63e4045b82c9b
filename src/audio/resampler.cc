#include "audio/resampler.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_types.h"
#include "audio/decode_threads.h"
#include "common/os/flush_to_zero.h"
#include "common/parallel_loops.h"

namespace wispen::audio {

namespace {

struct ResTypeName {
  std::string_view name;
  std::int32_t recipe;
};

constexpr ResTypeName kResTypes[] = {
    {"soxr_qq", SOXR_QQ}, {"soxr_lq", SOXR_LQ}, {"soxr_mq", SOXR_MQ},
    {"soxr_hq", SOXR_HQ}, {"auto", SOXR_HQ},    {"soxr_vhq", SOXR_VHQ},
};

// Multi-channel inputs of kSplitResampleMinFrames up to (not including) kSplitResampleMaxFrames
// frames are resampled one mono resampler per channel, each on its own worker; all others by one
// resampler over all channels on the calling thread. The split costs 1.5 to 2.5 times the CPU
// time (each channel pass reads the whole interleaved input, and the per-channel outputs are
// interleaved in one more pass), so it only wins where the second worker has a core of its own
// and the run is long enough to be worth waking it:
// - below 1M frames a loaded machine delays the second worker by a scheduler slice, which is
//   longer than the whole conversion at the cheap qualities: stereo 10 s 44.1 -> 16 kHz at
//   QQ/LQ took 2 to 3 times python-soxr's time when split, the same time on one thread;
// - from 4M frames (about 90 s at 44.1/48 kHz) on, the extra passes over hundreds of MB make
//   the split memory-bound: 10-minute stereo inputs ran at 0.6 to 0.8 of python-soxr's speed
//   when split, idle or loaded, against 0.9 to 1.3 on one thread.
constexpr std::uint64_t kSplitResampleMinFrames = std::uint64_t{1} << 20;
constexpr std::uint64_t kSplitResampleMaxFrames = std::uint64_t{1} << 22;

bool split_resample_channels(std::uint64_t in_frames, std::int32_t channels, bool serial) {
  return channels > 1 && in_frames >= kSplitResampleMinFrames &&
         in_frames < kSplitResampleMaxFrames && !serial && decode_thread_count() > 1;
}

void check_soxr(soxr_error_t error) {
  if (error != nullptr) throw_audio_error("soxr", error);
}

}  // namespace

std::int32_t parse_res_type(std::string_view res_type) {
  for (const ResTypeName& entry : kResTypes) {
    if (entry.name == res_type) return entry.recipe;
  }
  throw std::runtime_error("wispen: unknown res_type '" + std::string(res_type) +
                           "' (soxr_qq|lq|mq|hq|vhq)");
}

SoxrHandle make_soxr(double in_rate, double out_rate, std::uint32_t channels, std::int32_t recipe) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(static_cast<unsigned long>(recipe), 0);
  soxr_error_t error = nullptr;
  SoxrHandle resampler(soxr_create(in_rate, out_rate, channels, &error, &io, &quality, nullptr));
  check_soxr(error);
  if (!resampler) throw_audio_error("soxr", "cannot create resampler");
  return resampler;
}

void check_resample_rates(double in_rate, double out_rate) {
  if (!(in_rate > 0.0) || !(out_rate > 0.0) || std::isinf(in_rate) || std::isinf(out_rate)) {
    throw_audio_error("soxr", "sample rates must be positive");
  }
}

std::uint64_t resample_chunk_frames(double in_rate, double out_rate) {
  const double quotient = in_rate * 48000.0 / out_rate;
  if (!(quotient > 1000.0)) return 1000;
  if (quotient >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(quotient);
}

std::uint64_t resample_capacity(std::uint64_t in_frames, double in_rate, double out_rate) {
  const double frames = std::floor(static_cast<double>(in_frames) * out_rate / in_rate);
  if (!(frames >= 0.0)) return 8;
  if (frames >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(frames) + 8;
}

namespace {

// Frames to resample: frame t, channel c at base[t * stride + c] for c < channels.
struct InputFrames {
  const float* base;
  std::size_t stride;
  std::int32_t channels;
};

// Interleaved frames first .. first + n - 1 of `in`, copied into `scratch` when `in` holds
// further channels between them.
const float* gather_frames(const InputFrames& in, std::uint64_t first, std::uint64_t n,
                           FloatSamples& scratch) {
  const auto width = static_cast<std::size_t>(in.channels);
  if (in.stride == width) return in.base + first * width;
  scratch.resize(n * width);
  for (std::uint64_t t = 0; t < n; ++t) {
    const float* frame = in.base + (first + t) * in.stride;
    for (std::size_t c = 0; c < width; ++c) scratch[t * width + c] = frame[c];
  }
  return scratch.data();
}

// One resampler over all channels of `in`: the one-pass form for inputs of one chunk, the
// streaming form (chunk by chunk, then the flush) beyond.
std::uint64_t resample_frames(const InputFrames& in, std::uint64_t in_frames, float* out,
                              std::uint64_t out_capacity, double in_rate, double out_rate,
                              std::int32_t recipe) {
  const ScopedFlushToZero flush_to_zero;
  const std::uint64_t chunk = resample_chunk_frames(in_rate, out_rate);
  const auto width = static_cast<std::size_t>(in.channels);
  FloatSamples scratch;

  if (in_frames <= chunk) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(static_cast<unsigned long>(recipe), 0);
    std::size_t consumed = 0;
    std::size_t produced = 0;
    check_soxr(soxr_oneshot(in_rate, out_rate, static_cast<unsigned>(width),
                            gather_frames(in, 0, in_frames, scratch), in_frames, &consumed, out,
                            out_capacity, &produced, &io, &quality, nullptr));
    if (consumed < in_frames) {
      throw_audio_error("soxr", "resample consumed " + std::to_string(consumed) + " of " +
                                    std::to_string(in_frames) +
                                    " frames (output buffer too small)");
    }
    return produced;
  }

  SoxrHandle resampler = make_soxr(in_rate, out_rate, static_cast<std::uint32_t>(width), recipe);
  std::uint64_t consumed = 0;
  std::uint64_t produced = 0;
  while (consumed < in_frames) {
    const std::size_t take = static_cast<std::size_t>(std::min(in_frames - consumed, chunk));
    std::size_t used = 0;
    std::size_t made = 0;
    check_soxr(soxr_process(resampler.get(), gather_frames(in, consumed, take, scratch), take,
                            &used, out + produced * width, out_capacity - produced, &made));
    if (used == 0 && made == 0) throw_audio_error("soxr", "output buffer too small");
    consumed += used;
    produced += made;
  }
  for (;;) {
    std::size_t made = 0;
    check_soxr(soxr_process(resampler.get(), nullptr, 0, nullptr, out + produced * width,
                            out_capacity - produced, &made));
    if (made == 0) break;
    produced += made;
  }
  return produced;
}

}  // namespace

std::uint64_t resample_buffer(const float* in, std::uint64_t in_frames, float* out,
                              std::uint64_t out_capacity, double in_rate, double out_rate,
                              std::int32_t channels, std::int32_t recipe, bool serial) {
  check_resample_rates(in_rate, out_rate);
  const auto width = static_cast<std::size_t>(channels);
  if (!split_resample_channels(in_frames, channels, serial))
    return resample_frames(InputFrames{in, width, channels}, in_frames, out, out_capacity, in_rate,
                           out_rate, recipe);

  // libsoxr filters every channel on its own, so one mono resampler per channel, each on its
  // own worker, gives the same samples as one resampler over all channels, in less time.
  FloatSamples planes(width * out_capacity);
  std::vector<std::uint64_t> produced(width);
  parallel_for_index(channels, [&](int c) {
    produced[c] =
        resample_frames(InputFrames{in + c, width, 1}, in_frames, planes.data() + c * out_capacity,
                        out_capacity, in_rate, out_rate, recipe);
  });
  const std::uint64_t n = *std::min_element(produced.begin(), produced.end());
  for (std::size_t c = 0; c < width; ++c) {
    const float* plane = planes.data() + c * out_capacity;
    for (std::uint64_t t = 0; t < n; ++t) out[t * width + c] = plane[t];
  }
  return n;
}

}  // namespace wispen::audio
