#include "codegen/kernels/framed/cepstra_epilogue.h"

namespace wispen::codegen {

void emit_cepstra_dct(KernelBody& body, const FramePlan& plan, const std::string& k,
                      const std::string& band_array, const std::string& out_base) {
  const std::string t = body.dialect().scalar_type(plan.prec);
  body.line("$ acc = ($)0;", t, t);
  body.line("for (int m = 0; m < NMELS; ++m) acc += D[(I64)$ * NMELS + m] * $[m];", k, band_array);
  body.line("mel[$ + $] = $;", out_base, k, body.dialect().store_convert(plan.out_prec, "acc"));
}

void emit_cepstra_loop(KernelBody& body, const FramePlan& plan, const std::string& band_array,
                       const std::string& out_base) {
  body.for_loop("k", "tid", "NCEP", "TPF", [&](const std::string& k) {
    emit_cepstra_dct(body, plan, k, band_array, out_base);
  });
}

}  // namespace wispen::codegen
