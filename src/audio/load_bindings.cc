#include "audio/load_bindings.h"

#include <stdexcept>
#include <string>

#include "audio/container_sniff.h"
#include "audio/decode_threads.h"
#include "audio/load_dispatch.h"
#include "audio/mp3_decoder.h"
#include "audio/python_buffer.h"
#include "audio/resampler.h"
#include "audio/result_arrays.h"
#include "audio/wav_decoder.h"
#include "common/checks.h"
#include "common/os/mapped_file.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr std::int64_t kSmallMp3Bytes = 1048576;

// The arguments of load() and load_bytes(), checked and converted before any input is opened,
// so that a mistyped argument costs no decode.
struct LoadRequest {
  DecodeOptions decode;
  std::int32_t sr = 0;      // 0 or negative: the native rate
  std::int32_t recipe = 0;  // libsoxr recipe of res_type; read only when sr is above 0
  bool int16 = false;
  bool mono = false;
};

bool parse_dtype(const std::string& dtype) {
  if (dtype == "int16") return true;
  check_arg<std::runtime_error>(dtype == "float32", "wispen: dtype must be 'float32' or 'int16'");
  return false;
}

LoadRequest load_request(std::int32_t sr, double offset, double duration, bool mono,
                         const std::string& dtype, const std::string& res_type,
                         std::int32_t threads, std::int32_t stream) {
  LoadRequest request;
  request.int16 = parse_dtype(dtype);
  request.mono = mono;
  request.sr = sr;
  // res_type means nothing at the native rate, where any text is accepted, as always.
  if (sr > 0) request.recipe = parse_res_type(res_type);
  request.decode.offset = offset;
  request.decode.duration = duration;
  request.decode.threads = threads;
  request.decode.stream = stream;
  return request;
}

py::dict make_info_dict(const StreamInfo& info, ContainerKind kind) {
  py::dict out;
  out["frames"] = info.frames;
  out["samplerate"] = info.samplerate;
  out["channels"] = info.channels;
  out["streams"] = info.streams;
  out["format"] = container_name(kind);
  return out;
}

// Opens the file at `path` for one call. Anything but a regular file or a block device is
// refused before a byte of it is read. A path that cannot be opened (or an empty file) leaves
// the mapping closed, and the decoders then report the failure by path as before.
void open_input(os::MappedFile& mapping, const std::string& path) {
  if (mapping.open(path) == os::MappedFile::Opened::NotRegular) {
    throw std::runtime_error("wispen: not a regular file: " + path);
  }
}

// Kind of the file behind `mapping` (sniffed by path when the file could not be mapped).
ContainerKind sniff_opened(const os::MappedFile& mapping, const std::string& path) {
  return mapping.is_open() ? sniff_container_bytes(mapping.data(), mapping.size())
                           : sniff_container_file(path);
}

// Runs read(), which reads the mapping. When the file shrank meanwhile, the reads past its new
// end gave zeros: whatever read() made of them (a result or an error) is replaced by
// "wispen: file changed while reading <path>".
template <class Read>
void read_mapped(const os::MappedFile& mapping, const std::string& path, Read&& read) {
  try {
    read();
  } catch (...) {
    if (!mapping.changed()) throw;
  }
  if (mapping.changed()) throw std::runtime_error("wispen: file changed while reading " + path);
}

py::tuple load(const std::string& path, std::int32_t sr, double offset, double duration, bool mono,
               const std::string& dtype, const std::string& res_type, const std::string& backend,
               std::int32_t threads, std::int32_t stream, bool serial) {
  check_path_argument(path);
  LoadRequest request = load_request(sr, offset, duration, mono, dtype, res_type, threads, stream);
  request.decode.builtin_allowed = backend_allows_builtin(backend);
  request.decode.serial = serial;

  DecodedAudio decoded;
  DecodedAudioInt16 decoded_int16;
  bool int16_path = false;
  bool serial_resample = false;
  {
    py::gil_scoped_release release;
    os::MappedFile mapping;
    open_input(mapping, path);
    read_mapped(mapping, path, [&] {
      const ContainerKind kind = sniff_opened(mapping, path);
      const InputSource input{path, mapping.data(), mapping.size()};
      DecodeOptions options = request.decode;
      int16_path = request.int16 && request.sr <= 0 &&
                   (kind == ContainerKind::Wav || kind == ContainerKind::Mp3) &&
                   uses_builtin_decoder(kind, options);
      if (int16_path) {
        decoded_int16 = kind == ContainerKind::Mp3 ? load_mp3_int16(input, options)
                                                   : load_wav_int16(input, options);
        return;
      }
      options.serial = options.serial || (request.sr > 0 && kind == ContainerKind::Mp3 &&
                                          mapping.size() < kSmallMp3Bytes);
      if (options.serial) options.threads = 1;
      serial_resample = options.serial;
      decoded = load_by_container(input, kind, options);
    });
    mapping.close();
    if (!int16_path && request.sr > 0) {
      resample_decoded(decoded, request.sr, request.recipe, serial_resample);
    }
  }
  if (int16_path) {
    return py::make_tuple(int16_result_array(decoded_int16.samples.data(), decoded_int16.channels,
                                             decoded_int16.frames, request.mono),
                          decoded_int16.samplerate);
  }
  return make_load_result(std::move(decoded), request.int16, request.mono);
}

py::tuple load_bytes(const py::buffer& data, std::int32_t sr, double offset, double duration,
                     bool mono, const std::string& dtype, const std::string& res_type,
                     std::int32_t threads, std::int32_t stream, bool strict) {
  const LoadRequest request =
      load_request(sr, offset, duration, mono, dtype, res_type, threads, stream);
  const PythonBytes bytes(data);
  DecodedAudio decoded;
  {
    py::gil_scoped_release release;
    decoded = load_buffer(bytes.data(), bytes.size(), request.decode, strict);
    if (request.sr > 0) resample_decoded(decoded, request.sr, request.recipe, false);
  }
  return make_load_result(std::move(decoded), request.int16, request.mono);
}

py::object load_wav_planar_py(const std::string& path, double offset, double duration) {
  check_path_argument(path);
  DecodeOptions options;
  options.offset = offset;
  options.duration = duration;
  DecodedAudio decoded;
  {
    py::gil_scoped_release release;
    os::MappedFile mapping;
    // Like a file that does not open, one that is not a regular file gives None.
    if (mapping.open(path) != os::MappedFile::Opened::NotRegular) {
      read_mapped(mapping, path, [&] {
        decoded = load_wav_planar(InputSource{path, mapping.data(), mapping.size()}, options);
      });
    }
  }
  if (decoded.channels <= 0) return py::none();
  const std::int32_t rate = decoded.samplerate;
  return py::make_tuple(planar_result_array(std::move(decoded)), rate);
}

py::dict info(const std::string& path, std::int32_t stream) {
  check_path_argument(path);
  ContainerKind kind = ContainerKind::Other;
  StreamInfo stream_info;
  {
    py::gil_scoped_release release;
    os::MappedFile mapping;
    open_input(mapping, path);
    read_mapped(mapping, path, [&] {
      kind = sniff_opened(mapping, path);
      stream_info =
          path_stream_info(InputSource{path, mapping.data(), mapping.size()}, kind, stream);
    });
  }
  return make_info_dict(stream_info, kind);
}

py::dict info_bytes(const py::buffer& data, std::int32_t stream) {
  const PythonBytes bytes(data);
  const ContainerKind kind = sniff_container_bytes(bytes.data(), bytes.size());
  StreamInfo stream_info;
  {
    py::gil_scoped_release release;
    stream_info = buffer_stream_info(bytes.data(), bytes.size(), kind, stream);
  }
  return make_info_dict(stream_info, kind);
}

}  // namespace

void add_loading_functions(py::module_& m) {
  m.def("load", &load, "path"_a, "sr"_a = 0, "offset"_a = 0.0, "duration"_a = -1.0,
        "mono"_a = false, "dtype"_a = "float32", "res_type"_a = "soxr_hq", "backend"_a = "auto",
        "threads"_a = 0, "stream"_a = 0, "serial"_a = false);
  m.def("load_bytes", &load_bytes, "data"_a, "sr"_a = 0, "offset"_a = 0.0, "duration"_a = -1.0,
        "mono"_a = false, "dtype"_a = "float32", "res_type"_a = "soxr_hq", "threads"_a = 0,
        "stream"_a = 0, "strict"_a = true);
}

void add_info_functions(py::module_& m) {
  m.def("load_wav_planar", &load_wav_planar_py, "path"_a, "offset"_a, "duration"_a);
  m.def("info", &info, "path"_a, "stream"_a = 0);
  m.def("info_bytes", &info_bytes, "data"_a, "stream"_a = 0);
}

}  // namespace wispen::audio
