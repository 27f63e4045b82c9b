// Sample-rate conversion over libsoxr: the res_type names, the resampler factory and the
// whole-buffer conversion used by resample() and the loaders. Every resampler converts
// interleaved float32 to interleaved float32 with libsoxr's default settings for its recipe.
#pragma once

#include <soxr.h>

#include <cstdint>
#include <memory>
#include <string_view>

namespace wispen::audio {

// Owner of one libsoxr resampler.
struct SoxrDeleter {
  void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrHandle = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

// libsoxr recipe of a res_type name ("soxr_qq", "soxr_lq", "soxr_mq", "soxr_hq", "auto",
// "soxr_vhq"); any other text throws "wispen: unknown res_type '<text>' (soxr_qq|lq|mq|hq|vhq)".
std::int32_t parse_res_type(std::string_view res_type);

// New resampler in_rate -> out_rate for interleaved channels; throws "wispen/soxr: <error>".
SoxrHandle make_soxr(double in_rate, double out_rate, std::uint32_t channels, std::int32_t recipe);

// Input frames one libsoxr call sees in the streaming form: max(1000, in_rate*48000/out_rate).
std::uint64_t resample_chunk_frames(double in_rate, double out_rate);

// Converts in_frames interleaved frames into out (room for out_capacity frames); returns the
// frames written. Rates must be positive (checked: "wispen/soxr: sample rates must be positive").
// Multi-channel inputs of 1M to 4M frames are resampled one channel per worker unless `serial`
// asks for the calling thread only; the samples are the same either way. The caller's FTZ/DAZ
// modes are restored.
std::uint64_t resample_buffer(const float* in, std::uint64_t in_frames, float* out,
                              std::uint64_t out_capacity, double in_rate, double out_rate,
                              std::int32_t channels, std::int32_t recipe, bool serial);

// Output frames to allocate for in_frames at in_rate -> out_rate: floor(frames*out/in) + 8.
std::uint64_t resample_capacity(std::uint64_t in_frames, double in_rate, double out_rate);

// Refuses non-positive (or NaN) rates: "wispen/soxr: sample rates must be positive".
void check_resample_rates(double in_rate, double out_rate);

}  // namespace wispen::audio
