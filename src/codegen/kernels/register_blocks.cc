/*
 * Writes the text that rotates register groups by twiddles, indexes the next stage's groups and
 * moves values between threads. The index emitter produces the bases, offsets and empty registers
 * that the exchange then needs, so it must run first, with the same stage numbers. Both rely on
 * one numbering: sub-DFT a belongs to thread a % T as its group a / T. Shapes are checked against
 * the vectors' sizes, because a mismatch would otherwise read past them or yield kernel text that
 * addresses the wrong slots.
 */
#include "codegen/kernels/register_blocks.h"

#include <cstddef>
#include <stdexcept>

#include "codegen/expr.h"
#include "codegen/format.h"
#include "codegen/line_templates.h"
#include "common/checks.h"

namespace wispen::codegen {

namespace {

// 2*pi as every generator writes it.
constexpr double kTwoPi = 6.283185307179586;

Expr num(std::int64_t v) {
  return Expr::constant(v);
}
Expr sym(const std::string& name) {
  return Expr::symbol(name);
}
Expr bin(int kind, Expr a, Expr b) {
  return Expr::binary(kind, std::move(a), std::move(b));
}

// Refuses a caller's shape that would write wrong text.
void require(bool ok, const char* message) {
  check_arg<std::logic_error>(ok, message);
}

// Group g's twiddle multiplications, one table read per register.
void rotate_from_table(KernelBody& body, RegisterGroup& group, const std::string& index, int period,
                       int radix) {
  for (int i = 1; i < radix; ++i) {
    // Register 0 is skipped since its factor is 1. The index text is spliced in front of the
    // product without parentheses, so it must be a single factor such as a variable name. With
    // index 3, period 16 and i = 2 the factor is exp(-2 pi i 6 / 16).
    const CplxValue t = body.twiddle(index + " * " + std::to_string(i), period, false, false);
    group[i] = body.cmul(group[i], t);
  }
}

// One sincos in the body's precision, then the powers of the base by chained products.
void rotate_by_recurrence(KernelBody& body, RegisterGroup& group, const std::string& index,
                          int period, int radix) {
  const CplxValue base = body.twiddle(index, period, false, false);
  CplxValue current = base;
  for (int i = 1; i < radix; ++i) {
    // For radix 4 the factors are w, then w * w, then w^2 * w. Starting the products at i = 2
    // keeps a radix-2 group from emitting one it would not use.
    if (i >= 2) current = body.cmul(current, base);
    group[i] = body.cmul(group[i], current);
  }
}

// One single-precision sincos and a float recurrence; each power enters the half arithmetic
// through the body's scalar type. ag angle, br/bi base cosine/sine, wr/wi running twiddle.
void rotate_by_float_recurrence(KernelBody& body, RegisterGroup& group, const std::string& index,
                                int period, int radix) {
  const std::string ag = body.fresh_name("ag");
  const std::string br = body.fresh_name("br");
  const std::string bi = body.fresh_name("bi");
  const std::string wr = body.fresh_name("wr");
  const std::string wi = body.fresh_name("wi");
  // For period 4 the step is -pi / 2, so index 1 gives a base of cosine 0 and sine -1.
  const std::string step = format_double(-kTwoPi / period);
  const Backend& d = body.dialect();
  const std::string t = d.scalar_type(body.precision());
  body.line("float $ = (float)($) * $;", ag, index, step);
  body.line("float $, $; $", br, bi, d.sincos_stmt(Precision::kFloat, ag, br, bi));
  body.line("float $ = $, $ = $;", wr, br, wi, bi);
  for (int i = 1; i < radix; ++i) {
    // Only this copy is narrowed to the body's type; the running twiddle stays in float, so half
    // rounding does not build up from one power to the next.
    const CplxValue c = body.cmk_var("(" + t + ")" + wr, "(" + t + ")" + wi);
    group[i] = body.cmul(group[i], c);
    // The power after the last register is not computed. Within the update, t holds the new real
    // part until the imaginary part has been formed from the old one; the braces keep each t
    // local, so the line can be repeated.
    if (i + 1 < radix) {
      body.line("{ float t = $ * $ - $ * $; $ = $ * $ + $ * $; $ = t; }", wr, br, wi, bi, wi, wr,
                bi, wi, br, wr);
    }
  }
}

}  // namespace

void emit_register_rotation(KernelBody& body, std::vector<RegisterGroup>& groups,
                            const std::vector<std::string>& index_texts, int period, int radix,
                            int group_count, bool half_twiddles) {
  if (group_count < 1) return;
  require(period > 0, "emit_register_rotation: the period must be positive");
  require(groups.size() >= static_cast<std::size_t>(group_count) &&
              index_texts.size() >= static_cast<std::size_t>(group_count),
          "emit_register_rotation: fewer groups or index texts than group_count");
  // All groups share the period, so one lookup settles the source for the whole call. A nonzero
  // stride means a registered table serves this period, and half_twiddles then has no effect.
  const int stride = body.table_stride(period);
  for (int g = 0; g < group_count; ++g) {
    RegisterGroup& group = groups[g];
    require(group.size() >= static_cast<std::size_t>(radix > 0 ? radix : 0),
            "emit_register_rotation: a group holds fewer registers than the radix");
    if (stride != 0) {
      rotate_from_table(body, group, index_texts[g], period, radix);
    } else if (half_twiddles) {
      rotate_by_float_recurrence(body, group, index_texts[g], period, radix);
    } else {
      rotate_by_recurrence(body, group, index_texts[g], period, radix);
    }
  }
}

void emit_digit_reversal_index(KernelBody& body, bool split, bool last, int threads, int span,
                               int rest, int next_radix, int group_count, int stage_count,
                               const RadixList& radices, const std::vector<int>& strides,
                               std::vector<std::string>& bases, std::vector<std::string>& offsets,
                               std::vector<RegisterGroup>& next_registers) {
  require(group_count >= 0 && next_radix >= 0,
          "emit_digit_reversal_index: negative group count or radix");
  const bool reversal = split && last;
  if (reversal) {
    require(stage_count >= 2 && radices.size() >= static_cast<std::size_t>(stage_count - 1) &&
                strides.size() >= static_cast<std::size_t>(stage_count - 1),
            "emit_digit_reversal_index: the digit reversal needs the radices and strides of "
            "every stage but the last");
  }
  if (split && !last) require(span > 0, "emit_digit_reversal_index: the span must be positive");
  if (!split) require(rest > 0, "emit_digit_reversal_index: the rest must be positive");
  // Digit weights of the reversal: the span divided by r_0, then by r_1, ...
  std::vector<int> weights;
  if (reversal) {
    // For radices 4, 2 before the last stage the span is 8, so the weights become 8 / 4 = 2 and 2
    // / 2 = 1. The divisions are exact because the span is the product of those radices.
    int w = span;
    for (int i = 0; i + 1 < stage_count; ++i) {
      w /= radices[i];
      weights.push_back(w);
    }
  }
  bases.assign(group_count, std::string());
  offsets.assign(group_count, std::string());
  next_registers.assign(group_count, RegisterGroup());
  for (int g = 0; g < group_count; ++g) {
    const std::string q = body.fresh_name("q");
    const std::string j = body.fresh_name("j");
    // m is the number of the sub-DFT that this thread holds as group g.
    const Expr m = bin(Expr::kAdd, sym("tid"), num(static_cast<std::int64_t>(g) * threads));
    bases[g] = q;
    offsets[g] = j;
    if (reversal) {
      // q = the digits of m with place values w_{S-2} .. w_0, recombined with the weights.
      body.line("int $ = 0; { int rem = tid + $;", q, g * threads);
      // Digits are taken from the largest stride down. With strides 1, 4 and weights 2, 1, m = 5
      // gives digit 1 with rest 1, then digit 1 again, so q = 1 * 1 + 1 * 2 = 3.
      for (int i = stage_count - 2; i >= 0; --i) {
        body.line("  { int d = rem / $; rem = rem % $; $ += d * $; }", strides[i], strides[i], q,
                  weights[i]);
      }
      body.line("}");
      offsets[g] = "0";
    } else if (split) {
      // Before a split exchange the base is the remainder: with span 4, m = 6 gives q = 2 and j =
      // 1. The window form below divides by the rest instead, so that with rest 2, m = 5 gives q =
      // 2 and j = 1.
      body.line(tmpl::kTwoIndices, q, bin(Expr::kRem, m, num(span)), j,
                bin(Expr::kDiv, m, num(span)));
    } else if (static_cast<std::int64_t>(rest) * span == threads) {
      // rest * span counts the next stage's sub-DFTs. When that equals the thread count each
      // thread holds just one, and m is tid itself.
      body.line("int $ = tid / $; int $ = tid % $;", q, rest, j, rest);
    } else {
      body.line(tmpl::kTwoIndices, q, bin(Expr::kDiv, m, num(rest)), j,
                bin(Expr::kRem, m, num(rest)));
    }
    RegisterGroup& regs = next_registers[g];
    for (int i = 0; i < next_radix; ++i) {
      // Declared without values, since the exchange fills .x and .y in separate passes.
      regs.push_back(CplxValue{body.fresh_name("u")});
      body.line("cplx $;", regs.back());
    }
  }
}

void emit_register_exchange(KernelBody& body, const std::vector<RegisterGroup>& groups,
                            const std::vector<RegisterGroup>& next_registers,
                            const std::vector<std::string>& bases,
                            const std::vector<std::string>& offsets, int radix, int stride,
                            int group_count, int next_group_count, int next_radix, int rest,
                            int threads, int ept, bool last) {
  require(radix > 0 && threads > 0 && group_count >= 0 && next_group_count >= 0,
          "emit_register_exchange: radix and threads must be positive");
  require(groups.size() >= static_cast<std::size_t>(group_count) &&
              next_registers.size() >= static_cast<std::size_t>(next_group_count) &&
              bases.size() >= static_cast<std::size_t>(next_group_count) &&
              offsets.size() >= static_cast<std::size_t>(next_group_count),
          "emit_register_exchange: fewer groups, bases or offsets than the group counts");
  // These checks come before any line is written, so a refused call leaves the body's text
  // unchanged.
  for (int g = 0; g < group_count; ++g) {
    require(groups[g].size() >= static_cast<std::size_t>(radix),
            "emit_register_exchange: a group holds fewer registers than the radix");
  }
  for (int i = 0; i < next_group_count; ++i) {
    require(next_registers[i].size() >= static_cast<std::size_t>(next_radix),
            "emit_register_exchange: a next group holds fewer registers than the next radix");
  }
  // e: the writer's sub-DFT number before the next radix's offset; k: the position of output
  // q % r within the writer's row.
  std::vector<std::string> es(next_group_count), ks(next_group_count);
  for (int i = 0; i < next_group_count; ++i) {
    es[i] = body.fresh_name("e");
    ks[i] = body.fresh_name("k");
    const Expr q = sym(bases[i]);
    body.line(tmpl::kOneIndex, es[i],
              bin(Expr::kAdd, bin(Expr::kDiv, q, num(radix)),
                  bin(Expr::kMul, num(stride), sym(offsets[i]))));
    body.line(tmpl::kOneIndex, ks[i],
              bin(Expr::kMul, bin(Expr::kRem, q, num(radix)), num(group_count)));
  }
  for (const char* c : {"x", "y"}) {
    for (int gi = 0; gi < group_count; ++gi) {
      for (int kk = 0; kk < radix; ++kk) {
        // Output kk of group gi goes to slot gi + kk * group_count of the thread's own row; the
        // read index below must invert exactly this layout.
        body.line("v[wb + $] = $.$;", gi + kk * group_count, groups[gi][kk], c);
      }
    }
    // The reads reach into other threads' rows, so every write of this component has to be
    // complete first.
    body.barrier();
    for (int i = 0; i < next_group_count; ++i) {
      for (int jj = 0; jj < next_radix; ++jj) {
        const Expr a =
            bin(Expr::kAdd, sym(es[i]), num(static_cast<std::int64_t>(jj) * rest * stride));
        // The row of thread a % threads, then its group a / threads, then the output's offset k.
        // With 4 threads, ept 8, two groups and output 3, a = 6 reads 2 * 9 + 1 + 6 = 25, where
        // thread 2 wrote slot 1 + 3 * 2 = 7 after its wb of 18.
        const Expr index =
            bin(Expr::kAdd,
                bin(Expr::kAdd, bin(Expr::kMul, bin(Expr::kRem, a, num(threads)), num(ept + 1)),
                    bin(Expr::kDiv, a, num(threads))),
                sym(ks[i]));
        body.line("$.$ = v[$];", next_registers[i][jj], c, index);
      }
    }
    // Without this barrier a fast thread could overwrite values that others are still reading,
    // either with imaginary parts or in the next exchange. After the last imaginary reads the
    // array is not written again, so the barrier can go.
    if (!(last && std::string_view(c) == "y")) body.barrier();
  }
}

}  // namespace wispen::codegen
