// The sparse device form of a dense mel filter bank (n_mels, nb) of float64 weights, built once
// per distinct bank, n_fft, instance, half flag and device, and kept for the process:
// - a row form (lo, off, w): band m covers bins lo[m] .. lo[m] + (off[m+1] - off[m]) - 1 with the
//   weights w[off[m]] .. w[off[m+1] - 1] (zeros inside the span included);
// - a column form (b0, w0, b1, w1): each bin names the first and the last band that contain it
//   with their weights (-1 and 0 for none).
// A bank is identified by its whole content: a hit of the sampled content hash is confirmed by
// comparing a host copy, so a bank changed in place gets tables of its own. The record also says
// whether some bin lies in three or more bands (the column form then drops a band, which the mel
// gradient must refuse).
#pragma once

#include <cstdint>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// A caller's dense filter bank: rows (bands) of cols (bins) float64 values, row-major.
struct FilterBankView {
  const double* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t cols = 0;
};

// The host form; T is double or float (each weight converted from the float64 input).
template <typename T>
struct HostMelFilterbank {
  std::vector<std::int32_t> lo;   // n_mels, first bin of each band's span (0 when empty)
  std::vector<std::int32_t> off;  // n_mels + 1 offsets into w, off[0] = 0
  std::vector<T> w;               // every band's span, band after band
  std::vector<std::int32_t> b0;   // nb, first band containing the bin, -1 for none
  std::vector<std::int32_t> b1;   // nb, the last later band containing the bin, -1 for none
  std::vector<T> w0;              // nb, weight of the bin in band b0
  std::vector<T> w1;              // nb, weight of the bin in band b1
  bool three_band_bins = false;   // some bin lies in three or more bands
};

// Fills the host form from n_mels rows of nb values. A weight counts as non-zero when it is
// below or above 0 (a NaN counts as zero); a third or later band of a bin overwrites (b1, w1).
template <typename T>
HostMelFilterbank<T> build_sparse_filterbank(const double* data, std::int32_t n_mels,
                                             std::int32_t nb);

// The seven device addresses of a bank; lo, off, b0, b1 int32, the weights in the instance's
// precision (half words for the float instance with half weights).
struct MelFilterbankTables {
  devptr_t lo = 0;
  devptr_t off = 0;
  devptr_t w = 0;
  devptr_t b0 = 0;
  devptr_t b1 = 0;
  devptr_t w0 = 0;
  devptr_t w1 = 0;
  bool three_band_bins = false;
  // The bank the tables were built from (its identity).
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<double> content;
};

// The tables of `fb` for `n_fft` on `device` (the current context), double weights for Real =
// double, float or (half set) half weights for Real = float; the double instance ignores half
// for its weights. The shape is not checked here: callers refuse nb != n_fft/2 + 1 first. The
// returned record lives for the process. Runs under the runtime mutex.
template <typename Real>
const MelFilterbankTables& filterbank_tables(const FilterBankView& fb, std::int32_t n_fft,
                                             bool half, std::int32_t device);

// Whether `fb` has exactly the content of the bank `tables` was built from (the launch cache's
// confirmation of a hit); a shape and memory comparison, no hashing.
bool filterbank_matches(const MelFilterbankTables& tables, const FilterBankView& fb);

}  // namespace wispen
