/*
 * Gives Python three array conversions: a change of rate, a mix to one channel, and int16 to
 * float. Each allocates its result while holding the GIL and releases it for the numeric work, so
 * no Python object may be created or resized inside those scopes. The mix and the int16 conversion
 * can split their input into ranges over the decode threads, each range writing its own part of
 * the output. Resampling allocates for a computed capacity and resizes to what was produced.
 */
#include "audio/conversion_bindings.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>

#include "audio/decode_threads.h"
#include "audio/resampler.h"
#include "audio/sample_convert.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

// Counted in samples over all channels; to_float32 stays on the calling thread below this.
constexpr std::int64_t kParallelConvertSamples = 1 << 20;
// Counted in the unit being split: frames in downmix, single samples in to_float32.
constexpr std::int64_t kConvertGrain = 65536;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;
using Int16Array = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>;

// Frames and channels of a 1-D (frames,) or 2-D (frames, channels) array.
void frames_and_channels(const py::array& x, const char* what, std::int64_t& frames,
                         std::int32_t& channels) {
  if (x.ndim() != 1 && x.ndim() != 2) {
    throw std::invalid_argument(std::string(what) +
                                ": expected a 1-D (frames,) or 2-D (frames, channels) array");
  }
  frames = x.shape(0);
  const py::ssize_t width = x.ndim() == 2 ? x.shape(1) : 1;
  // Zero channels must stop here because resample divides by the count; the upper bound keeps the
  // narrowing below exact.
  if (width < 1 || width > INT32_MAX)
    throw std::invalid_argument(std::string(what) + ": channel count out of range");
  channels = static_cast<std::int32_t>(width);
}

// Most channels resample() takes: libsoxr keeps tens of kilobytes of filter state per channel,
// so a (channels, frames) array passed by mistake would otherwise allocate that per frame.
constexpr std::int32_t kMaxResampleChannels = 1024;

// Refuses a 2-D array whose second dimension cannot be its channels: more channels than
// frames (the transposed layout load() returns) or more than kMaxResampleChannels.
void check_resample_layout(const FloatArray& x, std::int64_t frames, std::int32_t channels) {
  // Shape (500, 2) passes and (2, 500) is refused, while a square (2, 2) passes because its layout
  // cannot be told. Empty input passes whatever its width up to the limit.
  if (channels <= kMaxResampleChannels && (channels == 1 || frames == 0 || channels <= frames)) {
    return;
  }
  // Reading shape(1) is valid here: a 1-D array has one channel and has already returned above.
  throw std::invalid_argument(
      "resample: expected a (frames, channels) array with at most " +
      std::to_string(kMaxResampleChannels) + " channels and no more channels than frames, got (" +
      std::to_string(x.shape(0)) + ", " + std::to_string(x.shape(1)) +
      "); a (channels, frames) array such as load() returns must be transposed first");
}

py::tuple resample(const FloatArray& x, std::int32_t in_sr, std::int32_t out_sr,
                   const std::string& res_type) {
  std::int64_t frames = 0;
  std::int32_t channels = 1;
  frames_and_channels(x, "resample", frames, channels);
  check_resample_layout(x, frames, channels);
  const std::int32_t recipe = parse_res_type(res_type);
  check_resample_rates(in_sr, out_sr);
  const std::uint64_t capacity =
      resample_capacity(static_cast<std::uint64_t>(frames), in_sr, out_sr);
  // The 4 is the size of a float, so this keeps the byte size of capacity times channels within
  // PTRDIFF_MAX before anything is allocated.
  if (capacity > static_cast<std::uint64_t>(PTRDIFF_MAX / 4 / channels)) throw std::bad_alloc();
  const auto rows = static_cast<py::ssize_t>(capacity);
  // One channel gives a 1-D result, even when the input had shape (frames, 1).
  py::array_t<float> result =
      channels < 2 ? py::array_t<float>(rows) : py::array_t<float>({rows, py::ssize_t{channels}});
  float* out = result.mutable_data();
  std::uint64_t produced = 0;
  {
    py::gil_scoped_release release;
    produced = resample_buffer(x.data(), static_cast<std::uint64_t>(frames), out, capacity, in_sr,
                               out_sr, channels, recipe, false);
  }
  // The frame count is known only after the run, so the array is cut to it here, back under the
  // GIL.
  const auto n = static_cast<py::ssize_t>(produced);
  if (channels < 2) {
    result.resize({n});
  } else {
    result.resize({n, py::ssize_t{channels}});
  }
  return py::make_tuple(std::move(result), out_sr);
}

py::array downmix(const py::object& array_like) {
  const py::array input = py::array::ensure(array_like);
  if (!input) throw py::error_already_set();
  std::int64_t frames = 0;
  std::int32_t channels = 1;
  frames_and_channels(input, "downmix", frames, channels);
  // The type is tested on the input as it came, with no cast, so a float64 array or a plain list
  // of Python floats is refused.
  const bool is_float = input.dtype().equal(py::dtype::of<float>());
  const bool is_int16 = input.dtype().equal(py::dtype::of<std::int16_t>());
  if (!is_float && !is_int16)
    throw std::runtime_error("wispen: downmix input must be int16 or float32");
  // The samples are read as one C-ordered block; other layouts are copied into C order first.
  const py::array x = py::array::ensure(input, py::array::c_style);
  if (!x) throw py::error_already_set();
  py::array_t<float> result(static_cast<py::ssize_t>(frames));
  float* out = result.mutable_data();
  const void* data = x.data();
  {
    py::gil_scoped_release release;
    // Ranges count frames, so the input offset is scaled by the channels and the output offset is
    // not: with stereo, frame 65536 starts at sample 131072 and writes output element 65536.
    run_parallel_ranges(
        frames, kConvertGrain, decode_thread_count(), [&](std::int64_t begin, std::int64_t end) {
          const std::int64_t n = end - begin;
          if (is_float) {
            const float* in = static_cast<const float*>(data) + begin * channels;
            if (channels == 1) {
              std::copy(in, in + n, out + begin);
            } else {
              mono_mix(in, channels, out + begin, n);
            }
          } else {
            const std::int16_t* in = static_cast<const std::int16_t*>(data) + begin * channels;
            if (channels == 1) {
              int16_to_float(in, out + begin, n);
            } else {
              mono_mix_int16(in, channels, out + begin, n);
            }
          }
        });
  }
  return result;
}

// The parameter type has already made the data int16 in one C-ordered block, so a flat pass over
// all elements works for any number of dimensions and the shape is simply carried over.
py::array to_float32(const Int16Array& x) {
  std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
  py::array_t<float> result(shape);
  const std::int64_t n = x.size();
  const std::int16_t* in = x.data();
  float* out = result.mutable_data();
  {
    py::gil_scoped_release release;
    const std::int32_t threads = decode_thread_count();
    // Short inputs, or a thread count of one, are converted in a single call without splitting.
    if (n < kParallelConvertSamples || threads < 2) {
      int16_to_float(in, out, n);
    } else {
      run_parallel_ranges(n, kConvertGrain, threads, [&](std::int64_t begin, std::int64_t end) {
        int16_to_float(in + begin, out + begin, end - begin);
      });
    }
  }
  return result;
}

}  // namespace

// resample and to_float32 take typed arrays, which pybind11 converts before the call; downmix
// takes a plain object and so still sees the original type.
void add_conversion_functions(py::module_& m) {
  m.def("resample", &resample, "x"_a, "in_sr"_a, "out_sr"_a, "res_type"_a = "soxr_hq");
  m.def("downmix", &downmix, "x"_a);
  m.def("to_float32", &to_float32, "x"_a);
}

}  // namespace wispen::audio
