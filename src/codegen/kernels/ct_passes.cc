/*
 * Writes the kernel text of a forward radix-2 FFT, either as passes over shared memory or over
 * named registers. emit_ct_passes walks the stage groups in order, and emit_ct_pass turns each
 * group into a loop that loads points, runs the butterflies and stores them back. The butterfly
 * loops run at generation time, so the emitted stages are fully unrolled.
 */
#include "codegen/kernels/ct_passes.h"

#include <cmath>
#include <cstddef>

#include "codegen/kernels/ceil_log2.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

// The angle factor every generator writes for -2*pi.
constexpr double kMinusTwoPi = -6.283185307179586;

std::size_t at(int i) {
  return static_cast<std::size_t>(i);
}

}  // namespace

void emit_ct_passes(KernelBody& body, const FramePlan& plan) {
  int a = 0;
  for (const int b : plan.ct_pass_groups()) {
    emit_ct_pass(body, plan, a, b);
    a += b;
  }
}

void emit_ct_pass(KernelBody& body, const FramePlan& plan, int a, int b) {
  const int L = plan.n_fft / 2;
  const int total = ceil_log2(L);
  check_invariant(a >= 0 && b >= 1 && a + b <= total, "CT pass: stages outside the frame FFT");
  const int R = 1 << b;
  const int S = 1 << a;
  const int SR = 1 << (a + b);
  body.raw("  {  // CT pass: stages $..$ (radix-$)\n", a, a + b - 1, R);
  body.for_loop("j", "tid", format_template("$/$", L, R), "TPF", [&](const std::string& j) {
    // For a = 2, b = 2 the points are 4 apart: j = 5 gives grp = 1, pos = 1, base 17 and the
    // points 17, 21, 25, 29. No two values of j share a point, so threads can store in place.
    body.line("int grp = $ / $, pos = $ % $;", j, S, j, S);
    body.line("int base_i = grp*$ + pos;", SR);
    std::vector<CplxValue> reg;
    for (int i = 0; i < R; ++i) {
      reg.push_back({body.fresh_name("r")});
      body.line("cplx $ = sh[SHP(base_i + $)];", reg.back(), i * S);
    }
    // With a = 0 the stride S is 1 and pos is 0, so the twiddles depend on C2 and the stage alone
    // and can be folded into constants.
    const bool constant_first_pass = a == 0 && plan.prec == Precision::kDouble;
    for (int i = 0; i < b; ++i) {
      const int s = a + i;
      const int v = 1 << i;
      const int w = total - 1 - s;
      for (int C = 0; C < R; ++C) {
        if ((C & v) != 0) continue;
        const CplxValue q = reg[at(C + v)];
        const int C2 = C & (v - 1);
        CplxValue t;
        if (!constant_first_pass) {
          std::string idx = C2 == 0 ? std::string("pos") : format_template("(pos + $)", C2 * S);
          if (w != 0) idx = format_template("($ << $)", idx, w);
          t = body.cmul(body.twiddle(idx, L, plan.twiddles_staged, false), q);
        } else {
          // G counts steps of 1/L turn: L = 16, s = 1, C2 = 1 gives 1 << 2 = 4, a quarter turn,
          // where multiplying by -i takes just a swap and a sign.
          const int G = C2 << w;
          if (G == 0) {
            t = q;
          } else if (4 * G == L) {
            t = body.cmk_var(q.name + ".y", "-" + q.name + ".x");
          } else {
            const double theta = G * kMinusTwoPi / L;
            t = body.cmul(q, body.complex_const(std::cos(theta), std::sin(theta)));
          }
        }
        // The difference comes first because the next line overwrites reg[C].
        reg[at(C + v)] = body.csub(reg[at(C)], t);
        reg[at(C)] = body.cadd(reg[at(C)], t);
      }
    }
    for (int i = 0; i < R; ++i) body.line("sh[SHP(base_i + $)] = $;", i * S, reg[at(i)]);
  });
  body.append("  }\n");
  // The next pass reads points that other threads stored in this one.
  body.barrier();
}

void emit_radix2_butterflies(KernelBody& body, std::vector<std::string>& regs, int R) {
  if (R <= 0) return;
  check_invariant((R & (R - 1)) == 0 && regs.size() >= at(R),
                  "radix-2 butterflies: R must be a power of two with R names");
  const int bits = ceil_log2(R);
  std::vector<std::string> w(at(R));
  for (int i = 0; i < R; ++i) {
    int rev = 0;
    for (int k = 0; k < bits; ++k) rev |= ((i >> k) & 1) << (bits - 1 - k);
    // Bit-reversed input lets the stages end in natural order: for R = 8, slot 3 (011) takes point
    // 6 (110).
    w[at(i)] = regs[at(rev)];
  }
  for (int j = 0; j < bits; ++j) {
    const int c = 1 << j;
    const int d = 2 * c;
    const int shift = bits - 1 - j;
    for (int h = 0; h < R; h += d) {
      for (int i = 0; i < c; ++i) {
        const std::string x = w[at(h + i)];
        const std::string y = w[at(h + i + c)];
        const int H = i << shift;
        std::string t = y;
        // H counts steps of 1/R turn; at zero the twiddle is one and no multiplication is emitted.
        if (H != 0) {
          const double theta = H * kMinusTwoPi / R;
          t = body.cmul(body.complex_const(std::cos(theta), std::sin(theta)), y).name;
        }
        w[at(h + i)] = body.cadd(x, t).name;
        w[at(h + i + c)] = body.csub(x, t).name;
      }
    }
  }
  for (int i = 0; i < R; ++i) regs[at(i)] = w[at(i)];
}

}  // namespace wispen::codegen
