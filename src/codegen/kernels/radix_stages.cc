/*
 * Generates kernel text in which T threads transform one shared row together. The sequence emitter
 * walks the radices, growing the finished length Ls, and sends each one to an ordinary stage or to
 * the Rader stage. Stages overwrite their own input, so each separates its reads from its writes
 * with a barrier. The Rader stage moves its data to scratch behind the row and calls the batched
 * stage twice, once for the forward transform and once for the inverse obtained by conjugation.
 * Twiddles go through one helper that prefers a table.
 */
#include "codegen/kernels/radix_stages.h"

#include <cstddef>

#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_codelets.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

std::size_t at(int i) {
  return static_cast<std::size_t>(i);
}

int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

// The registered table whose period is exactly n, or null.
const TwiddleTableEntry* table_of_period(const KernelBody& body, int n) {
  // The pointer refers into body.tables, so it is good only until that vector grows.
  for (const TwiddleTableEntry& t : body.tables) {
    if (t.n == n) return &t;
  }
  return nullptr;
}

}  // namespace

std::string emit_fft_stages_inplace(KernelBody& body, const std::string& buf, int n,
                                    const RadixList& radices, int T, bool inverse) {
  // The product is kept in 64 bits so that a wrong radix list is less likely to wrap round to n.
  // An empty list is accepted for n = 1 and emits nothing.
  long long product = 1;
  for (const int r : radices) product *= r;
  check_invariant(n >= 1 && product == n, "FFT stages: the radices must multiply to n");
  check_invariant(T >= 1, "FFT stages: no threads");
  int Ls = 1;
  for (const int r : radices) {
    if (r > 13 && is_prime_radix(r)) {
      check_invariant(!inverse, "FFT stages: the cooperative Rader stage is forward only");
      emit_rader_shared(body, buf, n, r, Ls, T);
    } else {
      const std::string comment = format_template("in-place radix-$ (Ls=$)", r, Ls);
      emit_radix_stage(body, buf, n, r, Ls, T, comment, inverse);
    }
    Ls *= r;
  }
  return buf;
}

void emit_radix_stage(KernelBody& body, const std::string& buf, int n, int r, int Ls, int T,
                      const std::string& comment, bool inverse) {
  check_invariant(r >= 1 && Ls >= 1 && n % (r * Ls) == 0 && T >= 1,
                  "radix stage: r and Ls must divide n");
  const int B = n / r;
  // Each thread runs up to G butterflies, numbered tid + j*T. With B = 10 and T = 4, G is 3:
  // thread 1 takes 1, 5 and 9, while thread 3 takes 3 and 7 and its 11 fails the bounds test.
  const int G = ceil_div(B, T);
  body.raw("  {  // $\n", comment);
  struct Group {
    std::string t, ii, jj;
    std::vector<CplxValue> g;
  };
  // The names are kept because the text after the barrier must refer to the registers loaded
  // before it.
  std::vector<Group> groups(at(G));
  for (int j = 0; j < G; ++j) {
    Group& grp = groups[at(j)];
    grp.t = body.fresh_name("t");
    grp.ii = body.fresh_name("ii");
    grp.jj = body.fresh_name("jj");
    for (int k = 0; k < r; ++k) grp.g.push_back({body.fresh_name("g")});
    body.line(tmpl::kIntOffset, grp.t, "tid", j * T);
    body.line("int $ = 0, $ = 0;", grp.ii, grp.jj);
    // The registers are declared outside the bounds test; declared inside, they would go out of
    // scope before the second half uses them.
    for (const CplxValue& g : grp.g) body.line("cplx $;", g);
    body.raw(tmpl::kIfBelowOpen, grp.t, B);
    body.line("$ = $ % $; $ = $ / $;", grp.ii, grp.t, Ls, grp.jj, grp.t, Ls);
    for (int k = 0; k < r; ++k) {
      body.line("$ = $[SHP($ + $)];", grp.g[at(k)], buf, grp.t, k * B);
    }
    body.raw("  }\n");
  }
  // Outputs land on elements that other butterflies read, so no thread may write until all have
  // loaded.
  body.barrier();
  for (Group& grp : groups) {
    body.raw(tmpl::kIfBelowOpen, grp.t, B);
    // With Ls = 1 the index ii is 0 and every twiddle would be 1.
    if (Ls > 1) emit_stage_twiddle_mul(body, grp.g, grp.ii, r * Ls, r, inverse);
    const std::vector<CplxValue> out = emit_radix_codelet(body, grp.g, r, inverse);
    for (int k = 0; k < r; ++k) {
      // For n = 8, r = 2, Ls = 2, butterfly 3 reads elements 3 and 7, has ii = 1 and jj = 1, and
      // writes 5 and 7.
      body.line("$[SHP($*$ + $ + $)] = $;", buf, grp.jj, r * Ls, k * Ls, grp.ii, out[at(k)]);
    }
    body.raw("  }\n");
  }
  body.barrier();
  body.raw("  }\n");
}

void emit_batched_radix_stage(KernelBody& body, const std::string& buf, int rows, int n, int T) {
  check_invariant(rows >= 1 && n >= 1 && T >= 1, "batched radix stage: empty shape");
  int leftover = 1;
  const RadixList radices = factorize_fft_radices(n, false, leftover);
  int Ls = 1;
  for (const int v : radices) {
    const int B = n / v;
    const int W = rows * B;
    const int G = ceil_div(W, T);
    body.raw("  {  // batched radix-$ (L=$, Ls=$)\n", v, n, Ls);
    struct Group {
      std::string bi;
      std::vector<CplxValue> ro;
    };
    std::vector<Group> groups(at(G));
    for (int j = 0; j < G; ++j) {
      Group& grp = groups[at(j)];
      grp.bi = body.fresh_name("bi");
      for (int k = 0; k < v; ++k) grp.ro.push_back({body.fresh_name("ro")});
      body.line(tmpl::kIntOffset, grp.bi, "tid", j * T);
      for (const CplxValue& r : grp.ro) body.line("cplx $;", r);
      body.raw(tmpl::kIfBelowOpen, grp.bi, W);
      const std::string rbf = body.fresh_name("rbf");
      const std::string rtt = body.fresh_name("rtt");
      // One number covers both the butterfly and the row. With rows = 2, v = 4, n = 16, bi = 5 is
      // butterfly 2 of row 1 and reads buffer positions 5, 13, 21 and 29.
      body.line("int $ = $ / $;", rbf, grp.bi, rows);
      body.line("int $ = $ % $;", rtt, grp.bi, rows);
      std::vector<CplxValue> rg;
      for (int k = 0; k < v; ++k) {
        rg.push_back({body.fresh_name("rg")});
        body.line("cplx $ = $[RSP(($ + $)*$ + $)];", rg.back(), buf, rbf, k * B, rows, rtt);
      }
      if (Ls >= 2) {
        const std::string rii = body.fresh_name("rii");
        body.line("int $ = $ % $;", rii, rbf, Ls);
        emit_stage_twiddle_mul(body, rg, rii, v * Ls, v, false);
      }
      const std::vector<CplxValue> out = emit_radix_codelet(body, rg, v, false);
      // Here the codelet runs before the barrier, and its results are declared inside the bounds
      // test. Copying them to the outer registers carries them to the write step; the indices are
      // simply computed again there.
      for (int k = 0; k < v; ++k) body.line("$ = $;", grp.ro[at(k)], out[at(k)]);
      body.raw("  }\n");
    }
    body.barrier();
    for (const Group& grp : groups) {
      body.raw(tmpl::kIfBelowOpen, grp.bi, W);
      const std::string rbf = body.fresh_name("rbf");
      const std::string rtt = body.fresh_name("rtt");
      const std::string rii = body.fresh_name("rii");
      const std::string rjj = body.fresh_name("rjj");
      body.line("int $ = $ / $;", rbf, grp.bi, rows);
      body.line("int $ = $ % $;", rtt, grp.bi, rows);
      body.line("int $ = $ % $;", rii, rbf, Ls);
      body.line("int $ = $ / $;", rjj, rbf, Ls);
      for (int k = 0; k < v; ++k) {
        body.line("$[RSP(($*$ + $ + $)*$ + $)] = $;", buf, rjj, v * Ls, k * Ls, rii, rows, rtt,
                  grp.ro[at(k)]);
      }
      body.raw("  }\n");
    }
    body.barrier();
    body.raw("  }\n");
    Ls *= v;
  }
}

void emit_rader_shared(KernelBody& body, const std::string& buf, int n, int P, int Ls, int T) {
  check_invariant(P > 13 && is_prime_radix(P) && n % P == 0,
                  "cooperative Rader stage: P must be a prime above 13 dividing n");
  const int B = n / P;
  // With Ls = B each sub-transform t has its input and its output at the same places, t + k*B, so
  // one position formula serves both ends.
  check_invariant(Ls == B, "cooperative Rader stage: it must be the last stage (Ls = n/P)");
  // The steps guarded by tid < B handle one sub-transform per thread without a further loop, so
  // fewer threads would leave some undone.
  check_invariant(T >= B, "cooperative Rader stage: needs at least n/P threads");
  const int N = P - 1;
  const int S = P * Ls;
  const int M = ceil_div(B * N, T);
  const std::string scalar = body.dialect().scalar_type(body.precision());
  const double inv_n = 1.0 / N;
  body.raw(tmpl::kRaderBlockOpen, P, B, N);
  body.append(rsp_macro(false));
  // The scratch follows the row: B*N elements for the convolution, then B saved first inputs, then
  // B sums. For P = 17, B = 2 that is 32 + 2 + 2 = 36 elements starting at buf + 34, so the
  // caller's array must extend that far.
  body.line("TG cplx* rsc = $ + $;", buf, n);
  body.line("TG cplx* g0sh = rsc + $;", B * N);
  body.line("TG cplx* dcsh = g0sh + $;", B);

  const TwiddleTableEntry* sub = table_of_period(body, N);
  if (body.table_stride(S) != 0 && body.table_stride(N) != 0 && sub != nullptr) {
    const std::string tbl = sub->name;
    body.raw("  if (tid < $) g0sh[tid] = $[SHP(tid)];\n", B, buf);
    for (int j = 0; j < M; ++j) {
      const std::string rx = body.fresh_name("rx");
      body.line(tmpl::kIntOffset, rx, "tid", j * T);
      body.raw(tmpl::kIfBelowOpen, rx, B * N);
      body.line("int rk = $ / $ + 1; int rt = $ % $;", rx, B, rx, B);
      const CplxValue w = body.twiddle(format_template("(rt * rk) % $", S), S, false, false);
      body.line("cplx gk = cmul($, $[SHP(rt + rk * $)]);", w, buf, B);
      // From entry 2*N the sub-table holds the two permutations: x is the scratch row for input
      // rk, the part dlog plays in the computed form, and y is the output row used at the end.
      body.line("int pi = (int)($[$ + rk - 1].x);", tbl, 2 * N);
      body.line("rsc[RSP(pi * $ + rt)] = gk;", B);
      body.raw("  }\n");
    }
    body.barrier();
    body.raw(tmpl::kIfBelowOpen, "tid", B);
    // The sum for output 0 must be taken between these barriers: after all scratch rows are
    // stored, and before the batched stage overwrites them.
    body.emit("cplx dc = g0sh[tid];");
    for (int k = 0; k < N; ++k) body.line("dc = cadd(dc, rsc[RSP($ + tid)]);", k * B);
    body.emit("dcsh[tid] = dc;");
    body.raw("  }\n");
    body.barrier();
    emit_batched_radix_stage(body, "rsc", B, N, T);
    for (int j = 0; j < M; ++j) {
      const std::string rx = body.fresh_name("rx");
      body.line(tmpl::kIntOffset, rx, "tid", j * T);
      body.raw(tmpl::kIfBelowOpen, rx, B * N);
      body.line("cplx bh = $[$ + $ / $];", tbl, N, rx, B);
      body.line("cplx aq = rsc[RSP($)];", rx);
      body.emit("cplx pr = cmul(aq, bh);");
      // Conjugating here and again after the second forward transform turns it into an inverse
      // one, so the batched stage needs no inverse mode. The missing 1/N is applied with the
      // second conjugation.
      body.line("rsc[RSP($)] = cmk(pr.x, -pr.y);", rx);
      body.raw("  }\n");
    }
    body.barrier();
    emit_batched_radix_stage(body, "rsc", B, N, T);
    body.raw("  if (tid < $) $[SHP(tid)] = dcsh[tid];\n", B, buf);
    for (int j = 0; j < M; ++j) {
      const std::string rx = body.fresh_name("rx");
      body.line(tmpl::kIntOffset, rx, "tid", j * T);
      body.raw(tmpl::kIfBelowOpen, rx, B * N);
      body.line("int rq = $ / $; int rt = $ % $;", rx, B, rx, B);
      body.line("cplx fq = rsc[RSP($)];", rx);
      body.line("cplx cq = cmk(fq.x*($)$, -fq.y*($)$);", scalar, inv_n, scalar, inv_n);
      body.line("int po = (int)($[$ + rq].y);", tbl, 2 * N);
      // The first input comes from g0sh because buf's first B elements are being replaced by dcsh
      // in the same phase. The rows written here start at 1, so the two writes do not meet.
      body.line("$[SHP(po * $ + rt)] = cadd(g0sh[rt], cq);", buf, Ls);
      body.raw("  }\n");
    }
    body.barrier();
    body.raw("  }\n");
    return;
  }

  // Computed form: one thread per sub-transform, the Rader constants as literals.
  const int g = primitive_root(P);
  const int g_inv = mod_pow(g, P - 2, P);
  // dlog inverts m -> g^m, so inputs can be read in natural order and still be stored in generator
  // order. For P = 17, g = 3, 3^2 = 9 gives dlog[9] = 2, and input 9 goes to scratch row 2.
  std::vector<int> dlog(at(P), 0);
  for (int m = 0; m < N; ++m) dlog[at(mod_pow(g, m, P))] = m;
  const RaderSpectrum K = rader_tables(P, g);
  body.raw(tmpl::kIfBelowOpen, "tid", B);
  body.emit("int t = tid;");
  body.line("cplx g0 = $[SHP(t)];", buf);
  body.emit("cplx dc = g0;");
  const CplxValue w = body.twiddle("t", S, false, false);
  body.line(tmpl::kRaderTwiddle, w);
  for (int i = 1; i < P; ++i) {
    const std::string gk = format_template("gk$", i);
    // Natural order lets the twiddle grow by one multiplication per input, so a single computed
    // twiddle serves them all.
    if (i > 1) body.line("rw = cmul(rw, $);", w);
    body.line(tmpl::kRaderProduct, gk, buf, i * B);
    body.line("dc = cadd(dc, $);", gk);
    body.line("rsc[RSP($*$ + t)] = $;", dlog[at(i)], B, gk);
  }
  body.emit("g0sh[t] = g0; dcsh[t] = dc;");
  body.raw("  }\n");
  body.barrier();
  emit_batched_radix_stage(body, "rsc", B, N, T);
  // The spectrum value is a literal that differs for each m, so every row gets its own block of
  // text.
  for (int m = 0; m < N; ++m) {
    body.raw(tmpl::kIfBelowOpen, "tid", B);
    body.line("cplx aq = rsc[RSP($*$ + tid)];", m, B);
    const CplxValue v = body.cmul("aq", body.complex_const(K.re[at(m)], K.im[at(m)]));
    body.line("rsc[RSP($*$ + tid)] = cmk($.x, -$.y);", m, B, v, v);
    body.raw("  }\n");
  }
  body.barrier();
  emit_batched_radix_stage(body, "rsc", B, N, T);
  body.raw(tmpl::kIfBelowOpen, "tid", B);
  body.emit("int t = tid;");
  body.line("$[SHP(t)] = dcsh[t];", buf);
  for (int m = 0; m < N; ++m) {
    const std::string fq = format_template("fq$", m);
    body.line("cplx $ = rsc[RSP($*$ + t)];", fq, m, B);
    body.line("cplx c$ = cmk($.x*($)$, -$.y*($)$);", fq, fq, scalar, inv_n, fq, scalar, inv_n);
    // Element m goes to row g_inv^m mod P: for P = 17, g_inv = 6, m = 2, 36 leaves row 2.
    body.line("$[SHP($ + t)] = cadd(g0sh[t], c$);", buf, Ls * mod_pow(g_inv, m, P), fq);
  }
  body.raw("  }\n");
  body.barrier();
  body.raw("  }\n");
}

void emit_stage_twiddle_mul(KernelBody& body, std::vector<CplxValue>& values,
                            const std::string& idx, int span, int r, bool inverse) {
  check_invariant(values.size() >= static_cast<std::size_t>(r), "stage twiddles: too few values");
  if (body.table_stride(span) != 0) {
    for (int k = 1; k < r; ++k) {
      // The callers pass idx below Ls and span = r*Ls, so k * idx stays below span and needs no
      // reduction. Value 0 is skipped because its twiddle is 1.
      const CplxValue w = body.twiddle(format_template("$ * $", k, idx), span, false, inverse);
      values[at(k)] = body.cmul(w, values[at(k)]);
    }
    return;
  }
  // Leaving here avoids emitting a twiddle that nothing would use.
  if (r < 2) return;
  const CplxValue w = body.twiddle(idx, span, false, inverse);
  CplxValue power = w;
  for (int k = 1; k < r; ++k) {
    // power holds w^k when values[k] is multiplied; the chain costs one extra product per step but
    // only one twiddle evaluation.
    if (k > 1) power = body.cmul(power, w);
    values[at(k)] = body.cmul(power, values[at(k)]);
  }
}

}  // namespace wispen::codegen
