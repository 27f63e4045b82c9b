#include "bindings/shape_hint_functions.h"

#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "common/checks.h"
#include "common/modes/output_kind.h"
#include "cuda_like/hint_ops.h"
#include "cuda_like/route_explain.h"
#include "cuda_like/tune.h"

namespace py = pybind11;

namespace wispen {
namespace {

// The hint is stored under the key built from the arguments unchanged: `prec` goes into the
// key's precision field as given (the operations look hints up with their element width in
// bits there), and an output text that names no kind is stored as complex.
void set_shape_hint(const std::string& op, std::int32_t n_fft, std::int32_t hop, bool center,
                    std::int32_t prec, const std::string& output, std::int32_t extra,
                    std::int32_t device, std::int32_t ept, std::int32_t fpb, std::int32_t tpf,
                    std::int32_t core, std::int32_t var) {
  const std::optional<HintOp> code = find_mode(kHintOpNames, op);
  check_arg(code.has_value(), "set_shape_hint: op must be stft/istft/mel/fft/rfft/cqt");
  std::int32_t output_code = 0;
  if (hint_op_keys_output(*code)) {
    output_code = mode_code(find_mode(kOutputKindNames, output).value_or(OutputKind::kComplex));
  }
  const std::uint64_t key =
      shape_hint_key(mode_code(*code), n_fft, hop, center, prec, output_code, extra, device);
  store_shape_hint(key, ShapeHint{ept, fpb, tpf, core, var});
}

py::dict route_explain(const std::string& op, std::int32_t n_fft, std::int32_t prec,
                       std::int32_t device) {
  const RouteExplanation explanation = explain_route(op, n_fft, prec, device);
  py::dict out;
  for (const RouteEntry& entry : explanation) {
    std::visit([&](const auto& value) { out[py::str(entry.key)] = py::cast(value); }, entry.value);
  }
  return out;
}

}  // namespace

void add_shape_hint_functions(py::module_& m) {
  m.def("set_shape_hint", &set_shape_hint, py::arg("op"), py::arg("n_fft"), py::arg("hop"),
        py::arg("center"), py::arg("prec"), py::arg("output"), py::arg("extra"), py::arg("device"),
        py::arg("ept"), py::arg("fpb"), py::arg("tpf"), py::arg("core"), py::arg("var") = 0);
  m.def("shape_epoch", [] { return shape_epoch(); });
  m.def("shape_hint_clear", [] { clear_shape_hints(); });
  m.def("route_explain", &route_explain, py::arg("op"), py::arg("n_fft"), py::arg("prec"),
        py::arg("device") = 0);
}

}  // namespace wispen
