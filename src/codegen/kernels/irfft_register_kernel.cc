/*
 * Generates an inverse real FFT kernel whose points stay in registers, with shared memory used to
 * exchange them between stages. The first stage's butterflies pull their inputs through a callback
 * that builds each conjugated complex point straight from the half spectra, so there is no
 * separate load pass. The remaining stages transform those registers, and the final stores scale
 * them, undo the conjugation and split each point into two real samples: one for each of two rows,
 * or an even and an odd sample of one row.
 */
#include "codegen/kernels/irfft_register_kernel.h"

#include <cstdint>
#include <string>

#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/kernels/register_stages.h"
#include "codegen/line_templates.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

namespace {

// The number a fresh name was drawn with, for names that share it.
std::string counter_of(const std::string& name, std::size_t prefix_length) {
  // The prefix length must match the prefix given to fresh_name: "er7" with length 2 gives "7",
  // and ei7, dr7 and di7 are then as unique as er7.
  return name.substr(prefix_length);
}

// conj(A_c + i B_c) of the two half spectra, bin 0 taken as real; above n / 2 from the mirrored
// bins.
CplxValue two_row_point(KernelBody& body, int n, const std::string& c, const std::string& f) {
  const CplxValue u{body.fresh_name("u")};
  body.line("cplx $;", u);
  body.line("if ($ <= $) {", c, n / 2);
  body.line("iot ta = Xa[$]; iot tb = Xc[$];", c, c);
  body.line(tmpl::kZeroedImagParts, f, c, f, f, c, f, f);
  body.line("$ = cmk(($)ta.x - by, -(ay + ($)tb.x));", u, f, f);
  body.line("} else {");
  body.line("iot ta = Xa[$ - $]; iot tb = Xc[$ - $];", n, c, n, c);
  // Both operands are mirrored, so A = conj(ta) and B = conj(tb), which flips the signs of their
  // imaginary parts compared with the branch above. For n = 8, point 5 is built from bin 3.
  body.line("$ = cmk(($)ta.x + ($)tb.y, ($)ta.y - ($)tb.x);", u, f, f, f, f);
  body.line("}");
  return u;
}

// conj(E_c + i W_c D_c) of one half spectrum of n + 1 bins, bins 0 and n taken as real.
CplxValue one_row_point(KernelBody& body, int n, const std::string& c, const std::string& f) {
  const std::string num = counter_of(c, 1);
  const std::string xk = "Xk" + num;
  const std::string xm = "Xm" + num;
  body.line("iot $s = Xb[$]; cplx $ = cmk(($)$s.x, ($)$s.y);", xk, c, xk, f, xk, f, xk);
  body.line("iot $s = Xb[$ - $]; cplx $ = cmk(($)$s.x, ($)$s.y);", xm, n, c, xm, f, xm, f, xm);
  // Point 0 pairs bin 0 with bin n, so this one test covers both real bins.
  body.line("if ($ == 0) { $.y = ($)0; $.y = ($)0; }", c, xk, f, xm, f);
  const std::string er = body.fresh_name("er");
  const std::string m = counter_of(er, 2);
  const std::string ei = "ei" + m, dr = "dr" + m, di = "di" + m;
  // E = (Xk + conj(Xm)) / 2 and, below, D = (Xk - conj(Xm)) / 2. With n = 1 and bins 10 and 2, E =
  // 6 and D = 4, so u = 6 - 4i and the stored samples are 6 and 4, whose sum and difference are
  // the two bins again.
  body.line("$ $ = ($)0.5 * ($.x + $.x), $ = ($)0.5 * ($.y - $.y);", f, er, f, xk, xm, ei, f, xk,
            xm);
  body.line("$ $ = ($)0.5 * ($.x - $.x), $ = ($)0.5 * ($.y + $.y);", f, dr, f, xk, xm, di, f, xk,
            xm);
  const CplxValue w = body.twiddle(c, 2 * n, false, true);
  const std::string tr = body.fresh_name("tr");
  const std::string ti = "ti" + counter_of(tr, 2);
  body.line(tmpl::kRotatedParts, f, tr, w, di, w, dr, ti, w, dr, w, di);
  const CplxValue u{body.fresh_name("u")};
  body.line("cplx $ = cmk($ + $, -($ + $));", u, er, tr, ei, ti);
  return u;
}

}  // namespace

GeneratedKernel gen_irfft_register_kernel(const RealRegisterFftShape& s, const Backend& d) {
  constexpr const char* kOp = "gen_irfft_register_kernel";
  check_real_register_fft_shape(s, kOp);
  const RegisterFftStages st = RegisterFftStages::make(s.n, s.radices, s.ept, kOp);
  const Precision io = s.io_full ? s.precision : Precision::kHalf;
  const std::string f = d.scalar_type(s.precision);
  const std::string rt = d.scalar_type(io);
  const std::string ti = d.thread_index();
  const int n = s.n;
  const int T = st.threads;
  const int b = s.bins();
  // Each thread gets ept + 1 scalars from `wb` on, and the 32 extra ones separate neighbouring
  // rows. T = 7 and ept = 4 give 67, rounded up to 68.
  int stride = T * (s.ept + 1) + 32;
  stride += stride % 2;

  KernelDef def("wispen_irfft", d);
  def.max_threads = static_cast<unsigned>(s.rows * T);
  def.min_blocks = 0;
  def.add_input("iot", "X");
  def.add_output(rt, "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared(f, "shbuf");

  KernelBody body(s.precision, d);
  register_fft_twiddle_tables(body, s.precision, s.real_length(), "tw", {});
  body.line("int tid = $ % $;", ti, T);
  body.line(tmpl::kBatchIndex, d.block_index_x(), s.rows, ti, T);
  if (s.two_rows) {
    emit_two_row_indices(body);
    body.line("const DEV iot* Xa = X + r0c * $;", b);
    body.line("const DEV iot* Xc = X + r1c * $;", b);
  } else {
    body.line("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    body.line("const DEV iot* Xb = X + brow * $;", b);
  }
  // A single stage exchanges nothing; the area would go unused.
  if (st.stage_count() > 1) {
    body.line(tmpl::kSharedRowView, f, ti, T, stride);
    body.line("int wb = tid * $;", s.ept + 1);
  }

  const int step = n / s.radices[0];
  RegisterState state = emit_first_register_stage(body, st, [&](const std::string& j, int p) {
    // The prefix has to stay one letter long, because one_row_point cuts the number out of this
    // name to build its own. Input p of butterfly j is point j + p * step: for n = 64 and a first
    // radix of 8, butterfly 3 loads 3, 11, ..., 59.
    const std::string c = body.fresh_name("c");
    body.line(tmpl::kIntOffset, c, j, p * step);
    return s.two_rows ? two_row_point(body, n, c, f) : one_row_point(body, n, c, f);
  });
  emit_register_stages(body, st, true, false, n, state);

  // Output l of group g is point tid + g T + l w_{S-1} of the conjugated, unscaled inverse.
  const int P = st.last_stride();
  // The row test guards just the stores, so threads without a row still take part in the exchanges
  // of their block.
  body.line(s.two_rows ? "if (row0 < nrows) {" : "if (batch < nrows) {");
  for (std::size_t g = 0; g < state.groups.size(); ++g) {
    for (std::size_t l = 0; l < state.groups[g].size(); ++l) {
      // With n = 64, T = 8 and a last radix of 4, P is 16 and groups 0 and 1 give k = 0, 16, 32,
      // 48 and 8, 24, 40, 56; adding tid covers each point once.
      const int k = static_cast<int>(g) * T + static_cast<int>(l) * P;
      const CplxValue& y = state.groups[g][l];
      if (s.two_rows) {
        body.line("out[row0 * $ + tid + $] = ($)($.x * INVSC);", n, k, rt, y);
        body.line("if (row1 < nrows) out[row1 * $ + tid + $] = ($)(-($.y) * INVSC);", n, k, rt, y);
      } else {
        body.line("out[batch * $ + 2 * (tid + $)] = ($)($.x * INVSC);", 2 * n, k, rt, y);
        body.line("out[batch * $ + 2 * (tid + $) + 1] = ($)(-($.y) * INVSC);", 2 * n, k, rt, y);
      }
    }
  }
  body.line("}");

  GeneratedKernel out;
  out.source = real_register_fft_prelude(s, d) +
               format_template("#define INVSC (($)(1.0 / $))\n", f, n) + shp_macro(false) +
               def.head() + body.str() + "}\n";
  out.key = s.key(true);
  out.launch.entry = def.name();
  out.launch.block = static_cast<unsigned>(s.rows * T);
  out.launch.rows_per_block = static_cast<unsigned>(s.two_rows ? 2 * s.rows : s.rows);
  // Widening rows first keeps the whole product in 64 bits until the final cast.
  out.launch.shared_bytes =
      static_cast<std::uint32_t>(std::int64_t{s.rows} * stride * real_elem_bytes(s.precision));
  // The names must stay in the order in which the arguments were added to `def`.
  out.launch.params = {"X", "out", "tw", "nrows"};
  return out;
}

}  // namespace wispen::codegen
