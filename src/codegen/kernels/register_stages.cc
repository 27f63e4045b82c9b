/*
 * Writes the source text of a row's FFT stages; the loops here run at generation time, so each
 * pass appends unrolled lines to the kernel body. The stage numbers are checked and precomputed
 * once, then the first stage turns loaded points into a RegisterState, and the stage loop
 * repeatedly replaces that state by the next stage's registers. A state pairs each group of
 * registers with the base and offset texts that later rotations and exchanges build their indices
 * from, so the three vectors must stay parallel.
 */
#include "codegen/kernels/register_stages.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "codegen/format.h"
#include "codegen/kernels/radix_codelets.h"
#include "common/checks.h"

namespace wispen::codegen {

namespace {

// One window exchange after stage s: every output written at its in-place position
// (base r + s') a7 + offset, a barrier, the next groups' points read at
// base' (n / L) + offset' + s' rest, a barrier; with several windows each pass is guarded by the
// window's bounds.
void emit_window_exchange(KernelBody& body, const RegisterFftStages& st, int s, int window,
                          const RegisterState& cur, const RegisterState& next) {
  const int n = st.n;
  const int r = st.radices[s];
  // For n = 16 with radices 4, 4, stage 0 gives a7 = 4, span = 4 and rest = 1: output sp is
  // written at (base * 4 + sp) * 4 + offset, and the next stage reads base' * 4 + offset' + sp.
  const int a7 = n / (st.strides[s] * r);
  const int span = st.strides[s] * r;
  const int next_radix = st.radices[s + 1];
  const int rest = n / (span * next_radix);
  const int windows = n / window;
  // Each pass carries the values whose position lies in [lo, lo + window), stored from 0. With n =
  // 4096 and a window of 1024, pass 1 handles positions 1024 to 2047. Positions depend on the
  // thread, so the test has to be in the emitted text, and the source registers must keep their
  // values until the last pass.
  for (int c = 0; c < windows; ++c) {
    const int lo = c * window;
    for (int g = 0; g < st.groups(s); ++g) {
      for (int sp = 0; sp < r; ++sp) {
        const std::string index =
            format_template("($ * $ + $) * $ + $", cur.bases[g], r, sp, a7, cur.offsets[g]);
        if (windows == 1) {
          body.line("v[SHP($)] = $;", index, cur.groups[g][sp]);
        } else {
          body.line("{ int d = $; if (d >= $ && d < $) v[SHP(d - $)] = $; }", index, lo,
                    lo + window, lo, cur.groups[g][sp]);
        }
      }
    }
    // Reads below fetch values that other threads wrote, so all writes of this pass must have
    // landed.
    body.barrier();
    for (int i = 0; i < st.groups(s + 1); ++i) {
      for (int sp = 0; sp < next_radix; ++sp) {
        const std::string index =
            format_template("$ * $ + $ + $", next.bases[i], n / span, next.offsets[i], sp * rest);
        if (windows == 1) {
          body.line("$ = v[SHP($)];", next.groups[i][sp], index);
        } else {
          body.line("{ int d = $; if (d >= $ && d < $) $ = v[SHP(d - $)]; }", index, lo,
                    lo + window, next.groups[i][sp], lo);
        }
      }
    }
    // The next pass, or the next stage's exchange, writes into the same array; without this
    // barrier it could replace values another thread has yet to read.
    body.barrier();
  }
}

}  // namespace

// Every later division of n and ept relies on these checks having made it exact. For n = 64,
// radices 4, 4, 4 and ept = 8 the result has 8 threads, strides 1, 4, 16 and two groups per stage.
RegisterFftStages RegisterFftStages::make(int n, const RadixList& radices, int ept,
                                          const char* op) {
  const std::string o(op);
  check_arg<std::logic_error>(n >= 1 && !radices.empty(), o + ": no radices for the length");
  std::int64_t product = 1;
  for (const int r : radices) {
    check_arg<std::logic_error>(r >= 1, o + ": radices must be positive");
    product *= r;
    // Testing after each factor keeps the product at most n before the next multiplication, so the
    // 64-bit value cannot overflow. A product that stays too small, such as 2 * 4 for n = 16, is
    // caught after the loop.
    check_arg<std::logic_error>(product <= n, o + ": the radices must multiply to n");
  }
  check_arg<std::logic_error>(product == n, o + ": the radices must multiply to n");
  check_arg<std::logic_error>(ept >= 1 && n % ept == 0, o + ": ept must divide n");
  for (const int r : radices) {
    check_arg<std::logic_error>(ept % r == 0, o + ": every radix must divide ept");
  }
  RegisterFftStages st;
  st.n = n;
  st.radices = radices;
  st.threads = n / ept;
  st.ept = ept;
  st.strides = radix_prefix_products(radices);
  return st;
}

RegisterState emit_first_register_stage(KernelBody& body, const RegisterFftStages& st,
                                        const RegisterPointLoad& point) {
  const int r = st.radices[0];
  RegisterState state;
  for (int g = 0; g < st.groups(0); ++g) {
    const std::string j = body.fresh_name("j");
    // Groups start T apart and their points n / r_0 apart. With n = 64, ept = 8 and r_0 = 4,
    // thread tid takes tid + 0, 16, 32, 48 in group 0 and tid + 8, 24, 40, 56 in group 1.
    body.line("int $ = tid + $;", j, g * st.threads);
    RegisterGroup group;
    for (int s = 0; s < r; ++s) group.push_back(point(j, s));
    state.groups.push_back(emit_radix_codelet(body, group, r, false));
    state.bases.push_back("0");
    state.offsets.push_back(j);
  }
  return state;
}

void emit_register_stages(KernelBody& body, const RegisterFftStages& st, bool split,
                          bool half_twiddles, int window, RegisterState& state) {
  const int n = st.n;
  const int S = st.stage_count();
  const int T = st.threads;
  for (int s = 0; s < S; ++s) {
    const int w = st.strides[s];
    const int r = st.radices[s];
    const int v = st.groups(s);
    // Once w * r reaches n no later stage remains to be twiddled for, so the rotation would
    // multiply by one.
    if (n / (w * r) > 1) {
      emit_register_rotation(body, state.groups, state.offsets, n / w, r, v, half_twiddles);
    }
    // The last stage still gets its rotation test above but has no successor to exchange with; a
    // single-stage plan therefore emits no exchange at all.
    if (s == S - 1) break;
    const bool last = s == S - 2;
    const int span = w * r;
    const int next_radix = st.radices[s + 1];
    const int rest = n / (span * next_radix);
    const int next_groups = st.groups(s + 1);
    RegisterState next;
    // Fills the bases, offsets and registers of `next`, which both exchanges below use as their
    // destination, so it has to come first.
    emit_digit_reversal_index(body, split, last, T, span, rest, next_radix, next_groups, S,
                              st.radices, st.strides, next.bases, next.offsets, next.groups);
    if (split) {
      emit_register_exchange(body, state.groups, next.groups, next.bases, next.offsets, r, w, v,
                             next_groups, next_radix, rest, T, st.ept, last);
    } else {
      emit_window_exchange(body, st, s, window, state, next);
    }
    // Each pass begins with codelets already applied, as the first stage leaves them; running the
    // next ones here keeps that true, and the caller ends up holding the last stage's outputs.
    for (RegisterGroup& g : next.groups) g = emit_radix_codelet(body, g, next_radix, false);
    state = std::move(next);
  }
}

}  // namespace wispen::codegen
