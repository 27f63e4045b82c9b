/*
 * Generates the text of a batched FFT kernel that spreads a row of e * e points over e threads
 * holding e values apiece. The loops here run while the text is built, so the kernel's loads,
 * codelets and stores come out unrolled, and the CplxValue lists carry kernel variable names from
 * one step to the next. Data crosses between threads once, through shared memory on either side of
 * a single barrier.
 */
#include "codegen/kernels/lane_fft_ept2_kernel.h"

#include <cstdint>
#include <string>
#include <vector>

#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/radix_codelets.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"

namespace wispen::codegen {

GeneratedKernel gen_fft_ept2_kernel(const LaneFftShape& shape, const Backend& dialect) {
  check_lane_fft_shape(shape, 2, "gen_fft_ept2_kernel");
  const int n = shape.n;
  const int e = shape.e;
  const int rpb = shape.rows_per_block;
  const int threads = e * rpb;
  const std::string t = dialect.scalar_type(shape.precision);
  const std::string ti = dialect.thread_index();

  KernelBody body(shape.precision, dialect);
  register_fft_twiddle_tables(body, shape.precision, n, "tw", {});
  body.line("int lane = $ % $;", ti, e);
  body.line(tmpl::kBatchIndex, dialect.block_index_x(), rpb, ti, e);
  // Spare rows load the last real row, which keeps their reads in bounds: with nrows = 5 and 4
  // rows per block, batches 5 to 7 load row 4.
  body.line("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
  body.line("TG cplx* sh = shbuf + ($ / $) * $;", ti, e, e * (e + 1));
  body.line("const DEV iot* xb = x + brow * $;", n);

  // The lane's column, conjugated for the inverse.
  const char* load = shape.inverse ? "iot t$ = xb[lane + $]; cplx $ = cmk(($)t$.x, -($)t$.y);"
                                   : "iot t$ = xb[lane + $]; cplx $ = cmk(($)t$.x, ($)t$.y);";
  std::vector<CplxValue> column;
  for (int j = 0; j < e; ++j) {
    const CplxValue v{body.fresh_name("v")};
    body.line(load, v, j * e, v, t, v, t, v);
    column.push_back(v);
  }
  const std::vector<CplxValue> first = emit_radix_codelet(body, column, e, false);

  // w_k = exp(-2 pi i lane k / N): table reads, or one sincos and chained products.
  std::vector<CplxValue> w(e);
  if (body.table_stride(n) != 0) {
    for (int k = 1; k < e; ++k) w[k] = body.twiddle("lane * " + std::to_string(k), n, false, false);
  } else if (e > 1) {
    const CplxValue b = body.twiddle("lane", n, false, false);
    w[1] = b;
    // The powers must be emitted in increasing k, since w[k] is built from w[k - 1].
    for (int k = 2; k < e; ++k) w[k] = body.cmul(w[k - 1], b);
  }
  for (int k = 0; k < e; ++k) {
    if (k == 0) {
      body.line("sh[lane] = $;", first[0]);
    } else {
      const CplxValue y = body.cmul(first[k], w[k]);
      // Output k goes to padded row k, which lane k reads after the barrier: for e = 4, lane 1
      // stores output 2 at 2 * 5 + 1 = 11, and lane 2 reads slot 11 as its j = 1.
      body.line("sh[$ + lane] = $;", k * (e + 1), y);
    }
  }
  body.barrier();
  std::vector<CplxValue> row;
  for (int j = 0; j < e; ++j) {
    const CplxValue z{body.fresh_name("z")};
    body.line("cplx $ = sh[lane * $ + $];", z, e + 1, j);
    row.push_back(z);
  }
  const std::vector<CplxValue> second = emit_radix_codelet(body, row, e, false);
  // Spare rows leave only after the barrier, so that the block's threads all reach it, and before
  // the stores, which index by the unclamped batch.
  body.line("if (batch >= nrows) return;");
  for (int k = 0; k < e; ++k) {
    const std::string dest = format_template("out[batch * $ + lane + $]", n, e * k);
    body.emit(lane_fft_store(shape, dialect, dest, second[k]));
  }

  GeneratedKernel out;
  out.source = lane_fft_preamble(shape, dialect, threads) + body.str() + "}\n";
  out.launch.entry = "wispen_fft";
  out.launch.block = static_cast<unsigned>(threads);
  out.launch.rows_per_block = static_cast<unsigned>(rpb);
  out.launch.shared_bytes = static_cast<std::uint32_t>(std::int64_t{rpb} * e * (e + 1) *
                                                       complex_elem_bytes(shape.precision));
  out.launch.params = {"x", "out", "tw", "nrows"};
  return out;
}

}  // namespace wispen::codegen
