// The feature-plane targets over decoded buffer views: spectral statistics, spectral contrast,
// inverse mel, frame RMS, onset strength and tonnetz, each with its adjoint. Each runs its
// checks in a fixed order and, when they pass, the float or double computation chosen by the
// element type of the plane; a refused call leaves the result untouched. The handlers (in the
// target table) only decode the call frame into these.
#pragma once

#include <cstdint>

#include "jax/buffer_view.h"
#include "xla/ffi/api/ffi.h"

namespace wispen::jax {

::xla::ffi::Error run_spectral_plane(const BufferView& x, const BufferView& out, std::int64_t stat,
                                     double fstep, double p, double amin, double roll);
::xla::ffi::Error run_spectral_plane_adjoint(const BufferView& g, const BufferView& x,
                                             const BufferView& out, std::int64_t stat, double fstep,
                                             double p, double amin);
::xla::ffi::Error run_contrast_plane(const BufferView& x, const BufferView& edges,
                                     const BufferView& counts, const BufferView& out, double amin,
                                     std::int64_t linear);
::xla::ffi::Error run_contrast_plane_adjoint(const BufferView& g, const BufferView& x,
                                             const BufferView& edges, const BufferView& counts,
                                             const BufferView& out, double amin,
                                             std::int64_t linear);
::xla::ffi::Error run_inverse_mel(const BufferView& x, const BufferView& W, const BufferView& out,
                                  std::int64_t clamp);
::xla::ffi::Error run_inverse_mel_adjoint(const BufferView& g, const BufferView& x,
                                          const BufferView& W, const BufferView& out,
                                          std::int64_t clamp);
::xla::ffi::Error run_rms(const BufferView& x, const BufferView& y, std::int64_t frame_length,
                          std::int64_t hop, std::int64_t center);
::xla::ffi::Error run_rms_adjoint(const BufferView& x, const BufferView& y, const BufferView& g,
                                  const BufferView& dx, std::int64_t frame_length, std::int64_t hop,
                                  std::int64_t center);
::xla::ffi::Error run_onset_strength(const BufferView& S, const BufferView& y);
::xla::ffi::Error run_onset_strength_adjoint(const BufferView& g, const BufferView& S,
                                             const BufferView& dS);
::xla::ffi::Error run_tonnetz(const BufferView& x, const BufferView& y);
::xla::ffi::Error run_tonnetz_adjoint(const BufferView& g, const BufferView& x,
                                      const BufferView& dx);

}  // namespace wispen::jax
