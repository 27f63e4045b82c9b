// The GPU FFT planners, Rader tables, routing rules and twiddle host vectors for the Python
// tests, which recompute them with plain Python and numpy. Plans come back as dicts keyed by
// field name; precisions and cores as their integer codes.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "cuda_like/routes.h"

namespace py = pybind11;

namespace {

// Enums go out as ints, since no enum type is registered with Python here. The last two entries
// are results of methods, not fields. A field added to FramePlan stays invisible to the tests
// until it gets a line here.
py::dict plan_dict(const wispen::FramePlan& p) {
  py::dict d;
  d["prec"] = static_cast<int>(p.prec);
  d["n_fft"] = p.n_fft;
  d["hop"] = p.hop;
  d["pad"] = p.pad;
  d["sig_len"] = p.sig_len;
  d["n_frames"] = p.n_frames;
  d["ept"] = p.ept;
  d["tpf"] = p.tpf;
  d["fpb"] = p.fpb;
  d["n_mels"] = p.n_mels;
  d["n_cep"] = p.n_cep;
  d["feature"] = p.feature;
  d["n_bands"] = p.n_bands;
  d["contrast_scratch"] = p.contrast_scratch;
  d["power"] = p.power;
  d["output_kind"] = p.output_kind;
  d["eps"] = p.eps;
  d["twiddles_staged"] = p.twiddles_staged;
  d["twiddles_global"] = p.twiddles_global;
  d["core"] = static_cast<int>(p.core);
  d["n1"] = p.n1;
  d["n2"] = p.n2;
  d["in_prec"] = static_cast<int>(p.in_prec);
  d["out_prec"] = static_cast<int>(p.out_prec);
  d["two_for_one"] = p.two_for_one;
  d["window_mode"] = p.window_mode;
  d["deterministic"] = p.deterministic;
  d["istft_tpf"] = p.istft_tpf;
  d["shp_shift"] = p.shp_shift;
  d["rsp_pad"] = p.rsp_pad;
  d["fft_smem_bytes"] = p.fft_smem_bytes();
  d["padded_bins"] = p.padded_bins();
  return d;
}

wispen::Precision prec_of(int code) {
  return wispen::precision_from_code(code);
}

// The limit is inclusive, hence limit + 1 entries, and the index is the length itself: out[41] is
// the answer for 41, which is true.
py::array_t<bool> needs_bluestein_upto(int limit) {
  py::array_t<bool> out(limit + 1);
  bool* data = out.mutable_data();
  for (int n = 0; n <= limit; ++n) data[n] = wispen::needs_bluestein(n);
  return out;
}

}  // namespace

void add_planning_probe(py::module_& m) {
  m.def("factorize_fft_radices", [](int n, bool allow25) {
    // Python cannot pass an int by reference, so the leftover comes back as the second item of the
    // tuple.
    int leftover = 0;
    auto radices = wispen::factorize_fft_radices(n, allow25, leftover);
    return py::make_tuple(radices, leftover);
  });
  m.def("rader_scratch_elems", &wispen::rader_scratch_elems);
  m.def("four_step_split", [](int n, int prec, unsigned budget) {
    return wispen::four_step_split(n, prec_of(prec), budget);
  });
  // Hop and padding follow from n_fft: 1024 plans with 256 and 512. The shared-memory cap is an
  // argument, so no device is selected here, unlike for the stft and mel plans below.
  m.def("make_pow2_frame_plan",
        [](int prec, int n_fft, int ept_req, int fpb_req, int tpf_req, int core_req, int smem_cap) {
          return plan_dict(wispen::make_pow2_frame_plan(prec_of(prec), n_fft, n_fft / 4, n_fft / 2,
                                                        0, 1, ept_req, fpb_req, 0, 1e-10, tpf_req,
                                                        core_req, prec_of(prec), smem_cap));
        });
  m.def("make_ept_frame_plan", [](int prec, int n_fft, int smem_cap, int tpf_req) {
    return plan_dict(wispen::make_ept_frame_plan(prec_of(prec), n_fft, n_fft / 4, n_fft / 2, 0, 1,
                                                 0, 1e-10, prec_of(prec), smem_cap, tpf_req));
  });
  // The finishing rules on device 0 of the stand-in; hint = (ept, fpb, tpf, core, var).
  m.def("make_stft_frame_plan", [](int prec, int n_fft, const std::vector<std::int32_t>& h) {
    // The planner asks this device for its opt-in shared memory, so the device has to be selected
    // first.
    const wispen::device_handle_t dev = wispen::ensure_device(0);
    // A hint of fewer than five values makes at() throw, which Python sees as an IndexError;
    // further values are ignored. Bits 4 to 7 of var choose shp_shift: 48 gives 3, 0 gives 4 and
    // 240 gives 0.
    const wispen::ShapeHint hint{h.at(0), h.at(1), h.at(2), h.at(3), h.at(4)};
    return plan_dict(wispen::make_stft_frame_plan(prec_of(prec), n_fft, n_fft / 4, n_fft / 2, 0, 1,
                                                  2, 1e-10, dev, hint));
  });
  // The power stays a double up to the planner, which truncates it toward zero, so 2.9 plans as 2.
  // The 64 is the number of mel bands.
  m.def("make_mel_frame_plan",
        [](int prec, int n_fft, double power, const std::vector<std::int32_t>& h) {
          const wispen::device_handle_t dev = wispen::ensure_device(0);
          const wispen::ShapeHint hint{h.at(0), h.at(1), h.at(2), h.at(3), h.at(4)};
          return plan_dict(wispen::make_mel_frame_plan(prec_of(prec), n_fft, n_fft / 4, n_fft / 2,
                                                       0, 1, 2, 1e-10, 64, power, dev, hint));
        });
  m.def("needs_bluestein_upto", &needs_bluestein_upto);
  // For odd lengths above 8 this selects device 0 and leaves it current, so a call can change the
  // current device.
  m.def("coop_rader_eligible", &wispen::coop_rader_eligible);
  m.def("mod_pow", &wispen::mod_pow);
  m.def("primitive_root", &wispen::primitive_root);
  m.def("rader_tables", [](int p) {
    const wispen::RaderSpectrum k = wispen::rader_tables(p, wispen::primitive_root(p));
    py::array_t<std::complex<double>> out(static_cast<py::ssize_t>(k.re.size()));
    // The spectrum keeps its real and imaginary parts in two vectors; they are joined by index
    // into one complex array.
    for (std::size_t i = 0; i < k.re.size(); ++i) out.mutable_data()[i] = {k.re[i], k.im[i]};
    return out;
  });
  // Copies into an array that owns its data; a vector returned directly would reach Python as a
  // list through pybind11/stl.h.
  const auto as_array = [](const std::vector<std::complex<double>>& v) {
    py::array_t<std::complex<double>> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
  };
  // The helper is captured by value because the bound function outlives this one, where as_array
  // is a local.
  m.def("fft_twiddles_host",
        [as_array](int n, int p) { return as_array(wispen::fft_twiddles_host(n, p)); });
  m.def("half_spectrum_twiddles",
        [as_array](int n) { return as_array(wispen::half_spectrum_twiddles(n)); });
}
