/*
 * Emits the spectrum stores, heads and launch contracts of the `wispen_stft` kernels. One
 * parameter definition, built from the plan, feeds both the head and the contract, so a parameter
 * added there reaches both in the same position. The store emitters write text that relies on
 * names declared by surrounding text, such as `ob`, `tid` or `axr`, so they must be called inside
 * the matching scope.
 */
#include "codegen/kernels/framed/stft_stores.h"

#include <sstream>

#include "codegen/kernel_def.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

std::string scalar(const KernelBody& body, const FramePlan& plan) {
  return body.dialect().scalar_type(plan.prec);
}

OutputKind kind_of(const FramePlan& plan) {
  return static_cast<OutputKind>(plan.output_kind);
}

// Every core except the mixed one counts as a power-of-two core here. The feature parameters
// depend on this, so a mixed plan never gets them, whatever its feature field holds.
bool pow2_core(const FramePlan& plan) {
  return plan.core != FrameCore::kMixed;
}

// The parameter names and the definition of the head, in the kernel's order.
KernelDef stft_def(const FramePlan& plan, const Backend& d, unsigned threads) {
  // The order of the add calls is the kernel's signature. The two int tables exist for feature 4
  // alone and sit before the scalars, so they shift the position of everything after them.
  KernelDef def("wispen_stft", d);
  def.max_threads = threads;
  const bool features = pow2_core(plan) && plan.feature >= 0;
  const std::string t = d.scalar_type(plan.prec);
  def.add_input(d.scalar_type(plan.in_prec), "y");
  // A feature kernel stores real statistics whatever output kind its plan carries.
  const bool complex_out = plan.output_kind == 0 && !features;
  def.add_output(complex_out ? d.vector2_type(plan.out_prec) : d.scalar_type(plan.out_prec), "out");
  def.add_input("cplx", "tw");
  def.add_input(t, "win");
  if (features && plan.feature == 4) {
    def.add_input("int", "bt");
    def.add_input("int", "bq");
  }
  def.add_scalar("int", "NFRAMES");
  def.add_scalar("int", "SIG_LEN");
  if (features) {
    for (const char* name : {"fstep", "pp", "amin", "roll"}) def.add_scalar(t, name);
  }
  def.set_shared("cplx", "sh_all");
  return def;
}

}  // namespace

// Rounds to six significant digits: 0.0000123456789 becomes 1.23457e-05. Two values that agree to
// six digits therefore give the same kernel text.
std::string eps_text(double eps) {
  std::ostringstream s;
  s << eps;
  return s.str();
}

// Needs `ob`, the frame's first output element, already declared in the emitted scope.
void emit_store_output_bin(KernelBody& body, const FramePlan& plan, const std::string& k,
                           const std::string& re, const std::string& im) {
  body.emit(output_kind_store(body.dialect(), kind_of(plan), plan.out_prec, scalar(body, plan),
                              cat({"out[ob + ", k, "]"}), re, im));
}

// One thread stores this bin, so the others do not write the same element. The emitted `if` has no
// braces and covers a single statement of the store text.
void emit_store_nyquist_bin(KernelBody& body, const FramePlan& plan, const std::string& re) {
  const std::string t = scalar(body, plan);
  body.line("if (tid == 0) $",
            output_kind_store(body.dialect(), kind_of(plan), plan.out_prec, t,
                              cat({"out[ob + ", std::to_string(plan.n_fft / 2), "]"}), re,
                              cat({"(", t, ")0"})));
}

// The frame test is needed because blocks hold a fixed number of frames: 10 frames in blocks of 4
// take 3 blocks, and the last two frame slots must store nothing. The base index is formed in 64
// bits; batch 1, frame 3, NFRAMES 10 and NB 257 give 13 * 257 = 3341.
void emit_guarded_spectrum_store(KernelBody& body, const FramePlan& plan, const std::string& buf) {
  body.if_block("frame < NFRAMES", [&] {
    body.emit("I64 ob = ((I64)batch*NFRAMES + frame) * NB;");
    emit_rfft_post_twiddle_loop(
        body, plan, buf,
        [&](const std::string& k, const std::string& re, const std::string& im) {
          emit_store_output_bin(body, plan, k, re, im);
        },
        [&](const std::string& re) { emit_store_nyquist_bin(body, plan, re); });
  });
}

// Separates Z = A + i*B by symmetry: A[k] is half of Z[k] + conj(Z[L-k]), and B[k] is half of Z[k]
// - conj(Z[L-k]) divided by i. For Z[k] = 3 + 4i and Z[L-k] = 1 + 2i this gives A = 2 + i and B =
// 3 - i, and A + i*B is 3 + 4i again.
void emit_frame_pair_store_loop(KernelBody& body, const FramePlan& plan, const std::string& buf,
                                int L, const std::function<void(const std::string&)>& per_bin) {
  const std::string t = scalar(body, plan);
  body.for_loop("k", "tid", "NB", "TPF", [&](const std::string& k) {
    body.line("cplx Zk = $[SHP($)];", buf, k);
    // Bin 0 is its own partner; without the test, k = 0 would read element L, one past the
    // transform.
    body.line("cplx Znk = ($ == 0) ? $[0] : $[SHP($ - $)];", k, buf, buf, L, k);
    body.line("$ zkr=Zk.x, zki=Zk.y, znr=Znk.x, zni=Znk.y;", t);
    body.line("$ axr=($)0.5*(zkr+znr), axi=($)0.5*(zki-zni);", t, t, t);
    body.line("$ bxr=($)0.5*(zki+zni), bxi=($)0.5*(znr-zkr);", t, t, t);
    per_bin(k);
  });
}

// Reads the names that the pair loop declares and the bases obA and obB from the caller. The
// frames are tested separately because an odd NFRAMES leaves the last pair with fA alone.
void emit_frame_pair_store_guard(KernelBody& body, const FramePlan& plan, const std::string& k) {
  const std::string t = scalar(body, plan);
  body.if_block("fA < NFRAMES", [&] {
    body.emit(output_kind_store(body.dialect(), kind_of(plan), plan.out_prec, t,
                                cat({"out[obA + ", k, "]"}), "axr", "axi"));
  });
  body.if_block("fB < NFRAMES", [&] {
    body.emit(output_kind_store(body.dialect(), kind_of(plan), plan.out_prec, t,
                                cat({"out[obB + ", k, "]"}), "bxr", "bxi"));
  });
}

std::string stft_kernel_head(const FramePlan& plan, const Backend& dialect, unsigned threads) {
  return stft_def(plan, dialect, threads).head();
}

// The defines precede the head and body that use them. With rsp_pad, SHP skips one slot after
// every 16 elements: 15 stays 15, 16 becomes 17 and 35 becomes 37. The result ends inside the
// opened kernel, so the caller supplies the body and closing brace.
std::string emit_stft_kernel_header(const FramePlan& plan, const Backend& dialect) {
  return cat({emit_plan_precision_include(plan, dialect), complex_prelude(dialect, plan.prec),
              emit_reflect_macros(plan.pad), "#define NB ", std::to_string(plan.n_fft / 2 + 1),
              "\n#define TPF ", std::to_string(plan.tpf), "\n#define EPS ", eps_text(plan.eps),
              "\n", plan.rsp_pad ? "#define SHP(i) ((i)+((i)>>4))\n" : "#define SHP(i) (i)\n",
              stft_kernel_head(plan, dialect, static_cast<unsigned>(plan.tpf))});
}

// `threads` must be the count given to the head, and `frames` the number the body handles per
// block, since the launch grid is derived from it.
LaunchContract stft_launch_contract(const FramePlan& plan, const Backend& dialect, unsigned threads,
                                    unsigned frames) {
  LaunchContract c;
  c.entry = "wispen_stft";
  c.block = threads;
  c.rows_per_block = frames;
  c.shared_bytes = static_cast<std::uint32_t>(plan.block_smem_bytes());
  // The parameter order comes from the same definition the head is written from.
  const KernelDef def = stft_def(plan, dialect, threads);
  for (const KernelParam& p : def.params()) c.params.push_back(p.name);
  return c;
}

}  // namespace wispen::codegen
