/*
 * Writes the two frame cores that window a frame directly into registers and do the first part of
 * its FFT there, before shared memory is touched. Both describe their loads with the same helper,
 * which zeroes nothing itself: the registers are declared as zero first and filled only for real
 * frames. The warp core finishes the transform with lane shuffles and stores once; the other
 * stores after its first radix stage and lets the shared-memory stages continue from there. A plan
 * that does not match the warp width goes through the generic load and passes.
 */
#include "codegen/kernels/framed/frame_cores.h"

#include <string>
#include <vector>

#include "codegen/kernels/ceil_log2.h"
#include "codegen/kernels/ct_passes.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/framed/frame_scaffold.h"
#include "codegen/kernels/framed/window_expr.h"
#include "codegen/kernels/radix_codelets.h"
#include "codegen/kernels/radix_stages.h"
#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

// What the loads of both cores share: the element prefix ("ie" or "k"), the names of the two
// loaded parts ("a"/"b" or "ar"/"ai"), the count, and the plan's type, cast and vector flag.
struct PairLoads {
  KernelBody& body;
  const FramePlan& plan;
  std::string index;  // element index prefix
  std::string re, im;
  int count;
  std::string type;
  std::string cast;
  bool vector;

  std::string window(const std::string& at) const {
    return emit_window_expr(plan, body.dialect(), type, at);
  }

  void reflect() const {
    for (int c = 0; c < count; ++c) {
      const std::string e = cat({index, std::to_string(c)});
      body.line("$$ = $yb[refl(frame*$ + 2*$)] * $;", re, c, cast, plan.hop, e,
                window(cat({"2*", e})));
      body.line("$$ = $yb[refl(frame*$ + 2*$+1)] * $;", im, c, cast, plan.hop, e,
                window(cat({"2*", e, "+1"})));
    }
  }

  // Frames wholly inside an even-length row load each sample pair as one two-component value.
  void vectored() const {
    // The frame's first sample in row coordinates, with the padding taken off; it is negative
    // while the frame still reaches into the left padding.
    body.line("int _s = frame*$ - $;", plan.hop, plan.pad);
    // An even row length keeps the start of each row on a pair boundary, and the even hop and pad
    // demanded by frame_vector_path() do the same for each frame. With n_fft 1024, hop 256 and pad
    // 512, frames 0 and 1 start at -512 and -256 and take the reflecting branch; frame 2 starts at
    // 0.
    body.raw("  if ((SIG_LEN & 1)==0 && _s >= 0 && _s + $ <= SIG_LEN) {\n", plan.n_fft);
    for (int c = 0; c < count; ++c) {
      const std::string e = cat({index, std::to_string(c)});
      body.line("float2 ld$ = *(const float2*)(yb + _s + 2*$);", c, e);
      // No cast is needed, since the vector path is open only when input and arithmetic are both
      // float.
      body.line("$$ = ld$.x * $;", re, c, c, window(cat({"2*", e})));
      body.line("$$ = ld$.y * $;", im, c, c, window(cat({"2*", e, "+1"})));
    }
    body.append("  } else {\n");
    reflect();
    body.append("  }\n");
  }

  // The zeros given at declaration stay in place for frames past the end, so the later steps can
  // run without a condition.
  void guarded() const {
    body.append("  if (frame < NFRAMES) {\n");
    if (vector) {
      vectored();
    } else {
      reflect();
    }
    body.append("  }\n");
  }
};

PairLoads loads_of(KernelBody& body, const FramePlan& plan, std::string index, std::string re,
                   std::string im, int count) {
  const std::string t = body.dialect().scalar_type(plan.prec);
  return PairLoads{body,
                   plan,
                   std::move(index),
                   std::move(re),
                   std::move(im),
                   count,
                   t,
                   plan.prec == plan.in_prec ? std::string() : cat({"(", t, ")"}),
                   frame_vector_path(plan, body.dialect())};
}

}  // namespace

void emit_fused_load_radix2(KernelBody& body, const FramePlan& plan) {
  const Backend& dl = body.dialect();
  const int d = plan.n_fft / 2;
  const int tpf = plan.tpf;
  // Elements per lane: n_fft 1024 with 32 threads gives d = 512 and e = 16.
  const int e = tpf > 0 ? d / tpf : 0;
  // The shuffles exchange values only within a warp, so a frame must fill exactly one and divide
  // evenly over its lanes.
  if (tpf != dl.warp_size() || e * tpf != d) {
    emit_pow2_frame_load(body, plan);
    emit_ct_passes(body, plan);
    return;
  }
  const int lt = ceil_log2(tpf);
  const std::string t = dl.scalar_type(plan.prec);
  for (int i = 0; i < e; ++i) {
    // A lane takes elements tid, tid + tpf, tid + 2*tpf and so on, which is the stride that the
    // register FFT of length e works across.
    body.line("int ie$ = $ + tid;", i, i * tpf);
    body.line("$ a$=($)0, b$=($)0;", t, i, t, i, t);
  }
  loads_of(body, plan, "ie", "a", "b", e).guarded();
  std::vector<std::string> regs;
  for (int i = 0; i < e; ++i) {
    const std::string z = body.fresh_name("z");
    body.line("cplx $ = cmk(a$, b$);", z, i, i);
    regs.push_back(z);
  }
  if (e > 1) {
    emit_radix2_butterflies(body, regs, e);
    const std::string w1 = body.twiddle("tid", d, false, false).name;
    std::string power = w1;
    // Output i is multiplied by the i-th power of the lane's twiddle, built up by repeated
    // multiplication from one table value. Output 0 needs no factor.
    for (int i = 1; i < e; ++i) {
      if (i > 1) power = body.cmul(power, w1).name;
      regs[static_cast<std::size_t>(i)] = body.cmul(power, regs[static_cast<std::size_t>(i)]).name;
    }
  }
  // The reversal leaves the result in the top bits, and the shift brings down the lt bits that
  // count: with 32 lanes, lane 1 becomes 16.
  body.line("$ brev = $ >> (32 - $);", dl.unsigned_type(), dl.bit_reverse("(unsigned)tid"), lt);
  for (int s = 0; s < lt; ++s) {
    const int m = tpf >> (s + 1);
    // Stage s spans 2*m lanes, and the shift rescales its twiddle to the table of length tpf: with
    // 32 lanes, s = 1 and tid = 5, the index is 10 of 32, the same angle as 5 of 16.
    const std::string ts =
        body.twiddle(cat({"((tid & ", std::to_string(m - 1), ") << ", std::to_string(s), ")"}), tpf,
                     false, false)
            .name;
    const std::string q = cat({"((tid & ", std::to_string(m), ") == 0)"});
    const std::string ms = std::to_string(m);
    for (std::string& z : regs) {
      const std::string p = body.fresh_name("p");
      body.line("cplx $ = cmk($, $);", p, dl.shuffle_xor(cat({z, ".x"}), ms),
                dl.shuffle_xor(cat({z, ".y"}), ms));
      const std::string v = body.fresh_name("v");
      // Each lane computes its own half of the butterfly. The lane with bit m clear keeps the sum;
      // its partner keeps the difference, taken as partner minus own value so that the sign
      // matches, times the twiddle.
      body.line("cplx $ = $ ? cadd($, $) : cmul(csub($, $), $);", v, q, z, p, p, z, ts);
      z = v;
    }
  }
  for (int j = 0; j < e; ++j) {
    // The cross-lane stages leave their outputs in bit-reversed lane order, which `brev` undoes:
    // with e = 16, register 3 of lane 1 goes to bin 3 + 16*16 = 259.
    body.line("sh[SHP($ + $*brev)] = $;", j, e, regs[static_cast<std::size_t>(j)]);
  }
  body.barrier();
}

void emit_fused_load_ept16(KernelBody& body, const FramePlan& plan) {
  const int d = plan.n_fft / 2;
  const RadixList radices = pow2_radix_split(ceil_log2(d));
  const int r0 = radices.empty() ? 1 : radices[0];
  // A thread computes a single butterfly on elements tid + i*stride, so the frame is covered only
  // when the threads per frame equal d / r0: d = 1024 with r0 = 16 needs 64.
  const int stride = d / r0;
  const std::string t = body.dialect().scalar_type(plan.prec);
  body.raw("  {  // EPT16 stage 0: fused load + radix-$\n", r0);
  for (int i = 0; i < r0; ++i) {
    body.line("int k$ = tid + $;", i, i * stride);
    body.line("$ ar$=($)0, ai$=($)0;", t, i, t, i, t);
  }
  loads_of(body, plan, "k", "ar", "ai", r0).guarded();
  std::vector<CplxValue> regs;
  for (int i = 0; i < r0; ++i) {
    const std::string z = body.fresh_name("z");
    body.line("cplx $ = cmk(ar$, ai$);", z, i, i);
    regs.push_back({z});
  }
  // The first stage has no twiddles, so the codelet can take the windowed samples as they are.
  const std::vector<CplxValue> out = emit_radix_codelet(body, regs, r0, false);
  for (int j = 0; j < r0; ++j) {
    body.line("sh[SHP(tid*$ + $)] = $;", r0, j, out[static_cast<std::size_t>(j)]);
  }
  body.append("  }\n");
  body.barrier();
  // `ls` is the product of the radices already applied. Each later stage needs it for its twiddles
  // and positions; a split of 16, 4, 4 would pass 16 and then 64.
  int ls = r0;
  for (std::size_t v = 1; v < radices.size(); ++v) {
    const int r = radices[v];
    emit_radix_stage(body, "sh", d, r, ls, plan.tpf,
                     cat({"EPT16 stage ", std::to_string(v), ": radix-", std::to_string(r),
                          " (Ls=", std::to_string(ls), ")"}),
                     false);
    ls *= r;
  }
}

}  // namespace wispen::codegen
