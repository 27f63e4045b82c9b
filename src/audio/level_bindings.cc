/*
 * Exposes level measurements to Python. Each function receives its signal as a C-contiguous
 * float32 array, converted by pybind11 when the caller's differs, and measures the raw buffer with
 * the GIL released. The two loudness functions first share a check that rejects unsuitable input
 * and derives channels and frames from the shape.
 */
#include "audio/level_bindings.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "audio/levels.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Takes the total element count, so a 2-D input gives one peak and one RMS over all its channels.
py::tuple peak_rms(const FloatArray& x) {
  const auto n = static_cast<std::uint64_t>(x.size());
  double peak = 0;
  double rms = 0;
  {
    // The inner scope takes the GIL back before make_tuple creates Python objects.
    py::gil_scoped_release release;
    peak_and_rms(x.data(), n, peak, rms);
  }
  return py::make_tuple(peak, rms);
}

// Channels and frames of a (frames,) or (channels, frames) signal at least `hops` hops long.
void check_loudness_input(const FloatArray& data, std::int32_t sr, const char* name,
                          std::int64_t hops, const char* length_text, std::int32_t& channels,
                          std::int64_t& frames) {
  if (data.ndim() != 1 && data.ndim() != 2) {
    throw std::runtime_error("wispen: expected a 1-D or 2-D array");
  }
  if (sr <= 0)
    throw std::runtime_error(std::string("wispen: ") + name + " needs a valid samplerate");
  channels = data.ndim() == 1 ? 1 : static_cast<std::int32_t>(data.shape(0));
  frames = data.ndim() == 1 ? data.shape(0) : data.shape(1);
  if (data.ndim() == 2 && data.shape(0) > INT32_MAX)
    throw std::runtime_error("wispen: too many channels");
  // A hop is 100 ms rounded to whole frames: at 44100 Hz it is 4410, so 4 hops need 17640 frames
  // per channel.
  if (frames < hops * std::llround(0.1 * sr)) {
    throw std::runtime_error(std::string("wispen: ") + name + " needs at least " + length_text);
  }
}

double loudness(const FloatArray& data, std::int32_t sr) {
  std::int32_t channels = 1;
  std::int64_t frames = 0;
  check_loudness_input(data, sr, "loudness", 4, "400 ms of audio (BS.1770 block size)", channels,
                       frames);
  // Released only after the check; the GIL is held again before pybind11 converts the returned
  // double.
  py::gil_scoped_release release;
  return integrated_loudness(data.data(), frames, channels, sr);
}

double loudness_range(const FloatArray& data, std::int32_t sr) {
  std::int32_t channels = 1;
  std::int64_t frames = 0;
  check_loudness_input(data, sr, "loudness_range", 30, "3 s of audio (short-term block size)",
                       channels, frames);
  py::gil_scoped_release release;
  return loudness_range_lu(data.data(), frames, channels, sr);
}

}  // namespace

void add_level_functions(py::module_& m) {
  m.def("peak_rms", &peak_rms, "x"_a);
  m.def("loudness", &loudness, "data"_a, "sr"_a);
  m.def("loudness_range", &loudness_range, "data"_a, "sr"_a);
}

}  // namespace wispen::audio
