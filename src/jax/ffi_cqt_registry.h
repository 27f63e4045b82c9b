// The constant-Q plan registry: per plan_key, the forward half (decimation levels, kernel banks
// and half-band taps in float and double, chroma classes) and the inverse half (the synthesis
// tables of the direct inverse). Python fills each half once; the six constant-Q targets read
// them on XLA's threads without the interpreter lock.
//
// Each half is built completely from native values outside the registry's mutex and then
// installed as one immutable shared value, if the half is still unfilled; a registration that
// fails part-way therefore leaves its half fillable, and no Python code ever runs under the
// mutex. A lookup hands out the two shared halves, so a target keeps reading the half it found
// even while the other half of the same key is being installed.
#pragma once

#include <complex>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cqt/cqt_banks.h"
#include "engine/cqt/icqt.h"

namespace wispen::jax {

// The largest count or index that the CQT tables and their calls carry in 32 bits.
inline constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Kernel banks of one precision; the octave records point into the vectors beside them.
template <class Real>
struct CqtBankSet {
  std::vector<Real> taps;
  std::vector<std::vector<Real>> kernel_re;
  std::vector<std::vector<Real>> kernel_im;
  std::vector<std::vector<std::int32_t>> row_lo;  // first non-zero column, n_cols when none
  std::vector<std::vector<std::int32_t>> row_hi;  // last non-zero column, -1 when none
  std::vector<CqtOctaveBank<Real>> octaves;

  CqtCascade<Real> cascade(std::int32_t n_levels) const { return {n_levels, octaves, taps.data()}; }
};

// The forward half: n_levels >= 1. n_chroma 0 and no classes when none were given.
struct CqtForward {
  std::int32_t n_levels = 0;
  CqtBankSet<float> banks_f32;
  CqtBankSet<double> banks_f64;
  std::vector<std::int64_t> classes;
  std::int32_t n_chroma = 0;
  std::int64_t bins_needed = 0;  // the largest bin0 + n_rows of the octaves
};

// One inverse octave as registered (its table has n_rows × (n_fft/2 + 1) values).
struct IcqtOctave {
  std::int32_t level = 0;
  std::int32_t n_fft = 0;
  std::int32_t bin0 = 0;
  std::int32_t n_rows = 0;
};

// The inverse half: at least one octave.
struct CqtInverse {
  std::vector<IcqtOctave> octaves;
  std::vector<std::vector<std::complex<double>>> tables_f64;
  std::vector<std::vector<std::complex<float>>> tables_f32;
  std::int64_t bins_needed = 0;

  template <class Real>
  std::vector<IcqtOctaveTable<Real>> octave_tables() const;
};

// What a lookup returns: either half may be null (not filled yet).
struct CqtPlan {
  std::shared_ptr<const CqtForward> forward;
  std::shared_ptr<const CqtInverse> inverse;
};

// The arguments of one forward octave, converted to native values.
struct CqtOctaveArgs {
  std::int32_t level = 0, hop = 0, n_fft = 0, bin0 = 0;
  std::int64_t n_rows = 0, n_cols = 0;
  std::vector<double> re, im;  // re: n_rows × n_cols values; im: as many as registered
};

// The arguments of one inverse octave, converted to native values.
struct IcqtOctaveArgs {
  std::int32_t level = 0, n_fft = 0, bin0 = 0, n_rows = 0;
  std::vector<std::complex<double>> table;
};

// The forward half built from its arguments; std::invalid_argument "cqt_register: ..." when
// they do not describe a plan the kernels can serve.
std::shared_ptr<const CqtForward> make_cqt_forward(std::int32_t n_levels,
                                                   const std::vector<CqtOctaveArgs>& octaves,
                                                   const std::vector<double>& taps,
                                                   const std::vector<std::int64_t>* classes,
                                                   std::int32_t n_chroma);

// The inverse half; std::invalid_argument "icqt_register: ..." for tables the kernel cannot
// serve. Null for an empty list (the half stays unfilled).
std::shared_ptr<const CqtInverse> make_cqt_inverse(std::vector<IcqtOctaveArgs> octaves);

// Whether the key's forward / inverse half is filled; a new key gets an empty entry.
bool cqt_forward_filled(const std::string& plan_key);
bool cqt_inverse_filled(const std::string& plan_key);

// Installs a half unless it was filled meanwhile (the first fill wins); null installs nothing.
void cqt_install_forward(const std::string& plan_key, std::shared_ptr<const CqtForward> half);
void cqt_install_inverse(const std::string& plan_key, std::shared_ptr<const CqtInverse> half);

// The halves of a key; std::out_of_range "invalid unordered_map<K, T> key" when absent.
CqtPlan cqt_registry_lookup(std::string_view plan_key);

// Number of keys, whatever their halves hold.
std::size_t cqt_registry_size();

}  // namespace wispen::jax
