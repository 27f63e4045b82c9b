/*
 * Emits the steps that the mel kernels have in common, as text appended to a KernelBody. A bin
 * passes through emit_mel_power_expr or emit_mel_edge_bin into a shared power array, and
 * emit_mel_row later sums a band from that array and passes it through band_value. The caller has
 * to place a barrier between the two stages, since none is emitted here. The definition, header
 * and contract helpers keep parameter order and macros the same for the generators that use them.
 */
#include "codegen/kernels/framed/mel_stores.h"

#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/stft_stores.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

bool is_double(const FramePlan& plan) {
  return plan.prec == Precision::kDouble;
}

// The band value of the accumulated sum `acc` by the plan's output kind.
std::string band_value(const KernelBody& body, const FramePlan& plan) {
  const Backend& d = body.dialect();
  if (plan.output_kind == 1) {
    return is_double(plan) ? std::string("sqrt((double)acc)") : d.sqrt_f32("(float)acc");
  }
  if (plan.output_kind == 3) {
    return is_double(plan) ? std::string("((double)10*log10((double)acc + (double)EPS))")
                           : cat({"((float)10*", d.log10_f32("(float)acc + (float)EPS"), ")"});
  }
  return "acc";
}

}  // namespace

std::string mel_value_type(const Backend& dialect, Precision prec) {
  return dialect.scalar_type(prec == Precision::kHalf ? Precision::kFloat : prec);
}

void emit_mel_power_expr(KernelBody& body, const FramePlan& plan, const std::string& re,
                         const std::string& im, const std::string& dest) {
  std::string reduce = "xr*xr + xi*xi";
  if (plan.power == 1) {
    reduce = is_double(plan) ? std::string("sqrt(xr*xr + xi*xi)")
                             : body.dialect().sqrt_f32("(float)(xr*xr + xi*xi)");
  }
  // The braces give `xr` and `xi` a scope of their own, so the statement can be emitted twice in a
  // row, as emit_powab_store does. For the bin 3 + 4i the stored value is 25, or 5 when plan.power
  // is 1.
  body.line("{ $ xr = $, xi = $; $ = $; }", mel_value_type(body.dialect(), plan.prec), re, im, dest,
            reduce);
}

// This bin is real, so its magnitude needs only a sign flip and no root: -3 is stored as 3, or as
// 9 for power. It goes to the last slot of `powb`, index 512 of 513 for n_fft 1024, and the `tid
// == 0` test keeps it to one writer per frame.
void emit_mel_edge_bin(KernelBody& body, const FramePlan& plan, const std::string& value) {
  const std::string t = mel_value_type(body.dialect(), plan.prec);
  const int h = plan.n_fft / 2;
  if (plan.power == 1) {
    body.line("if (tid == 0) { $ nv = $; powb[$] = (nv < ($)0) ? -nv : nv; }", t, value, h, t);
  } else {
    body.line("if (tid == 0) { $ nv = $; powb[$] = nv*nv; }", t, value, h);
  }
}

void emit_powb_store(KernelBody& body, const FramePlan& plan, const std::string& k,
                     const std::string& re, const std::string& im) {
  emit_mel_power_expr(body, plan, re, im, cat({"powb[", k, "]"}));
}

void emit_powab_store(KernelBody& body, const FramePlan& plan, const std::string& k) {
  emit_mel_power_expr(body, plan, "axr", "axi", cat({"powA[", k, "]"}));
  emit_mel_power_expr(body, plan, "bxr", "bxi", cat({"powB[", k, "]"}));
}

void emit_mel_row(KernelBody& body, const FramePlan& plan, const std::string& m,
                  const std::string& pow_array, const std::string& out_base,
                  const std::string& band_array) {
  const std::string t = mel_value_type(body.dialect(), plan.prec);
  // With fb_off[m] = 10, fb_off[m+1] = 13 and fb_lo[m] = 40, the loop adds fb_w[10..12] times bins
  // 40..42. Reading fb_off[m+1] for the last band means the table needs NMELS + 1 entries. Equal
  // offsets give len 0, and the sum stays 0.
  body.line("int off = fb_off[$], len = fb_off[$+1] - off, lo = fb_lo[$];", m, m, m);
  body.line("$ acc = ($)0;", t, t);
  // Half kernels sum in float, so their half weights are widened too.
  const std::string cast = plan.prec == plan.in_prec && plan.prec != Precision::kHalf
                               ? std::string()
                               : cat({"(", t, ")"});
  body.line("for (int i = 0; i < len; ++i) acc += $fb_w[off+i] * $[lo+i];", cast, pow_array);
  const std::string v = band_value(body, plan);
  // Both targets receive the value after band_value, so a cepstra pass that reads the band array
  // sees decibels when the plan asks for them. `out_base` is ignored when a band array is named.
  if (!band_array.empty()) {
    body.line("$[$] = $;", band_array, m, v);
  } else {
    body.line("mel[$ + $] = $;", out_base, m, body.dialect().store_convert(plan.out_prec, v));
  }
}

void emit_mel_row_loop(KernelBody& body, const FramePlan& plan, const std::string& pow_array,
                       const std::string& out_base, const std::string& band_array) {
  // Stepping by TPF gives each band to exactly one thread: with 32 threads and 80 bands, thread 5
  // handles bands 5, 37 and 69. A thread whose tid is at or above NMELS does nothing.
  body.for_loop("m", "tid", "NMELS", "TPF", [&](const std::string& m) {
    emit_mel_row(body, plan, m, pow_array, out_base, band_array);
  });
}

// The order of these calls becomes the order of names in the launch contract. `win` has the
// compute type `t`, while `y` and `fb_w` share the storage type `tin`.
void add_mel_kernel_params(KernelDef& def, const std::string& t, const std::string& tin,
                           const std::string& tout) {
  def.add_input(tin, "y");
  def.add_output(tout, "mel");
  def.add_input("cplx", "tw");
  def.add_input(t, "win");
  def.add_input("int", "fb_lo");
  def.add_input("int", "fb_off");
  def.add_input(tin, "fb_w");
  def.add_scalar("int", "NFRAMES");
  def.add_scalar("int", "SIG_LEN");
}

KernelDef mel_mixed_def(const FramePlan& plan, const Backend& dialect) {
  KernelDef def("wispen_mel", dialect);
  def.max_threads = static_cast<unsigned>(plan.tpf);
  add_mel_kernel_params(def, dialect.scalar_type(plan.prec), dialect.scalar_type(plan.in_prec),
                        dialect.scalar_type(plan.out_prec));
  def.set_shared("cplx", "sh_all");
  return def;
}

std::string emit_mel_kernel_header(const FramePlan& plan, const Backend& dialect) {
  // The function head comes last because its parameters use `cplx`, which the prelude has to
  // define first. With rsp_pad, SHP skips one slot after every 16 values: index 15 stays 15 and 16
  // becomes 17.
  return cat({emit_plan_precision_include(plan, dialect), complex_prelude(dialect, plan.prec),
              emit_reflect_macros(plan.pad), "#define NB ", std::to_string(plan.n_fft / 2 + 1),
              "\n#define NMELS ", std::to_string(plan.n_mels), "\n#define TPF ",
              std::to_string(plan.tpf), "\n#define EPS ", eps_text(plan.eps), "\n",
              plan.rsp_pad ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n",
              mel_mixed_def(plan, dialect).head()});
}

LaunchContract mel_launch_contract(const KernelDef& def, unsigned threads, unsigned frames,
                                   int shared_bytes) {
  LaunchContract c;
  c.entry = def.name();
  c.block = threads;
  c.rows_per_block = frames;
  c.shared_bytes = static_cast<std::uint32_t>(shared_bytes);
  // Names are copied in declaration order, so the contract follows whatever `def` holds, including
  // an extra `D`.
  for (const KernelParam& p : def.params()) c.params.push_back(p.name);
  return c;
}

}  // namespace wispen::codegen
