/*
 * Registers Python functions that run the GPU autotuners on a caller's device buffer and return
 * the winner as a dict. Each function converts its Python arguments, picks the double kernels for
 * prec 2 and the float kernels for every other code, and calls the tuner. The results go through
 * shared builders: hint_result for the STFT, inverse STFT and mel tuners, fft_result for the two
 * FFT tuners, and cqt_result for the CQT, whose plan and taps table are made here before tuning.
 */
#include "bindings/autotune_functions.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bindings/cqt_plan_arguments.h"
#include "bindings/gpu_arguments.h"
#include "cuda_like/ops/istft/istft_driver.h"
#include "cuda_like/tune/autotuners.h"
#include "cuda_like/tune/cqt_autotuner.h"
#include "cuda_like/tune/mel_autotuner.h"

namespace py = pybind11;

namespace wispen {
namespace {

// {"ept", "fpb", "tpf", "core", "var", "ms"} of one winner.
py::dict hint_dict(const TuneResult& r) {
  // Python callers read the hint by these key strings, and fft_result nests the same dict, so
  // renaming one changes the result of every tuner here except the CQT one.
  py::dict d;
  d["ept"] = py::int_(r.hint.ept);
  d["fpb"] = py::int_(r.hint.fpb);
  d["tpf"] = py::int_(r.hint.tpf);
  d["core"] = py::int_(r.hint.core);
  d["var"] = py::int_(r.hint.var);
  d["ms"] = py::float_(static_cast<double>(r.ms));
  return d;
}

// The result of a hint tuner: empty when the shape has nothing to tune.
py::dict hint_result(const std::optional<TuneResult>& r) {
  return r ? hint_dict(*r) : py::dict();
}

// Holds one hint dict per direction, tuned separately, under "forward" and "inverse". Both keys
// are present or, when there is no result, neither is.
py::dict fft_result(const std::optional<FftTuneResult>& r) {
  py::dict d;
  if (r) {
    d["forward"] = hint_dict(r->forward);
    d["inverse"] = hint_dict(r->inverse);
  }
  return d;
}

// The signal arrives as a bare integer address, so nothing here keeps its memory alive: the caller
// must hold the buffer until the call returns. The same goes for the other tuners below.
py::dict stft_autotune_gpu(std::uint64_t x_ptr, std::int64_t batch, std::int64_t length,
                           std::int32_t n_fft, std::int32_t hop, bool center,
                           const std::string& output, double eps, const py::handle& window,
                           std::int32_t prec, std::int32_t device, std::int32_t iters,
                           std::int32_t warmup) {
  const WindowArg arg = window_arg_init(window);
  if (prec == 2) {
    return hint_result(stft_autotune<double>(x_ptr, batch, length, n_fft, hop, center, output, eps,
                                             arg, false, device, iters, warmup, false));
  }
  // Two flags carry the precision code into the float tuner. Code 0 sets only the first, code 3
  // sets both, and any other code, such as 1, sets neither.
  return hint_result(stft_autotune<float>(x_ptr, batch, length, n_fft, hop, center, output, eps,
                                          arg, prec == 0 || prec == 3, device, iters, warmup,
                                          prec == 3));
}

py::dict istft_autotune_gpu(std::uint64_t z_ptr, std::int64_t batch, std::int32_t bins,
                            std::int32_t frames, std::int64_t stride_batch, std::int64_t stride_bin,
                            std::int64_t stride_frame, std::int32_t n_fft, std::int32_t hop,
                            bool center, const py::handle& window, std::int32_t prec,
                            std::int32_t device, std::int32_t iters, std::int32_t warmup) {
  // Refused as istft_resident refuses it, rather than failing every candidate.
  istft_check_bins(bins, n_fft);
  const WindowArg arg = window_arg_init(window);
  // There is a single precision flag here, true for code 0 alone, so code 3 makes the same call as
  // code 1, unlike in stft_autotune_gpu.
  if (prec == 2) {
    return hint_result(istft_autotune<double>(z_ptr, batch, bins, frames, stride_batch, stride_bin,
                                              stride_frame, n_fft, hop, center, arg, false, device,
                                              iters, warmup));
  }
  // prec 3 tunes the float kernels (the iSTFT has no paired-half form).
  return hint_result(istft_autotune<float>(z_ptr, batch, bins, frames, stride_batch, stride_bin,
                                           stride_frame, n_fft, hop, center, arg, prec == 0, device,
                                           iters, warmup));
}

py::dict mel_autotune_gpu(std::uint64_t x_ptr, std::int64_t batch, std::int64_t length,
                          const py::handle& fb, std::int32_t n_fft, std::int32_t hop, bool center,
                          double power, const std::string& output, double eps,
                          const py::handle& window, std::int32_t prec, std::int32_t device,
                          std::int32_t iters, std::int32_t warmup) {
  // The bank converted as mel_resident converts it; one without two axes fails with numpy's
  // axis error.
  const auto bank = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(fb);
  if (!bank) throw py::error_already_set();
  // The view is built on the raw pointer of bank, so bank must stay in scope until the tuner
  // returns. The bank is in double for every precision code, in C order whatever layout the caller
  // passed.
  const FilterBankView view{bank.data(), bank.shape(0), bank.shape(1)};
  const WindowArg arg = window_arg_init(window);
  if (prec == 2) {
    return hint_result(mel_autotune<double>(x_ptr, batch, length, view, n_fft, hop, center, power,
                                            output, eps, arg, false, device, iters, warmup, false));
  }
  return hint_result(mel_autotune<float>(x_ptr, batch, length, view, n_fft, hop, center, power,
                                         output, eps, arg, prec == 0 || prec == 3, device, iters,
                                         warmup, prec == 3));
}

// Tunes transforms of n points over a batch, with no window or hop. The precision flags follow the
// same scheme as in stft_autotune_gpu.
py::dict fft_autotune_gpu(std::uint64_t x_ptr, std::int64_t batch, std::int32_t n,
                          std::int32_t prec, std::int32_t device, std::int32_t iters,
                          std::int32_t warmup) {
  if (prec == 2) {
    return fft_result(fft_autotune<double>(x_ptr, batch, n, false, device, iters, warmup, false));
  }
  return fft_result(fft_autotune<float>(x_ptr, batch, n, prec == 0 || prec == 3, device, iters,
                                        warmup, prec == 3));
}

py::dict rfft_autotune_gpu(std::uint64_t x_ptr, std::int64_t batch, std::int32_t n,
                           std::int32_t prec, std::int32_t device, std::int32_t iters,
                           std::int32_t warmup) {
  if (prec == 2) {
    return fft_result(rfft_autotune<double>(x_ptr, batch, n, false, device, iters, warmup));
  }
  // prec 3 tunes the float kernels (the real FFT has no paired-half form).
  return fft_result(rfft_autotune<float>(x_ptr, batch, n, prec == 0, device, iters, warmup));
}

// {"core", "ms", "octaves"}: the winning core, its time and (n_fft, hop) of every plan octave.
py::dict cqt_result(const CqtTuneResult& r, const std::vector<CqtOctave>& plan) {
  py::list octaves;
  // The pairs keep the plan's order and come from the plan, not from the tuner's result, so they
  // are reported whichever core wins.
  for (const CqtOctave& o : plan) octaves.append(py::make_tuple(o.n_fft, o.hop));
  py::dict d;
  d["core"] = py::int_(r.core);
  d["ms"] = py::float_(static_cast<double>(r.ms));
  d["octaves"] = octaves;
  return d;
}

py::dict cqt_autotune_gpu(std::uint64_t x_ptr, std::int64_t batch, std::int64_t length,
                          std::int32_t n_levels, const py::list& octaves, const py::object& taps,
                          const std::string& plan_key, std::int32_t n_bins, std::int64_t frames,
                          const std::string& output, double eps, std::int32_t prec,
                          std::int32_t device, std::int32_t iters, std::int32_t warmup) {
  // The checks, plan and taps table exactly as cqt_resident makes them, from the same cached
  // tables; every precision code but 2 tunes the float kernels with full-precision storage.
  cqt_check_plan_arguments(octaves, taps, batch, length, n_levels, n_bins, frames);
  // The device is set up before the taps table is requested, because the table functions return a
  // device pointer but take no device argument.
  ensure_device(device);
  // The taps table and the octave plan share this one key, made from plan_key and prec. As both
  // are cached, a caller needs a different plan_key for different octaves or taps.
  const std::string key = cqt_key_base(plan_key, prec);
  // Table, plan and tuner must agree in precision: the f64 builders go with the double tuner and
  // the f32 builders with the float one.
  if (prec == 2) {
    const devptr_t table = cqt_taps_table_f64(taps, key);
    const std::vector<CqtOctave> plan = cqt_plan_build_f64(octaves, key);
    return cqt_result(cqt_autotune<double>(x_ptr, batch, length, n_levels, plan, table, n_bins,
                                           frames, output, eps, device, iters, warmup),
                      plan);
  }
  // On this path prec acts only through the key; the tuner itself receives no precision flag.
  const devptr_t table = cqt_taps_table_f32(taps, key);
  const std::vector<CqtOctave> plan = cqt_plan_build_f32(octaves, key);
  return cqt_result(cqt_autotune<float>(x_ptr, batch, length, n_levels, plan, table, n_bins, frames,
                                        output, eps, device, iters, warmup),
                    plan);
}

}  // namespace

// pybind11 matches the py::arg names to the C++ parameters by position, so the two orders must be
// changed together: swapping two names of the same type still compiles but sends keyword arguments
// to the wrong parameter. Only device, iters and warmup have defaults; prec must be passed to each
// function.
void init_autotune_defs(py::module_& m) {
  m.def("stft_autotune_gpu", &stft_autotune_gpu, py::arg("x_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_fft"), py::arg("hop"), py::arg("center"), py::arg("output"),
        py::arg("eps"), py::arg("window"), py::arg("prec"), py::arg("device") = 0,
        py::arg("iters") = 50, py::arg("warmup") = 10);
  m.def("istft_autotune_gpu", &istft_autotune_gpu, py::arg("z_ptr"), py::arg("batch"),
        py::arg("bins"), py::arg("frames"), py::arg("stride_batch"), py::arg("stride_bin"),
        py::arg("stride_frame"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("window"), py::arg("prec"), py::arg("device") = 0, py::arg("iters") = 50,
        py::arg("warmup") = 10);
  m.def("mel_autotune_gpu", &mel_autotune_gpu, py::arg("x_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("fb"), py::arg("n_fft"), py::arg("hop"), py::arg("center"),
        py::arg("power"), py::arg("output"), py::arg("eps"), py::arg("window"), py::arg("prec"),
        py::arg("device") = 0, py::arg("iters") = 50, py::arg("warmup") = 10);
  m.def("fft_autotune_gpu", &fft_autotune_gpu, py::arg("x_ptr"), py::arg("batch"), py::arg("n"),
        py::arg("prec"), py::arg("device") = 0, py::arg("iters") = 50, py::arg("warmup") = 10);
  m.def("rfft_autotune_gpu", &rfft_autotune_gpu, py::arg("x_ptr"), py::arg("batch"), py::arg("n"),
        py::arg("prec"), py::arg("device") = 0, py::arg("iters") = 50, py::arg("warmup") = 10);
  // The defaults are lower here, 20 iterations and 5 warmup runs against 50 and 10 for the other
  // tuners. Because octaves is declared as py::list, pybind11 rejects a tuple with a TypeError,
  // while taps may be any object and is left to the plan checks.
  m.def("cqt_autotune_gpu", &cqt_autotune_gpu, py::arg("x_ptr"), py::arg("batch"),
        py::arg("length"), py::arg("n_levels"), py::arg("octaves"), py::arg("taps"),
        py::arg("plan_key"), py::arg("n_bins"), py::arg("frames"), py::arg("output"),
        py::arg("eps"), py::arg("prec"), py::arg("device") = 0, py::arg("iters") = 20,
        py::arg("warmup") = 5);
}

}  // namespace wispen
