/*
 * Builds the kernel that packs real samples into complex points, runs the register stages on them,
 * and splits the resulting spectrum into half spectra. The generator emits row indices and clamped
 * row pointers first, then the first stage through a load callback, the remaining stages, and a
 * publication of all outputs to shared memory. That last step is needed because a bin's mirror
 * generally sits in another thread's registers. The split helpers then read the shared spectrum
 * and are the only code that stores to `out`.
 */
#include "codegen/kernels/rfft_register_kernel.h"

#include <cstdint>
#include <string>

#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/kernels/register_stages.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"

namespace wispen::codegen {

namespace {

// The two half spectra of rows row0 and row1 from the spectrum of a + i b.
void emit_two_row_split(KernelBody& body, const RealRegisterFftShape& s, Precision io,
                        const std::string& f) {
  const Backend& d = body.dialect();
  const int n = s.n;
  const int b = s.bins();
  const int T = n / s.ept;
  body.line("if (row0 < nrows) {");
  // Thread tid handles bins tid + i T. For n = 16 and ept = 4, thread 0 takes 0, 4 and 8 while
  // thread 1 takes 1 and 5; the inclusive bound is there for bin n/2, and the emitted test drops
  // overshoots such as 9.
  for (int i = 0; i <= s.ept / 2; ++i) {
    const std::string kk = body.fresh_name("kk");
    body.line("int $ = tid + $;", kk, i * T);
    body.line("if ($ <= $) {", kk, n / 2);
    body.line("cplx Zk = Z[$];", kk);
    body.line(tmpl::kMirrorLoad, kk, n, kk);
    body.line("$ ar = ($)0.5 * (Zk.x + Znk.x), ai = ($)0.5 * (Zk.y - Znk.y);", f, f, f);
    body.line("$ br = ($)0.5 * (Zk.y + Znk.y), bi = ($)(-0.5) * (Zk.x - Znk.x);", f, f, f);
    body.emit(output_kind_store(d, OutputKind::kComplex, io, f,
                                format_template("out[row0 * $ + $]", b, kk), "ar", "ai"));
    // With an odd row count the last pair has no second row, and an unguarded store would write
    // past the output.
    body.line("if (row1 < nrows) { $ }",
              output_kind_store(d, OutputKind::kComplex, io, f,
                                format_template("out[row1 * $ + $]", b, kk), "br", "bi"));
    body.line("}");
  }
  body.line("}");
}

// Bins 0 .. n of one real row of 2n samples from the spectrum of its even + i odd samples.
void emit_one_row_split(KernelBody& body, const RealRegisterFftShape& s, Precision io,
                        const std::string& f) {
  const Backend& d = body.dialect();
  const int n = s.n;
  const bool pow2 = (n & (n - 1)) == 0;
  const int T = n / s.ept;
  body.line("if (batch < nrows) {");
  // Each k up to n/2 yields two bins, k and n - k, so half the range fills all n + 1. For n = 8, k
  // = 0 writes bins 0 and 8, k = 1 writes 1 and 7. At k = 4 both stores hit bin 4 with the same
  // value apart from rounding.
  for (int i = 0; i <= s.ept / 2; ++i) {
    const std::string kk = body.fresh_name("kk");
    body.line("int $ = tid + $;", kk, i * T);
    body.line("if ($ <= $) {", kk, n / 2);
    body.line("cplx Zk = Z[$];", kk);
    if (pow2) {
      // For a power of two, masking n - k with n - 1 sends k = 0 back to 0: with n = 8, 8 & 7 = 0.
      // Other lengths cannot wrap with a mask.
      body.line(tmpl::kMaskedMirrorLoad, n, kk, n - 1);
    } else {
      body.line(tmpl::kMirrorLoad, kk, n, kk);
    }
    body.line("$ xer = ($)0.5 * (Zk.x + Znk.x), xei = ($)0.5 * (Zk.y - Znk.y);", f, f, f);
    body.line("$ dr = Zk.x - Znk.x, di = Zk.y + Znk.y;", f);
    body.line("$ xor_ = ($)0.5 * di, xoi = ($)(-0.5) * dr;", f, f, f);
    // The split's angle is that of the full real length 2n, not of the n-point transform, which is
    // why the table is registered with the real length.
    const CplxValue w = body.twiddle(kk, 2 * n, false, false);
    body.line("$ wr = $.x, wi = $.y;", f, w, w);
    body.line("$ tr = wr * xor_ - wi * xoi, ti = wr * xoi + wi * xor_;", f);
    // At k = 0 the factor is 1 and Z_0 mirrors itself, so Z_0 = 5 + 3i gives 8 in bin 0 and 2 in
    // bin n.
    body.emit(output_kind_store(d, OutputKind::kComplex, io, f,
                                format_template("out[batch * $ + $]", n + 1, kk), "xer + tr",
                                "xei + ti"));
    body.emit(output_kind_store(d, OutputKind::kComplex, io, f,
                                format_template("out[batch * $ + $ - $]", n + 1, n, kk), "xer - tr",
                                "-(xei - ti)"));
    body.line("}");
  }
  body.line("}");
}

}  // namespace

// Both validations run before anything is emitted, so a bad shape throws instead of yielding
// partial text. The launch fields at the end must agree with the body: the same T, stride and rows
// size the block and its shared memory.
GeneratedKernel gen_rfft_register_kernel(const RealRegisterFftShape& s, const Backend& d) {
  constexpr const char* kOp = "gen_rfft_register_kernel";
  check_real_register_fft_shape(s, kOp);
  const RegisterFftStages st = RegisterFftStages::make(s.n, s.radices, s.ept, kOp);
  const Precision io = s.io_full ? s.precision : Precision::kHalf;
  const std::string f = d.scalar_type(s.precision);
  const std::string rt = d.scalar_type(io);
  const std::string ti = d.thread_index();
  const int n = s.n;
  const int T = st.threads;
  const int stride = exchange_row_stride(n, s.ept, false);

  KernelDef def("wispen_rfft", d);
  def.max_threads = static_cast<unsigned>(s.rows * T);
  def.min_blocks = 0;
  def.add_input(rt, "x");
  def.add_output("iot", "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared(f, "shbuf");

  KernelBody body(s.precision, d);
  register_fft_twiddle_tables(body, s.precision, s.real_length(), "tw", {});
  body.line("int tid = $ % $;", ti, T);
  body.line(tmpl::kBatchIndex, d.block_index_x(), s.rows, ti, T);
  if (s.two_rows) {
    emit_two_row_indices(body);
    body.line("const DEV $* xa = x + r0c * $;", rt, n);
    body.line("const DEV $* xc = x + r1c * $;", rt, n);
  } else {
    // Surplus slots read the last row so their loads stay in bounds; they still have to run every
    // barrier, and the split's row test keeps them from storing.
    body.line("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    body.line("const DEV $* xb = x + brow * $;", rt, 2 * n);
  }
  body.line(tmpl::kSharedRowView, f, ti, T, stride);
  // A single stage exchanges nothing; "wb" would go unused.
  if (st.stage_count() > 1) body.line("int wb = tid * $;", s.ept + 1);

  const int step = n / s.radices[0];
  // Supplies point p of a group at j + p n / r_0. In one-row mode, complex point c takes samples
  // 2c and 2c + 1 as its real and imaginary parts.
  RegisterState state = emit_first_register_stage(body, st, [&](const std::string& j, int p) {
    const std::string c = body.fresh_name("c");
    body.line(tmpl::kIntOffset, c, j, p * step);
    const CplxValue u{body.fresh_name("u")};
    if (s.two_rows) {
      body.line("cplx $ = cmk(($)xa[$], ($)xc[$]);", u, f, c, f, c);
    } else {
      body.line("cplx $ = cmk(($)xb[2 * $], ($)xb[2 * $ + 1]);", u, f, c, f, c);
    }
    return u;
  });
  // The window argument has no effect on the split exchange chosen here.
  emit_register_stages(body, st, true, false, n, state);

  // The spectrum Z into the row's exchange area, visible to every thread of the row.
  const int P = st.last_stride();
  // Z is the exchange array under a complex type, so no thread may write it while another could
  // still be reading exchanged values.
  body.barrier();
  body.line("TG cplx* Z = (TG cplx*)v;");
  for (std::size_t g = 0; g < state.groups.size(); ++g) {
    for (std::size_t l = 0; l < state.groups[g].size(); ++l) {
      // Outputs land in natural order. With n = 16, radices 4, 4 and ept = 4, both T and P are 4,
      // and thread 1 writes entries 1, 5, 9 and 13.
      body.line("Z[tid + $] = $;", static_cast<int>(g) * T + static_cast<int>(l) * P,
                state.groups[g][l]);
    }
  }
  // The split reads Z at k and n - k, whichever threads wrote them.
  body.barrier();
  if (s.two_rows) {
    emit_two_row_split(body, s, io, f);
  } else {
    emit_one_row_split(body, s, io, f);
  }

  GeneratedKernel out;
  out.source = real_register_fft_prelude(s, d) + shp_macro(false) + def.head() + body.str() + "}\n";
  out.key = s.key(false);
  out.launch.entry = def.name();
  out.launch.block = static_cast<unsigned>(s.rows * T);
  out.launch.rows_per_block = static_cast<unsigned>(s.two_rows ? 2 * s.rows : s.rows);
  // Widening the first factor makes the whole product 64-bit before it is narrowed to the field.
  out.launch.shared_bytes =
      static_cast<std::uint32_t>(std::int64_t{s.rows} * stride * real_elem_bytes(s.precision));
  out.launch.params = {"x", "out", "tw", "nrows"};
  return out;
}

}  // namespace wispen::codegen
