/*
 * Writes the kernel text that turns one frame's mel bands into cepstral coefficients: the loop
 * deals out k over the frame's threads, and the thread that owns k sums its whole row alone. No
 * barrier is emitted, so the bands must be complete and synchronised beforehand.
 */
#include "codegen/kernels/framed/cepstra_epilogue.h"

#include "codegen/kernels/framed/mel_stores.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {

void emit_cepstra_dct(KernelBody& body, const FramePlan& plan, const std::string& k,
                      const std::string& band_array, const std::string& out_base) {
  const std::string t = mel_value_type(body.dialect(), plan.prec);
  // Half kernels sum in float: their half matrix entries are widened.
  const std::string cast = plan.prec == Precision::kHalf ? cat({"(", t, ")"}) : std::string();
  body.line("$ acc = ($)0;", t, t);
  // The row offset is widened to 64 bits before the multiplication.
  body.line("for (int m = 0; m < NMELS; ++m) acc += $D[(I64)$ * NMELS + m] * $[m];", cast, k,
            band_array);
  body.line("mel[$ + $] = $;", out_base, k, body.dialect().store_convert(plan.out_prec, "acc"));
}

void emit_cepstra_loop(KernelBody& body, const FramePlan& plan, const std::string& band_array,
                       const std::string& out_base) {
  body.for_loop("k", "tid", "NCEP", "TPF", [&](const std::string& k) {
    emit_cepstra_dct(body, plan, k, band_array, out_base);
  });
}

}  // namespace wispen::codegen
