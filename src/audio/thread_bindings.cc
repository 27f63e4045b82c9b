#include "audio/thread_bindings.h"

#include <algorithm>

#include "common/thread_settings.h"

namespace wispen::audio {

namespace py = pybind11;
using namespace py::literals;

void add_thread_functions(py::module_& m) {
  // 0 means automatic; the value applies to every operation started afterwards.
  m.def(
      "set_num_threads", [](std::int32_t n) { thread_setting.exchange(std::max(n, 0)); }, "n"_a);
  // The stored setting (0 when automatic), never the automatic count itself.
  m.def("get_num_threads", [] { return thread_setting.load(); });
}

}  // namespace wispen::audio
