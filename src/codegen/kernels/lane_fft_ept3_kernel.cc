/*
 * Generates the text of a batched FFT kernel that spreads a row of e * e * e points over e * e
 * threads and runs three passes of length e. Between passes the threads trade values through one
 * shared region per row, which both exchanges use, so barriers separate the writes of an exchange
 * from the reads on either side of it. The thread number t is split into base-e digits, and each
 * exchange moves a different digit into the slot position.
 */
#include "codegen/kernels/lane_fft_ept3_kernel.h"

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/expr.h"
#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_codelets.h"
#include "codegen/line_templates.h"

namespace wispen::codegen {

namespace {

// Reads E values of the row's shared region at t * E + j into fresh names with `prefix`.
std::vector<CplxValue> read_shared(KernelBody& body, const char* prefix, int e) {
  std::vector<CplxValue> v;
  for (int j = 0; j < e; ++j) {
    v.push_back(CplxValue{body.fresh_name(prefix)});
    body.line("cplx $ = sh[t * $ + $];", v.back(), e, j);
  }
  return v;
}

// Output k >= 1 multiplied by exp(-2 pi i index k / N); output 0 unchanged.
std::vector<CplxValue> rotate(KernelBody& body, const std::vector<CplxValue>& x,
                              const std::string& index, int n) {
  std::vector<CplxValue> y = x;
  for (std::size_t k = 1; k < x.size(); ++k) {
    const CplxValue w = body.twiddle(index + " * " + std::to_string(k), n, false, false);
    y[k] = body.cmul(x[k], w);
  }
  return y;
}

}  // namespace

GeneratedKernel gen_fft_ept3_kernel(const LaneFftShape& shape, const Backend& dialect) {
  check_lane_fft_shape(shape, 3, "gen_fft_ept3_kernel");
  const int n = shape.n;
  const int e = shape.e;
  const int e2 = e * e;
  const int rpb = shape.rows_per_block;
  const int threads = e2 * rpb;
  const std::string t = dialect.scalar_type(shape.precision);
  const std::string ti = dialect.thread_index();

  KernelBody body(shape.precision, dialect);
  register_fft_twiddle_tables(body, shape.precision, n, "tw", {});
  body.line("int t = $ % $;", ti, e2);
  body.line(tmpl::kBatchIndex, dialect.block_index_x(), rpb, ti, e2);
  // The clamp gives spare rows of the last block a valid row to read; their results are dropped
  // before the stores.
  body.line("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
  body.line("TG cplx* sh = shbuf + ($ / $) * $;", ti, e2, n);
  body.line("const DEV iot* xb = x + brow * $;", n);
  body.line("int t0 = t % $, t1 = t / $;", e, e);

  const char* load = shape.inverse ? "iot p$ = xb[t + $]; cplx $ = cmk(($)p$.x, -($)p$.y);"
                                   : "iot p$ = xb[t + $]; cplx $ = cmk(($)p$.x, ($)p$.y);";
  std::vector<CplxValue> column;
  for (int j = 0; j < e; ++j) {
    const CplxValue a{body.fresh_name("a")};
    body.line(load, a, j * e2, a, t, a, t, a);
    column.push_back(a);
  }
  const std::vector<CplxValue> x1 = emit_radix_codelet(body, column, e, false);
  for (int k = 0; k < e; ++k) {
    const CplxValue y =
        k == 0 ? x1[0]
               : body.cmul(x1[k], body.twiddle("t * " + std::to_string(k), n, false, false));
    // The slot belongs to thread t0 * e + k as its input t1. For e = 4, thread 6 (t0 = 2, t1 = 1)
    // stores output 3 at (2 * 4 + 3) * 4 + 1 = 45, which thread 11 reads as 11 * 4 + 1.
    body.line("sh[(t0 * $ + $) * $ + t1] = $;", e, k, e, y);
  }
  body.barrier();

  // The largest product of te2 and k is e (e - 1)(e - 1), below n, so the twiddle stays within one
  // turn: 36 of 64 for e = 4.
  body.line("int te2 = $ * (t / $);", e, e);
  const std::vector<CplxValue> c = read_shared(body, "c", e);
  const std::vector<CplxValue> y2 = rotate(body, emit_radix_codelet(body, c, e, false), "te2", n);
  // The next writes land in the slots just read, so every thread must have taken its pass-2 inputs
  // before any of them is overwritten.
  body.barrier();
  const Expr ts = Expr::symbol("t");
  auto bin = [](int kind, Expr a, Expr b) {
    return Expr::binary(kind, std::move(a), std::move(b));
  };
  for (int k = 0; k < e; ++k) {
    // ((t % E) * E + k) * E + t / E
    const Expr index =
        bin(Expr::kAdd,
            bin(Expr::kMul,
                bin(Expr::kAdd,
                    bin(Expr::kMul, bin(Expr::kRem, ts, Expr::constant(e)), Expr::constant(e)),
                    Expr::constant(k)),
                Expr::constant(e)),
            bin(Expr::kDiv, ts, Expr::constant(e)));
    // For e = 4, thread 11 stores output 2 at (3 * 4 + 2) * 4 + 2 = 58, which thread 14 reads as
    // its input 2.
    body.line("sh[$] = $;", index, y2[k]);
  }
  body.barrier();

  const std::vector<CplxValue> d = read_shared(body, "d", e);
  const std::vector<CplxValue> z = emit_radix_codelet(body, d, e, false);
  body.line("if (batch >= nrows) return;");
  for (int k = 0; k < e; ++k) {
    const std::string dest =
        format_template("out[batch * $ + t / $ + $ * (t % $) + $ * $]", n, e, e, e, e2, k);
    // Thread 14 of the e = 4 case holds k1 = 3 and k2 = 2, so its outputs go to 3 + 4 * 2 + 16 k,
    // that is elements 11, 27, 43 and 59.
    body.emit(lane_fft_store(shape, dialect, dest, z[k]));
  }

  GeneratedKernel out;
  out.source = lane_fft_preamble(shape, dialect, threads) + body.str() + "}\n";
  out.launch.entry = "wispen_fft";
  out.launch.block = static_cast<unsigned>(threads);
  out.launch.rows_per_block = static_cast<unsigned>(rpb);
  // No padding is needed beyond n values per row: each exchange fills the slots 0 to n - 1 exactly
  // once.
  out.launch.shared_bytes =
      static_cast<std::uint32_t>(std::int64_t{rpb} * n * complex_elem_bytes(shape.precision));
  out.launch.params = {"x", "out", "tw", "nrows"};
  return out;
}

}  // namespace wispen::codegen
