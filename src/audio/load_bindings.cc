#include "audio/load_bindings.h"

#include <string>

#include "audio/container_sniff.h"
#include "audio/decode_threads.h"
#include "audio/load_dispatch.h"
#include "audio/python_buffer.h"
#include "audio/resampler.h"
#include "audio/result_arrays.h"
#include "audio/wav_decoder.h"
#include "common/os/mapped_file.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

namespace {

constexpr std::int64_t kSmallMp3Bytes = 1048576;

bool parse_dtype(const std::string& dtype) {
  if (dtype == "int16") return true;
  if (dtype == "float32") return false;
  throw std::runtime_error("wispen: dtype must be 'float32' or 'int16'");
}

void resample_if_asked(DecodedAudio& decoded, std::int32_t sr, const std::string& res_type) {
  if (sr <= 0) return;
  resample_decoded(decoded, sr, parse_res_type(res_type));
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

py::tuple load(const std::string& path, std::int32_t sr, double offset, double duration, bool mono,
               const std::string& dtype, const std::string& res_type, const std::string& backend,
               std::int32_t threads, std::int32_t stream, bool serial) {
  const bool int16 = parse_dtype(dtype);
  os::MappedFile mapping;
  const bool mapped = mapping.open(path);
  const ContainerKind kind =
      mapped ? sniff_container_bytes(mapping.data(), mapping.size()) : sniff_container_file(path);
  const InputSource input{path, mapping.data(), mapping.size()};
  const bool builtin = uses_builtin_decoder(kind, backend, stream);

  if (int16 && builtin && kind == ContainerKind::Wav && sr <= 0) {
    DecodedAudioInt16 decoded;
    {
      py::gil_scoped_release release;
      decoded = load_wav_int16(input, offset, duration);
      mapping.close();
    }
    return py::make_tuple(
        int16_result_array(decoded.samples.data(), decoded.channels, decoded.frames, mono),
        decoded.samplerate);
  }

  const bool serial_decode =
      serial || (sr > 0 && kind == ContainerKind::Mp3 && mapping.size() < kSmallMp3Bytes);
  DecodedAudio decoded;
  {
    py::gil_scoped_release release;
    const SerialDecodeScope scope(serial_decode);
    decoded = load_by_container(input, kind, backend, offset, duration, serial_decode ? 1 : threads,
                                stream);
    mapping.close();
    resample_if_asked(decoded, sr, res_type);
  }
  return make_load_result(std::move(decoded), int16, mono);
}

py::tuple load_bytes(const py::buffer& data, std::int32_t sr, double offset, double duration,
                     bool mono, const std::string& dtype, const std::string& res_type,
                     std::int32_t threads, std::int32_t stream, bool strict) {
  const bool int16 = parse_dtype(dtype);
  const PythonBytes bytes(data);
  DecodedAudio decoded;
  {
    py::gil_scoped_release release;
    decoded = load_buffer(bytes.data(), bytes.size(), offset, duration, threads, stream, strict);
    resample_if_asked(decoded, sr, res_type);
  }
  return make_load_result(std::move(decoded), int16, mono);
}

py::object load_wav_planar_py(const std::string& path, double offset, double duration) {
  DecodedAudio decoded;
  {
    py::gil_scoped_release release;
    os::MappedFile mapping;
    mapping.open(path);
    decoded = load_wav_planar(InputSource{path, mapping.data(), mapping.size()}, offset, duration);
  }
  if (decoded.channels <= 0) return py::none();
  const std::int32_t rate = decoded.samplerate;
  return py::make_tuple(planar_result_array(std::move(decoded)), rate);
}

py::dict info(const std::string& path, std::int32_t stream) {
  const ContainerKind kind = sniff_container_file(path);
  return make_info_dict(path_stream_info(path, kind, stream), kind);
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
