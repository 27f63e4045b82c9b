// Files are never written in place: every file output goes to a temporary beside the target
// and replaces it only once the writer closed successfully (ReplacingFile), so a failure keeps
// an existing file as it was and leaves no partial one.
#include "audio/write_bindings.h"

#include <pybind11/numpy.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/audio_types.h"
#include "audio/make_writer.h"
#include "audio/replacing_file.h"
#include "audio/resampler.h"
#include "audio/resampling_writer.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Channels and frames of a (frames,) or (channels, frames) block.
struct BlockShape {
  std::int32_t channels = 1;
  std::int64_t frames = 0;
};

BlockShape block_shape(const FloatArray& data) {
  if (data.ndim() != 1 && data.ndim() != 2) {
    throw std::runtime_error("wispen: expected a 1-D or 2-D array");
  }
  BlockShape shape;
  if (data.ndim() == 1) {
    shape.frames = data.shape(0);
  } else {
    if (data.shape(0) > INT32_MAX) throw std::runtime_error("wispen: too many channels");
    shape.channels = static_cast<std::int32_t>(data.shape(0));
    shape.frames = data.shape(1);
  }
  return shape;
}

// The interleaved frames of `data`: the array itself for one channel, else a copy in scratch.
const float* interleaved_frames(const FloatArray& data, const BlockShape& shape,
                                std::vector<float>& scratch) {
  if (shape.channels <= 1) return data.data();
  scratch.resize(static_cast<std::size_t>(shape.channels) * static_cast<std::size_t>(shape.frames));
  interleave_planar(data.data(), shape.channels, shape.frames, scratch.data());
  return scratch.data();
}

// The temporary a file writer for `path` writes, with the open error its writer would report.
std::unique_ptr<ReplacingFile> replacing_file_for(const std::string& container,
                                                  const std::string& path) {
  if (container == "wav")
    return std::make_unique<ReplacingFile>(path, "wav-write", "cannot open " + path);
  return std::make_unique<ReplacingFile>(path, "libav-write",
                                         "cannot open " + path + " for writing");
}

void save(const std::string& path, const FloatArray& data, std::int32_t samplerate,
          const std::string& container, const std::string& subtype, std::int64_t bitrate,
          std::int32_t compression_level) {
  check_path_argument(path);
  const BlockShape shape = block_shape(data);
  py::gil_scoped_release release;
  std::vector<float> scratch;
  const float* frames = interleaved_frames(data, shape, scratch);
  const std::unique_ptr<ReplacingFile> file = replacing_file_for(container, path);
  {
    const std::unique_ptr<NativeWriter> writer =
        make_writer(container, path, false, shape.channels, samplerate, subtype, bitrate,
                    compression_level, file->temporary_path());
    writer->write(frames, shape.frames);
    writer->close();
  }
  file->commit();
}

py::bytes save_bytes(const FloatArray& data, std::int32_t samplerate, const std::string& container,
                     const std::string& subtype, std::int64_t bitrate,
                     std::int32_t compression_level) {
  const BlockShape shape = block_shape(data);
  std::vector<std::uint8_t> image;
  {
    py::gil_scoped_release release;
    std::vector<float> scratch;
    const float* frames = interleaved_frames(data, shape, scratch);
    const std::unique_ptr<NativeWriter> writer = make_writer(
        container, "", true, shape.channels, samplerate, subtype, bitrate, compression_level, "");
    writer->write(frames, shape.frames);
    writer->close();
    image = writer->take_bytes();
  }
  return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

// The native object behind an AudioWriter. Its mutex is held by write, close and destruction,
// so a close from one thread while another writes waits instead of freeing the writer in use.
struct WriterHandle {
  std::unique_ptr<NativeWriter> writer;  // null once closed
  std::unique_ptr<ReplacingFile> file;
  std::int32_t channels = 0;
  std::vector<float> scratch;
  bool failed = false;  // a write failed: the output is incomplete and never replaces the target
  std::mutex mutex;

  WriterHandle() = default;
  WriterHandle(const WriterHandle&) = delete;
  WriterHandle& operator=(const WriterHandle&) = delete;

  ~WriterHandle() {
    const std::lock_guard<std::mutex> lock(mutex);
    if (writer == nullptr) return;
    try {
      writer->close();
      writer.reset();
      if (!failed) file->commit();
    } catch (...) {
    }
    writer.reset();
    file.reset();
  }
};

std::unique_ptr<WriterHandle> open_writer(const std::string& path, std::int32_t samplerate,
                                          std::int32_t channels, const std::string& container,
                                          const std::string& subtype, std::int64_t bitrate,
                                          std::int32_t compression_level, std::int32_t in_sr,
                                          const std::string& res_type) {
  check_path_argument(path);
  const bool resampling = in_sr > 0 && in_sr != samplerate;
  // Parsed before any output exists: a mistyped res_type must not leave a file behind.
  const std::int32_t recipe = resampling ? parse_res_type(res_type) : 0;
  auto handle = std::make_unique<WriterHandle>();
  handle->channels = channels;
  handle->file = replacing_file_for(container, path);
  std::unique_ptr<NativeWriter> writer =
      make_writer(container, path, false, channels, samplerate, subtype, bitrate, compression_level,
                  handle->file->temporary_path());
  if (resampling) {
    SoxrHandle resampler =
        make_soxr(in_sr, samplerate, static_cast<std::uint32_t>(channels), recipe);
    writer = std::make_unique<ResamplingWriter>(
        std::move(writer), channels, static_cast<double>(samplerate) / in_sr, std::move(resampler));
  }
  handle->writer = std::move(writer);
  return handle;
}

void write_block(WriterHandle& handle, const FloatArray& data) {
  if (handle.writer == nullptr) throw std::runtime_error("wispen: writer is closed");
  const BlockShape shape = block_shape(data);
  if (shape.channels != handle.channels) {
    throw std::runtime_error("wispen: block has " + std::to_string(shape.channels) +
                             " channels, writer expects " + std::to_string(handle.channels));
  }
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(handle.mutex);
  // Closed by another thread while this one waited.
  if (handle.writer == nullptr) throw std::runtime_error("wispen: writer is closed");
  try {
    handle.writer->write(interleaved_frames(data, shape, handle.scratch), shape.frames);
  } catch (...) {
    handle.failed = true;
    throw;
  }
}

void close_writer(WriterHandle& handle) {
  if (handle.writer == nullptr) return;
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(handle.mutex);
  if (handle.writer == nullptr) return;
  try {
    handle.writer->close();
  } catch (...) {
    // The output is incomplete: it never replaces the target. The writer stays, closed, and a
    // later close destroys it.
    handle.file->discard();
    throw;
  }
  handle.writer.reset();
  if (handle.failed) {
    handle.file->discard();
  } else {
    handle.file->commit();
  }
  handle.file.reset();
}

}  // namespace

void add_writing_functions(py::module_& m) {
  m.def("save", &save, "path"_a, "data"_a, "samplerate"_a, "container"_a, "subtype"_a = "",
        "bitrate"_a = 0, "compression_level"_a = -1);
  m.def("save_bytes", &save_bytes, "data"_a, "samplerate"_a, "container"_a, "subtype"_a = "",
        "bitrate"_a = 0, "compression_level"_a = -1);
}

void add_writer_class(py::module_& m) {
  py::class_<WriterHandle>(m, "AudioWriter")
      .def(py::init(&open_writer), "path"_a, "samplerate"_a, "channels"_a, "container"_a,
           "subtype"_a = "", "bitrate"_a = 0, "compression_level"_a = -1, "in_sr"_a = 0,
           "res_type"_a = "soxr_hq")
      .def("write", &write_block, "data"_a)
      .def("close", &close_writer);
}

}  // namespace wispen::audio
