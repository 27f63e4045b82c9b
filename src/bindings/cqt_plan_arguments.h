// The Python-side conversions every constant-Q binding shares: the plan key base, the octave list
// into device plan records, and the half-band taps and chroma class tables.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda_like/ops/cqt/cqt_plan.h"
#include "gpu_backend.h"

namespace wispen {

// The table key base of a plan: plan_key + "_8" for precision code 2 (double), else + "_4".
std::string cqt_key_base(const std::string& plan_key, int prec);

// The device plan of a Python list of octave items (level, hop, n_fft, row_lo, re, im), re and
// im float64 (rows, n_fft/2 + 1) arrays.
std::vector<CqtOctave> cqt_plan_build_f64(const pybind11::list& octaves,
                                          const std::string& key_base);
std::vector<CqtOctave> cqt_plan_build_f32(const pybind11::list& octaves,
                                          const std::string& key_base);

// The octave items and taps of a call, converted once: the float64 arrays stay alive here and the
// views point into them.
struct CqtPlanInput {
  struct Item {
    CqtOctaveArrays view;
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> re, im;
  };
  std::vector<Item> items;
  std::vector<CqtOctaveArrays> views;
  pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast> taps;
};

// cqt_check_plan_arguments' refusals, in its order, keeping the conversions for the tables below.
CqtPlanInput cqt_read_plan_arguments(const pybind11::list& octaves, const pybind11::object& taps,
                                     std::int64_t batch, std::int64_t length, std::int32_t n_levels,
                                     std::int32_t n_bins, std::int64_t frames);
// The device plan and taps table of converted arguments (as the list forms below make them).
std::vector<CqtOctave> cqt_plan_build_f64(const CqtPlanInput& input, const std::string& key_base);
std::vector<CqtOctave> cqt_plan_build_f32(const CqtPlanInput& input, const std::string& key_base);
devptr_t cqt_taps_table_f64(const CqtPlanInput& input, const std::string& key_base);
devptr_t cqt_taps_table_f32(const CqtPlanInput& input, const std::string& key_base);

// Every refusal of a CQT-family call's plan arguments before anything is uploaded, in this
// order: the octave items' conversions and shapes (as the plan builders make them), the taps
// (at least 64 values: the half-band filters read taps[1] .. taps[63]), then the forward core's
// checks of cqt_checked_levels (n_levels, level range, rows inside n_bins, frames per octave).
void cqt_check_plan_arguments(const pybind11::list& octaves, const pybind11::object& taps,
                              std::int64_t batch, std::int64_t length, std::int32_t n_levels,
                              std::int32_t n_bins, std::int64_t frames);

// The half-band taps table (float64 array; rounded to float by the f32 instance).
devptr_t cqt_taps_table_f64(const pybind11::object& taps, const std::string& key_base);
devptr_t cqt_taps_table_f32(const pybind11::object& taps, const std::string& key_base);

// The chroma class table (int64 array, one class per bin).
devptr_t chroma_class_table(const pybind11::object& classes, const std::string& key_base);

// Refuses (ValueError "chroma: classes must hold one class in [0, n_chroma) per bin") a class
// array whose size is not n_bins or with a class outside [0, n_chroma): the chroma kernels index
// a per-thread array of n_chroma accumulators with the class as given.
void check_chroma_classes(const pybind11::object& classes, std::int32_t n_bins,
                          std::int32_t n_chroma);

}  // namespace wispen
