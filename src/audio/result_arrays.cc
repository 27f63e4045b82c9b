/*
 * Turns decoded samples into numpy arrays, either by wrapping the decoder's vector or by filling a
 * new array. Wrapped arrays keep the vector alive through a capsule and differ only in their
 * strides, which describe interleaved or planar memory. make_load_result picks the route: int16
 * conversion comes first, then the mono mix, and only plain float32 output gives its vector away.
 */
#include "audio/result_arrays.h"

#include <memory>

#include "audio/sample_convert.h"

namespace wispen::audio {

namespace {

constexpr py::ssize_t kFloatBytes = sizeof(float);

// Capsule that frees the vector when the last array over it dies.
py::capsule owning_capsule(std::unique_ptr<FloatSamples> samples) {
  return py::capsule(samples.release(), [](void* p) { delete static_cast<FloatSamples*>(p); });
}

// float32 mono mix as a new 1-D array.
py::array float_result_array(const float* samples, std::int32_t channels, std::int64_t frames) {
  py::array_t<float> out(static_cast<py::ssize_t>(frames));
  float* dst = out.mutable_data();
  if (channels == 1) {
    std::copy(samples, samples + frames, dst);
  } else {
    // The mix touches only raw memory, so other Python threads may run; this scope ends, and the
    // GIL is held again, before the array is returned.
    py::gil_scoped_release release;
    mono_mix(samples, channels, dst, frames);
  }
  return out;
}

}  // namespace

py::array array_from_decoded(DecodedAudio&& decoded) {
  const std::int32_t channels = decoded.channels;
  const py::ssize_t frames = decoded.frames;
  auto owned = std::make_unique<FloatSamples>(std::move(decoded.samples));
  // Taken before ownership moves to the capsule; the vector itself stays put on the heap, so the
  // pointer remains valid.
  float* data = owned->data();
  py::capsule base = owning_capsule(std::move(owned));
  if (channels == 1) return py::array_t<float>({frames}, {kFloatBytes}, data, base);
  // Strides are in bytes: with 2 channels they are {4, 8}, so element (1, 2) lies at 4 + 16 = 20,
  // which is float 5, channel 1 of frame 2.
  return py::array_t<float>({static_cast<py::ssize_t>(channels), frames},
                            {kFloatBytes, channels * kFloatBytes}, data, base);
}

py::array planar_result_array(DecodedAudio&& decoded) {
  const std::int32_t channels = decoded.channels;
  const py::ssize_t frames = decoded.frames;
  auto owned = std::make_unique<FloatSamples>(std::move(decoded.samples));
  float* data = owned->data();
  py::capsule base = owning_capsule(std::move(owned));
  if (channels == 1) return py::array_t<float>({frames}, {kFloatBytes}, data, base);
  // Here a row is one whole plane: with 3 frames the strides are {12, 4}, and element (1, 2) lies
  // at 12 + 8 = 20, float 5. Interleaved samples would come out scrambled.
  return py::array_t<float>({static_cast<py::ssize_t>(channels), frames},
                            {frames * kFloatBytes, kFloatBytes}, data, base);
}

py::array int16_result_array(const std::int16_t* samples, std::int32_t channels,
                             std::int64_t frames, bool mono) {
  if (channels == 1 || (mono && channels > 1)) {
    py::array_t<std::int16_t> out(static_cast<py::ssize_t>(frames));
    std::int16_t* dst = out.mutable_data();
    if (channels == 1) {
      std::copy(samples, samples + frames, dst);
      return out;
    }
    const float reciprocal = 1.0f / static_cast<float>(channels);
    py::gil_scoped_release release;
    for (std::int64_t t = 0; t < frames; ++t) {
      float sum = 0.0f;
      for (std::int32_t c = 0; c < channels; ++c)
        sum += static_cast<float>(samples[t * channels + c]);
      // The cast drops the fraction towards zero: samples 1 and 2 average 1.5 and give 1, while -1
      // and -2 give -1.
      dst[t] = static_cast<std::int16_t>(sum * reciprocal);
    }
    return out;
  }
  py::array_t<std::int16_t> out(
      {static_cast<py::ssize_t>(channels), static_cast<py::ssize_t>(frames)});
  std::int16_t* dst = out.mutable_data();
  py::gil_scoped_release release;
  for (std::int32_t c = 0; c < channels; ++c) {
    // For 2 channels of 3 frames, channel 1 of frame 1 moves from index 3 to index 4.
    for (std::int64_t t = 0; t < frames; ++t) dst[c * frames + t] = samples[t * channels + c];
  }
  return out;
}

py::tuple make_load_result(DecodedAudio&& decoded, bool int16, bool mono) {
  const std::int32_t rate = decoded.samplerate;
  // Tested before mono, so an int16 mono result averages samples that were already truncated to
  // int16, not the float originals.
  if (int16) {
    Int16Samples converted(decoded.samples.size());
    {
      py::gil_scoped_release release;
      float_to_int16(decoded.samples.data(), converted.data(),
                     static_cast<std::int64_t>(converted.size()));
    }
    return py::make_tuple(
        int16_result_array(converted.data(), decoded.channels, decoded.frames, mono), rate);
  }
  if (mono)
    return py::make_tuple(
        float_result_array(decoded.samples.data(), decoded.channels, decoded.frames), rate);
  return py::make_tuple(array_from_decoded(std::move(decoded)), rate);
}

}  // namespace wispen::audio
