// The frame spectra of one constant-Q octave: consecutive frames of a level signal (frame t
// starts at t·hop − n_fft/2, zeros outside the row, no window), transformed in groups of at
// most the workspace's rows_per_task. Frames wholly inside the row go to the FFT straight from
// the signal when the fast real path applies; the others are copied, zero-filled, first.
#pragma once

#include <complex>
#include <cstdint>

#include "engine/framed/frame_workspace.h"

namespace wispen {

// Spectra of frames t0 .. t0 + count − 1 (count <= ws->rows_per_task) of the row `row` of len
// samples into spec (count rows of ws->bins). Groups are split where a frame's directness
// changes, so one call may run several transforms.
template <class Real>
void octave_frame_spectra(FrameWorkspace<Real>* ws, bool fast, const Real* row, std::int64_t len,
                          std::int64_t t0, std::int32_t count, std::int32_t hop,
                          std::complex<Real>* spec);

}  // namespace wispen
