// A read-only, C-contiguous view of a Python buffer argument, released with its scope. Objects
// whose memory is not C-contiguous are refused by the buffer protocol itself (BufferError), as
// are zero-dimensional arrays here: their bytes are not an audio image.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>

namespace wispen::audio {

class PythonBytes {
 public:
  // Takes the buffer of `object`; throws "wispen: empty buffer" below 4 bytes.
  explicit PythonBytes(pybind11::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
      throw pybind11::error_already_set();
    }
    const char* problem = view_.ndim == 0 ? "wispen: buffer must have at least one dimension"
                          : (view_.buf == nullptr || view_.len < 4) ? "wispen: empty buffer"
                                                                    : nullptr;
    if (problem != nullptr) {
      PyBuffer_Release(&view_);
      throw std::runtime_error(problem);
    }
    held_ = true;
  }
  ~PythonBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  PythonBytes(const PythonBytes&) = delete;
  PythonBytes& operator=(const PythonBytes&) = delete;

  const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
  std::int64_t size() const { return static_cast<std::int64_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace wispen::audio
