// numpy results of the loaders. Float32 results take over the decoded vector through a capsule
// (no copy): one channel is a 1-D array, more channels a (channels, frames) transposed view of
// the interleaved memory. Mono mixes and int16 results are ordinary numpy-owned arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "audio/audio_types.h"

namespace wispen::audio {

namespace py = pybind11;

// (frames,) or a (channels, frames) view over the interleaved samples, owning them.
py::array array_from_decoded(DecodedAudio&& decoded);

// (frames,) or C-contiguous (channels, frames) float32 over planar samples, owning them.
py::array planar_result_array(DecodedAudio&& decoded);

// int16 result: a 1-D mono mix, a 1-D copy of one channel or a C-contiguous (channels, frames).
py::array int16_result_array(const std::int16_t* samples, std::int32_t channels,
                             std::int64_t frames, bool mono);

// (array, samplerate) of a float32 decode, converted to int16 or mixed to mono when asked.
py::tuple make_load_result(DecodedAudio&& decoded, bool int16, bool mono);

}  // namespace wispen::audio
