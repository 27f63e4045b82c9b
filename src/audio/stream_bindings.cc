// An AudioStream object holds its stream core behind a mutex that read, read_into, seek and
// destruction take (with the interpreter lock released for the reads and the seek), so two
// Python threads sharing one stream take turns instead of decoding into the same state.
#include "audio/stream_bindings.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "audio/audio_stream.h"
#include "audio/audio_types.h"
#include "audio/libav_reader.h"
#include "audio/native_readers.h"
#include "audio/resampler.h"
#include "audio/result_arrays.h"
#include "common/checks.h"
#include "common/os/mapped_file.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

// Exposes incremental decoding to Python in two forms: a stateful stream object, and a one-shot
// load that decodes a whole file and returns it as one result. open_stream builds the handle;
// read_frames and read_into then pull from the same core and so share one position, which
// seek_stream moves. The two reads differ in who owns the memory: read_frames allocates an array
// for each call, read_into fills the caller's buffer once its layout has passed the checks. Calls
// into the core to read or seek first give up the interpreter lock, then take the handle's mutex.
struct StreamHandle {
  std::unique_ptr<AudioStream> core;
  std::mutex mutex;

  StreamHandle() = default;
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;
  ~StreamHandle() {
    // The core is reset inside the body because members are destroyed only after it, when this
    // lock is already released and the mutex itself is gone.
    const std::lock_guard<std::mutex> lock(mutex);
    core.reset();
  }
};

std::unique_ptr<StreamHandle> open_stream(const std::string& path, std::int32_t sr, bool mono,
                                          const std::string& res_type, std::int32_t stream) {
  check_path_argument(path);
  // Parsed before the file is touched: a mistyped res_type costs no open.
  const std::int32_t recipe = parse_res_type(res_type);
  auto handle = std::make_unique<StreamHandle>();
  // If opening throws, the unique_ptr frees the half-built handle, so a handle that reaches Python
  // has a core and the other functions dereference it unchecked.
  handle->core = std::make_unique<AudioStream>(open_stream_reader(path, stream), sr, mono, recipe);
  return handle;
}

// A (frames,) array for one channel, else (frames, channels), C-ordered.
py::array_t<float> frames_array(std::int64_t frames, std::int32_t channels) {
  if (channels < 2) return py::array_t<float>(static_cast<py::ssize_t>(frames));
  return py::array_t<float>({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels)});
}

// What read returns: the frames themselves for one channel, else their (channels, frames) view.
py::object stream_layout(py::array_t<float> frames, std::int32_t channels) {
  if (channels < 2) return frames;
  // The transpose only swaps shape and strides: a stereo (1024, 2) array with strides (8, 4)
  // becomes (2, 1024) with strides (4, 8), and no sample moves.
  return frames.attr("T");
}

py::object read_frames(StreamHandle& handle, std::int32_t frames) {
  const std::int32_t channels = handle.core->channels();
  // A zero or negative request returns an empty array without taking the mutex or moving the
  // stream; for stereo its shape is (2, 0).
  if (frames <= 0) return stream_layout(frames_array(0, channels), channels);
  py::array_t<float> out = frames_array(frames, channels);
  float* data = out.mutable_data();
  std::int64_t got = 0;
  {
    // The interpreter lock goes first, then the mutex. Waiting for the mutex with the interpreter
    // lock held could deadlock against a reader that needs that lock back. Scope exit runs in
    // reverse, so the mutex is free before the interpreter lock is retaken.
    py::gil_scoped_release release;
    const std::lock_guard<std::mutex> lock(handle.mutex);
    got = handle.core->read(data, frames);
  }
  // A short read is copied into an array of the exact size: 1000 of 4096 stereo frames copies 2000
  // floats.
  if (got < frames) {
    py::array_t<float> shorter = frames_array(got, channels);
    std::copy_n(data, static_cast<std::size_t>(got) * static_cast<std::size_t>(channels),
                shorter.mutable_data());
    // `data` points into the array replaced here, so it must not be used after this.
    out = std::move(shorter);
  }
  return stream_layout(std::move(out), channels);
}

// A writable buffer view, released with its scope.
class WritableBuffer {
 public:
  explicit WritableBuffer(py::handle object) {
    // The format and strides are requested because checked_frames judges the buffer by them. On
    // failure the constructor throws, so the destructor never releases a view that was not
    // acquired.
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_FORMAT | PyBUF_STRIDES) !=
        0) {
      throw py::error_already_set();
    }
  }
  ~WritableBuffer() { PyBuffer_Release(&view_); }
  WritableBuffer(const WritableBuffer&) = delete;
  WritableBuffer& operator=(const WritableBuffer&) = delete;
  const Py_buffer& view() const { return view_; }

 private:
  Py_buffer view_{};
};

// Frames of `view` for a stream of `channels`, after the checks of read_into in their order.
std::int64_t checked_frames(const Py_buffer& view, std::int32_t channels) {
  const std::string count = std::to_string(channels);
  // The match is exact: a format with a byte-order prefix, such as "<f", is refused.
  check_arg(view.format != nullptr && std::strcmp(view.format, "f") == 0,
            "read_into: buffer must be float32");
  const Py_ssize_t item = static_cast<Py_ssize_t>(sizeof(float));
  if (view.ndim == 1) {
    check_arg(channels == 1,
              "read_into: 1-D buffer on a " + count + "-channel stream; pass (frames, channels)");
    // A slice such as x[::2] has a stride of 8 bytes instead of 4 and is refused, since the core
    // writes frames back to back.
    check_arg(view.strides == nullptr || view.strides[0] == item,
              "read_into: buffer must be contiguous");
    return view.shape[0];
  }
  check_arg(view.ndim == 2, "read_into: expected a 1-D or 2-D buffer");
  check_arg(view.shape[1] == channels,
            "read_into: buffer must be (frames, " + count + ") interleaved for this stream");
  // For stereo the strides must be (8, 4), so the transposed view that read returns does not pass.
  check_arg(
      view.strides == nullptr || (view.strides[0] == channels * item && view.strides[1] == item),
      "read_into: buffer must be C-contiguous");
  return view.shape[0];
}

std::int64_t read_into(StreamHandle& handle, const py::buffer& out) {
  // Declared before the interpreter lock is released, so the view is given back after that lock is
  // retaken, as PyBuffer_Release requires. Until then the export keeps the memory in place during
  // decoding.
  const WritableBuffer buffer(out);
  const std::int64_t frames = checked_frames(buffer.view(), handle.core->channels());
  float* data = static_cast<float*>(buffer.view().buf);
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.core->read(data, frames);
}

bool seek_stream(StreamHandle& handle, std::int64_t frame) {
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(handle.mutex);
  return handle.core->seek(frame);
}

py::object load_overlapped(const std::string& path, std::int32_t sr, bool mono,
                           const std::string& res_type, std::int32_t stream) {
  check_path_argument(path);
  const std::int32_t recipe = parse_res_type(res_type);
  DecodedAudio decoded;
  bool opened = false;
  {
    py::gil_scoped_release release;
    // FFmpeg would wait on a FIFO for a writer: only regular files (and block devices) go on.
    os::MappedFile probe;
    // Only NotRegular stops the load here; with any other outcome of the probe, libav still gets
    // to try the path.
    const bool regular = probe.open(path) != os::MappedFile::Opened::NotRegular;
    const std::int64_t bytes = probe.size();
    probe.close();
    std::unique_ptr<NativeReader> reader = regular ? open_libav_reader(path, stream) : nullptr;
    if (reader && reader->channels > 0 && reader->samplerate > 0) {
      decoded = read_all_streamed(std::move(reader), sr, recipe, bytes);
      opened = true;
    }
  }
  // None reports that no usable audio was opened, rather than an exception; a bad path argument or
  // res_type is checked earlier.
  if (!opened) return py::none();
  return make_load_result(std::move(decoded), false, mono);
}

}  // namespace

void add_overlapped_function(py::module_& m) {
  m.def("load_overlapped", &load_overlapped, "path"_a, "sr"_a, "mono"_a = false,
        "res_type"_a = "soxr_hq", "stream"_a = 0);
}

void add_stream_class(py::module_& m) {
  // open_stream can serve as the constructor because it returns a unique_ptr, the class's default
  // holder; the handle itself cannot be copied. The property getters do not take the mutex, so
  // they do not wait for a read in progress.
  py::class_<StreamHandle>(m, "AudioStream")
      .def(py::init(&open_stream), "path"_a, "sr"_a = 0, "mono"_a = false, "res_type"_a = "soxr_hq",
           "stream"_a = 0)
      .def("read", &read_frames, "frames"_a)
      .def("read_into", &read_into, "out"_a)
      .def("seek", &seek_stream, "frame"_a)
      .def_property_readonly("samplerate",
                             [](const StreamHandle& handle) { return handle.core->samplerate(); })
      .def_property_readonly("channels",
                             [](const StreamHandle& handle) { return handle.core->channels(); })
      .def_property_readonly("length",
                             [](const StreamHandle& handle) { return handle.core->length(); });
}

}  // namespace wispen::audio
