// The direct inverse constant-Q transform on the GPU. Every octave of an inverse plan turns its
// block of CQT rows back into frame half spectra with its dual-frame table (`wispen_icqtdual`,
// bins above the octave's own half_d left zero), inverse real FFTs of length H = n_d·2^G bring
// the frames to the output rate, and `wispen_icqtola` adds 2^G times the mean of the frames
// covering each sample into y, which the core clears first. Octaves are host values converted
// by the binding: every check runs before the first device call, so a malformed octave never
// leaves a half-built signal behind.
//
// Dual tables live on the device for the process, one per key plan_key + "_icd" + G + "_8" (or
// "_4" for float). A table remembers its shape and content fingerprint: the same key with other
// dimensions is refused (it names another plan), the same key with other values is uploaded
// anew beside the first instead of reading the stale one.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// One octave of an inverse plan: shift G (level), n_d (the dual frame length at the level's
// rate), the first CQT row and the row count; table holds rows × (n_d/2 + 1) complex values,
// row k at k·(n_d/2 + 1).
struct IcqtDualOctave {
  std::int32_t shift = 0;
  std::int32_t n_d = 0;
  std::int32_t row_lo = 0;
  std::int32_t rows = 0;
  std::vector<std::complex<double>> table;
};

// The refusals before any device work (std::invalid_argument "icqt: ..."): negative batch,
// frames or length, hop < 1, and per octave a shift outside [0, 30], n_d < 1, n_d·2^G above
// int32, rows < 1, rows outside [0, n_bins) from row_lo, a table of other than rows × half_d
// values, and a shift repeated in the list (octaves of one level would share one table key).
void icqt_direct_check_arguments(std::int64_t batch, std::int32_t n_bins, std::int64_t frames,
                                 std::int32_t hop, std::int64_t length,
                                 const std::vector<IcqtDualOctave>& octaves);

// The device address of the octave's dual table (uploaded on the first request for the key and
// content), as T complex values. Throws std::invalid_argument naming the key when the key
// already holds a table of another shape.
template <typename Real>
devptr_t icqt_dual_table(const std::string& key, const IcqtDualOctave& octave);

// Enqueues the inverse on `stream` of `device`: c holds batch × n_bins × frames complex T
// values, y receives batch × length values of T. Errors of the nested inverse FFT pass through;
// the octave blocks go back to the pool on every exit. batch above 65535 throws
// std::runtime_error "wispen_icqtdual: batch exceeds grid.y limit" before any device work.
template <typename Real>
void icqt_direct_core(devptr_t c, devptr_t y, std::int64_t batch, std::int32_t n_bins,
                      std::int64_t frames, std::int32_t hop, std::int64_t length,
                      const std::vector<IcqtDualOctave>& octaves, const std::string& plan_key,
                      std::int32_t device, stream_t stream);

inline void icqt_direct_core_f64(devptr_t c, devptr_t y, std::int64_t batch, std::int32_t n_bins,
                                 std::int64_t frames, std::int32_t hop, std::int64_t length,
                                 const std::vector<IcqtDualOctave>& octaves,
                                 const std::string& plan_key, std::int32_t device,
                                 stream_t stream) {
  icqt_direct_core<double>(c, y, batch, n_bins, frames, hop, length, octaves, plan_key, device,
                           stream);
}
inline void icqt_direct_core_f32(devptr_t c, devptr_t y, std::int64_t batch, std::int32_t n_bins,
                                 std::int64_t frames, std::int32_t hop, std::int64_t length,
                                 const std::vector<IcqtDualOctave>& octaves,
                                 const std::string& plan_key, std::int32_t device,
                                 stream_t stream) {
  icqt_direct_core<float>(c, y, batch, n_bins, frames, hop, length, octaves, plan_key, device,
                          stream);
}

}  // namespace wispen
