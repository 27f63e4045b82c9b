// The cepstra epilogue of the fused mel kernel: the cepstral coefficients of one frame as plain
// sums over its mel bands, coefficient k = sum over m of D[k*NMELS + m] * band[m], stored at
// mel[ob + k] in the output precision. D (NCEP rows of NMELS values of the compute precision,
// row-major) already holds the DCT with any lifter; the dB conversion, if any, happened to the
// bands. Coefficients are split over the frame's threads (k = tid, tid + TPF, ... below NCEP).
#pragma once

#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernels/frame_plan.h"

namespace wispen::codegen {

// One coefficient k from the bands in `band_array`.
void emit_cepstra_dct(KernelBody& body, const FramePlan& plan, const std::string& k,
                      const std::string& band_array, const std::string& out_base);

// The coefficient loop of one frame.
void emit_cepstra_loop(KernelBody& body, const FramePlan& plan, const std::string& band_array,
                       const std::string& out_base);

}  // namespace wispen::codegen
