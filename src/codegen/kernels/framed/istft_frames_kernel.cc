/*
 * Generates the kernels that turn half spectra back into windowed time frames, one frame per block
 * for even lengths and two for odd ones. Both variants load the conjugate of the wanted spectrum
 * into bufA, run the forward FFT stages, and conjugate and scale the result, which amounts to an
 * inverse transform without separate inverse stages. They share the parameter list, the header
 * text and the launch contract. The results go either to raw frame slots or, by atomic addition,
 * to an overlapped row.
 */
#include "codegen/kernels/framed/istft_frames_kernel.h"

#include <algorithm>

#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/prelude.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

RadixList radices_of(int n) {
  int leftover = 1;
  return factorize_fft_radices(n, false, leftover);
}

// Both the kernel head and the launch contract are built from this definition, so a parameter
// added or moved here changes the signature and the argument list together.
KernelDef frames_def(const FramePlan& plan, const Backend& d, int tpf) {
  const std::string t = d.scalar_type(plan.prec);
  KernelDef def("istft_frames", d);
  def.max_threads = static_cast<unsigned>(tpf);
  def.add_input("icplx", "Z");
  def.add_output(t, "yraw");
  def.add_input(t, "win");
  def.add_input("cplx", "twg");
  def.add_scalar("int", "NF");
  for (const char* name : {"out_len", "sb", "sk", "st"}) def.add_scalar("I64", name);
  def.set_shared("cplx", "sh_all");
  return def;
}

LaunchContract frames_contract(const FramePlan& plan, const Backend& d, int tpf, int fft_length,
                               unsigned frames) {
  LaunchContract c;
  c.entry = "istft_frames";
  c.block = static_cast<unsigned>(tpf);
  c.rows_per_block = frames;
  // The shared array holds the FFT buffer plus the Rader scratch, counted in complex elements of
  // the compute precision: 16, 8 or 4 bytes each. SHP is the identity in these kernels, so no
  // padding elements are counted.
  c.shared_bytes = static_cast<std::uint32_t>((fft_length + rader_scratch_elems(fft_length)) *
                                              (plan.prec == Precision::kDouble  ? 16
                                               : plan.prec == Precision::kFloat ? 8
                                                                                : 4));
  const KernelDef def = frames_def(plan, d, tpf);
  for (const KernelParam& p : def.params()) c.params.push_back(p.name);
  return c;
}

}  // namespace

int istft_frames_threads(const FramePlan& plan, int fft_length) {
  // Without an explicit setting, length 8 gives 32 threads and length 400 gives 256. Threads with
  // tid at or above the length find no work in the sample loops but still take part in the
  // barriers.
  return plan.istft_tpf >= 1 ? plan.istft_tpf : std::clamp(fft_length, 32, 256);
}

std::string emit_istft_kernel_header(const FramePlan& plan, const Backend& dialect, int bins,
                                     int tpf) {
  // A half input needs the half include even when the computation runs in a wider precision,
  // because icplx is then a half vector.
  const bool half = plan.prec == Precision::kHalf || plan.in_prec == Precision::kHalf;
  return cat({dialect.precision_include(half ? Precision::kHalf : plan.prec),
              complex_prelude(dialect, plan.prec), "typedef ", dialect.vector2_type(plan.in_prec),
              " icplx;\n#define NB ", std::to_string(bins), "\n#define TPF ", std::to_string(tpf),
              "\n#define HOP ", std::to_string(plan.hop), "\n#define SHP(i) (i)\n",
              frames_def(plan, dialect, tpf).head()});
}

GeneratedKernel gen_istft_frames_kernel(const FramePlan& plan, const Backend& dialect) {
  const int n = plan.n_fft;
  const int m = n / 2;
  const int tpf = istft_frames_threads(plan, m);
  const std::string t = dialect.scalar_type(plan.prec);
  const RadixList radices = radices_of(m);
  KernelBody body(plan.prec, dialect);
  // The table period is n, not m, because the unpacking step below needs twiddles of the full
  // length as well as those of the length-m stages.
  register_fft_twiddle_tables(body, plan.prec, n, "twg", radices);
  emit_frame_thread_indices(body);
  body.emit("TG cplx* bufA = sh_all;");
  body.emit("const DEV icplx* Zb = Z + (I64)batch*sb + (I64)frame*st;");
  // Packs the n/2 + 1 bins into m complex values whose inverse transform carries the even samples
  // in the real parts and the odd samples in the imaginary parts. Each thread writes only its own
  // k, while the input is only read.
  body.for_loop("k", "tid", std::to_string(m), "TPF", [&](const std::string& k) {
    body.line("icplx Xk = Zb[(I64)$*sk];", k);
    body.line("icplx Xnk = ($ == 0) ? Zb[(I64)$*sk] : Zb[(I64)($ - $)*sk];", k, m, m, k);
    // Bin k pairs with the conjugate of bin m - k, hence the minus sign on cni. At k = 0 the
    // partner is the Nyquist bin m, and both imaginary parts are forced to 0, as a real signal
    // requires.
    body.line("$ xkr=Xk.x, xki=($==0)?($)0:($)Xk.y, cnr=Xnk.x, cni=($==0)?($)0:-($)Xnk.y;", t, k, t,
              t, k, t, t);
    // The half sum is the spectrum of the even samples; the half difference, once rotated by the
    // twiddle, is that of the odd samples.
    body.line("$ er=($)0.5*(xkr+cnr), ei=($)0.5*(xki+cni);", t, t, t);
    body.line("$ dr=($)0.5*(xkr-cnr), di=($)0.5*(xki-cni);", t, t, t);
    // A positive stride means a table covering period n is registered. Its entries have the
    // forward sign, so the imaginary part is negated to get the inverse rotation; the computed
    // branch uses the positive angle directly.
    if (const int q = body.table_stride(n); q > 0) {
      const std::string v = body.fresh_name("wv");
      body.line("cplx $ = twg[($) * $];", v, k, q);
      body.line("$ wr=$.x, wi=-$.y;", t, v, v);
    } else {
      const std::string a = body.fresh_name("a");
      const std::string c = body.fresh_name("c");
      const std::string s = body.fresh_name("s");
      // The angle pi*k/m is formed in float even for half kernels, and only the sine and cosine
      // are narrowed. For n = 8 and k = 1 it is pi/4, so wr and wi are both about 0.7071.
      const std::string u = plan.prec == Precision::kDouble ? "double" : "float";
      body.line("$ $ = ($)($) * ($)$;", u, a, u, 3.141592653589793 / m, u, k);
      body.line("$ $, $; $", u, c, s, dialect.sincos_stmt(plan.prec, a, c, s));
      body.line("$ wr=($)$, wi=($)$;", t, t, c, t, s);
    }
    body.line("$ or_=wr*dr - wi*di, oi=wr*di + wi*dr;", t);
    // With E the even and O the odd spectrum, this stores the conjugate of E + i*O.
    body.line("bufA[SHP($)] = cmk(er - oi, -(ei + or_));", k);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", m, radices, tpf, false);
  if (plan.deterministic) {
    body.line("I64 ob = ((I64)batch*NF + frame) * $;", n);
  } else {
    body.emit("I64 ob = (I64)batch*out_len + (I64)frame*HOP;");
  }
  // The scale is 1/m because the factors 0.5 are already in the unpacking. For n = 8 with X0 = 8
  // and all other bins 0, bufA[0] is (4, -4), every FFT output is (4, -4), and scaling by 1/4 with
  // the sign flip gives 1 for every sample before the window.
  const double inv = 1.0 / m;
  body.for_loop("k", "tid", std::to_string(m), "TPF", [&](const std::string& k) {
    body.line("cplx ck = $[SHP($)];", r, k);
    body.line("$ re = ck.x*($)$, im = -ck.y*($)$;", t, t, inv, t, inv);
    const std::string we = window_factor(body, plan, cat({"2*", k}));
    const std::string wo = window_factor(body, plan, cat({"2*", k, "+1"}));
    if (plan.deterministic) {
      body.line("yraw[ob + 2*$]   = re * $;", k, we);
      body.line("yraw[ob + 2*$+1] = im * $;", k, wo);
    } else {
      body.emit(dialect.atomic_add_stmt(cat({"yraw[ob + 2*", k, "]"}), cat({"re * ", we})));
      body.emit(dialect.atomic_add_stmt(cat({"yraw[ob + 2*", k, "+1]"}), cat({"im * ", wo})));
    }
  });
  GeneratedKernel out;
  out.source = cat({emit_istft_kernel_header(plan, dialect, m + 1, tpf), body.str(), "}\n"});
  out.launch = frames_contract(plan, dialect, tpf, m, 1);
  return out;
}

GeneratedKernel gen_istft_frames_pair_kernel(const FramePlan& plan, const Backend& dialect) {
  const int n = plan.n_fft;
  const int tpf = istft_frames_threads(plan, n);
  const std::string t = dialect.scalar_type(plan.prec);
  const RadixList radices = radices_of(n);
  KernelBody body(plan.prec, dialect);
  register_fft_twiddle_tables(body, plan.prec, 2 * n, "twg", radices);
  body.line("int tid = $;", dialect.thread_index());
  body.line("int fpair = $;", dialect.block_index_x());
  body.emit("int fA = 2*fpair, fB = 2*fpair + 1;");
  body.line("int batch = $;", dialect.block_index_y());
  // The test depends on the block alone, so all its threads leave together and none is left
  // waiting at a barrier.
  body.emit("if (fA >= NF) return;");
  body.emit("int hasB = (fB < NF);");
  body.emit("TG cplx* bufA = sh_all;");
  body.emit("const DEV icplx* ZA = Z + (I64)batch*sb + (I64)fA*st;");
  // With NF = 5 the last pair has fA = 4 and no partner. ZB then points at frame A so that the
  // unconditional read of Bi stays in range; the values are replaced by 0.
  body.emit("const DEV icplx* ZB = hasB ? Z + (I64)batch*sb + (I64)fB*st : ZA;");
  body.for_loop("i", "tid", std::to_string(n), "TPF", [&](const std::string& i) {
    // Bins from NB upward are rebuilt as conjugates of their mirror. For n = 5, NB is 3: i = 3
    // reads bin 2 and i = 4 reads bin 1, both with sgn = -1.
    body.line("I64 zi = ($ < NB) ? (I64)$*sk : (I64)($ - $)*sk;", i, i, n, i);
    body.emit("icplx Ai = ZA[zi];");
    body.emit("icplx Bi = ZB[zi];");
    body.line("$ sgn = ($ < NB) ? ($)1 : ($)-1;", t, i, t, t);
    body.line("$ ar=Ai.x, ai=($==0)?($)0:sgn*($)Ai.y;", t, i, t, t);
    body.line("$ br=hasB?($)Bi.x:($)0, bi=hasB?(($==0)?($)0:sgn*($)Bi.y):($)0;", t, t, t, i, t, t,
              t);
    // The conjugate of A + i*B. Both frames are real, so after the transform the real part belongs
    // to A and the negated imaginary part to B.
    body.line("bufA[SHP($)] = cmk(ar - bi, -(ai + br));", i);
  });
  body.barrier();
  const std::string r = emit_fft_stages_inplace(body, "bufA", n, radices, tpf, false);
  // Offset obB is computed even for a missing partner, but the stores through it are guarded by
  // hasB.
  if (plan.deterministic) {
    body.line("I64 obA = ((I64)batch*NF + fA) * $;", n);
    body.line("I64 obB = ((I64)batch*NF + fB) * $;", n);
  } else {
    body.emit("I64 obA = (I64)batch*out_len + (I64)fA*HOP;");
    body.emit("I64 obB = (I64)batch*out_len + (I64)fB*HOP;");
  }
  const double inv = 1.0 / n;
  body.for_loop("k", "tid", std::to_string(n), "TPF", [&](const std::string& k) {
    body.line("cplx ck = $[SHP($)];", r, k);
    body.line("$ ga = ck.x*($)$, gb = -ck.y*($)$;", t, t, inv, t, inv);
    body.line("$ wk = $;", t, window_factor(body, plan, k));
    if (plan.deterministic) {
      body.line("yraw[obA + $] = ga * wk;", k);
      body.line("if (hasB) yraw[obB + $] = gb * wk;", k);
    } else {
      body.emit(dialect.atomic_add_stmt(cat({"yraw[obA + ", k, "]"}), "ga * wk"));
      body.emit(
          cat({"if (hasB) ", dialect.atomic_add_stmt(cat({"yraw[obB + ", k, "]"}), "gb * wk")}));
    }
  });
  GeneratedKernel out;
  out.source = cat({emit_istft_kernel_header(plan, dialect, (n + 1) / 2, tpf), body.str(), "}\n"});
  out.launch = frames_contract(plan, dialect, tpf, n, 2);
  return out;
}

}  // namespace wispen::codegen
