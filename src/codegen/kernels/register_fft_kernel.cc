/*
 * Generates a complex FFT kernel that keeps each thread's points in registers, together with its
 * key and launch contract. The requested flags are first resolved into a consistent set, which
 * then fixes the shared array, the prelude, the loads and the stores. After the first stage has
 * loaded the rows and the remaining stages have run, split kernels store straight from registers,
 * while window kernels reorder through shared memory first. Rows beyond nrows are computed from a
 * clamped row but never stored. The paired form carries two half-precision rows through one
 * transform.
 */
#include "codegen/kernels/register_fft_kernel.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/kernels/real_smem_common.h"
#include "codegen/kernels/register_stages.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

namespace {

constexpr const char* kOp = "gen_fft_register_kernel";
// Resident threads per multiprocessor that a launch bound may ask for.
constexpr int kResidentThreads = 1536;

// What the shape's flags resolve to.
struct Resolved {
  Precision io;      // storage
  int window;        // W
  bool split;        // split exchange
  bool pair;         // paired-half kernel
  bool half_area;    // split area in half precision
  std::string exch;  // element type of the shared array
  int elem_bytes;    // bytes of that element
  int stride;        // row stride of the shared array, in elements
};

// The flags alone, which decide the text together with the numbers.
Resolved resolve_flags(const RegisterFftShape& s) {
  // The order matters: split needs the resolved window, and pair and half_area need the resolved
  // split. The shared array's type, element size and stride stay unset here, as they are left to
  // the function below.
  Resolved r{};
  r.io = s.io_full ? s.precision : Precision::kHalf;
  // A window outside 1 .. n means the whole row, so for n = 1024 both 0 and 2000 become 1024.
  r.window = s.window < 1 || s.window > s.n ? s.n : s.window;
  r.split = s.split && r.window == s.n;
  r.pair = s.pair && s.precision == Precision::kHalf && r.split && !s.inverse;
  r.half_area =
      s.half_shared && r.split && r.io == Precision::kHalf && s.precision != Precision::kHalf;
  return r;
}

Resolved resolve(const RegisterFftShape& s, const Backend& d) {
  Resolved r = resolve_flags(s);
  if (r.split) {
    r.exch = r.pair ? "__half2" : d.scalar_type(r.half_area ? Precision::kHalf : s.precision);
    // A split exchange moves one component at a time, so an element is half a complex value. In
    // the paired form it is one component of two rows, two halves in 4 bytes.
    r.elem_bytes = r.pair ? 4 : r.half_area ? 2 : complex_elem_bytes(s.precision) / 2;
  } else {
    r.exch = "cplx";
    r.elem_bytes = complex_elem_bytes(s.precision);
  }
  r.stride = exchange_or_padded_stride(s.n, r.window, s.ept, r.split);
  return r;
}

// Resident blocks the launch bounds ask for.
int min_blocks(const RegisterFftShape& s, const Resolved& r, int threads) {
  if (!r.split) return 0;
  // With 4-byte elements, window 1024, 128 threads and 4 rows the product is 4 * 1184 * 4 * 2 =
  // 37888, so two blocks are requested. The tests below replace this value for particular lengths,
  // and the paired one, coming last, wins.
  int m = std::int64_t{r.elem_bytes} * (r.window + threads + 32) * s.rows * 2 <= 98304 ? 2 : 0;
  if (r.io == Precision::kHalf && s.precision == Precision::kHalf) {
    if (s.n == 4096) m = 8;
  } else if (r.io == Precision::kHalf) {
    if (s.n == 1024) m = 12;
    if (s.n == 2048) m = 6;
    if (s.n == 4096) m = 4;
  }
  if (r.pair && s.n == 4096) m = 3;
  // A multiprocessor of 8.6 holds 1536 threads; asking for more resident blocks than fit only
  // makes the assembler warn and drop the bound, so the request is lowered to what fits.
  const int block = s.rows * threads;
  // For m = 12 and blocks of 256 threads, 3072 exceeds 1536 and m drops to 6. A block of more than
  // 1536 threads ends at 0, the same as no request.
  if (m > 0 && static_cast<std::int64_t>(m) * block > kResidentThreads)
    m = kResidentThreads / block;
  return m;
}

bool has_prime_factor_from_7(int r) {
  // Dividing out 2, 3 and 5 leaves 1 exactly when there is no other prime: 20 ends at 1, 14 at 7.
  // r must be positive, because 0 would divide forever.
  for (int p : {2, 3, 5}) {
    while (r % p == 0) r /= p;
  }
  return r > 1;
}

// The paired prelude: a `cplx` of two `__half2` lanes (x: both rows' real parts, y: both rows'
// imaginary parts), with scalar broadcasts so that codelet constants and float twiddles enter.
std::string paired_prelude(const Backend& d) {
  const std::string q = d.device_fn_qualifier();
  std::string s = d.precision_include(Precision::kHalf) + codegen_prelude(d);
  s += "struct cplx { __half2 x, y; };\n";
  // Storage and registers pair their halves differently: an iot is the real and imaginary part of
  // one row, while cplx.x holds the real parts of two. Loads and stores therefore have to regroup
  // the lanes.
  s += "typedef __half2 iot;\n";
  // The __half2 overload of cmk comes first because the functions after it call it.
  for (const char* f : {
           "cplx cmk(__half2 r, __half2 i){cplx z;z.x=r;z.y=i;return z;}\n",
           "cplx cmk(__half r, __half i){return cmk(__half2half2(r), __half2half2(i));}\n",
           "cplx cmk(float r, float i){return cmk(__float2half2_rn(r), __float2half2_rn(i));}\n",
           "cplx cadd(cplx a, cplx b){return cmk(__hadd2(a.x,b.x), __hadd2(a.y,b.y));}\n",
           "cplx csub(cplx a, cplx b){return cmk(__hsub2(a.x,b.x), __hsub2(a.y,b.y));}\n",
           "cplx cmul(cplx a, cplx b){return cmk(__hsub2(__hmul2(a.x,b.x), __hmul2(a.y,b.y)), "
           "__hadd2(__hmul2(a.x,b.y), __hmul2(a.y,b.x)));}\n",
       }) {
    s += q + f;
  }
  return s;
}

// The window-exchange output pass: each group's outputs are put into natural order through the
// shared window, then stored coalesced.
void emit_window_output(KernelBody& body, const RegisterFftShape& s, const Resolved& r,
                        const RegisterFftStages& st, const RegisterState& state,
                        const std::string& f) {
  const int T = st.threads;
  const int P = st.last_stride();
  const int S = st.stage_count();
  const int r_last = st.radices.back();
  std::vector<std::string> o(state.groups.size());
  for (std::size_t g = 0; g < state.groups.size(); ++g) {
    o[g] = body.fresh_name("o");
    if (S == 1) {  // one stage: already in natural order (and "rem" would go unused)
      body.line("int $ = 0;", o[g]);
      continue;
    }
    body.line("int $ = 0; { int rem = $;", o[g], state.bases[g]);
    // This undoes the digit reversal of the group's base. For radices 4, 2 before the last stage P
    // is 8 and dv runs 2, 1: base 3 gives digit 1 with weight 1, then digit 1 with weight 4, so o
    // = 5.
    int dv = P;
    for (int i = 0; i + 1 < S; ++i) {
      dv /= st.radices[i];
      body.line("  { int d = rem / $; rem = rem % $; $ += d * $; }", dv, dv, o[g], st.strides[i]);
    }
    body.line("}");
  }
  const int windows = s.n / r.window;
  // Each pass handles the outputs of one window. With n = 1024 and a window of 512, output 700 is
  // skipped in pass 0 and goes to slot 700 - 512 = 188 in pass 1.
  for (int c = 0; c < windows; ++c) {
    const int lo = c * r.window;
    for (std::size_t g = 0; g < state.groups.size(); ++g) {
      for (int l = 0; l < r_last; ++l) {
        const std::string index = format_template("$ + $", o[g], l * P);
        if (windows == 1) {
          body.line("v[SHP($)] = $;", index, state.groups[g][l]);
        } else {
          body.line("{ int d = $; if (d >= $ && d < $) v[SHP(d - $)] = $; }", index, lo,
                    lo + r.window, lo, state.groups[g][l]);
        }
      }
    }
    // The slots read next were mostly filled by other threads, so all writes of this pass must be
    // finished.
    body.barrier();
    // Neighbouring threads store neighbouring elements. The W / T turns cover the window exactly
    // because T divides it.
    for (int j = 0; j < r.window / T; ++j) {
      const std::string dest = format_template("out[batch * $ + $ + tid + $]", s.n, lo, j * T);
      const std::string store = output_kind_store(body.dialect(), OutputKind::kComplex, r.io, f,
                                                  dest, s.inverse ? "t.x * INVSC" : "t.x",
                                                  s.inverse ? "-(t.y * INVSC)" : "t.y");
      body.line("if (batch < nrows) { cplx t = v[SHP(tid + $)]; $ }", j * T, store);
    }
    // Keeps the next window from overwriting slots that are still being read; after the last
    // window nothing follows.
    if (c + 1 < windows) body.barrier();
  }
}

}  // namespace

std::string RegisterFftShape::key() const {
  // Built from the resolved flags, so requests that lead to the same kernel share a key: window 0
  // and window n give the same one.
  const Resolved r = resolve_flags(*this);
  return shape_key(r.pair ? "cpair16_" : "cregfft_",
                   {n, static_cast<int>(precision), inverse ? 1 : 0, rows, r.window,
                    static_cast<int>(r.io), ept, r.split ? 1 : 0, r.half_area ? 1 : 0},
                   radices);
}

GeneratedKernel gen_fft_register_kernel(const RegisterFftShape& s, const Backend& d) {
  const RegisterFftStages st = RegisterFftStages::make(s.n, s.radices, s.ept, kOp);
  check_arg<std::logic_error>(s.rows >= 1, "gen_fft_register_kernel: rows must be at least 1");
  const Resolved r = resolve(s, d);
  const int T = st.threads;
  // The first condition lets whole windows cover the row, the second gives each thread the same
  // number of slots in a window.
  check_arg<std::logic_error>(s.n % r.window == 0 && r.window % T == 0,
                              "gen_fft_register_kernel: the window must divide n and T divide "
                              "the window");
  if (r.pair) {
    for (const int radix : s.radices) {
      check_arg<std::logic_error>(!has_prime_factor_from_7(radix),
                                  "gen_fft_register_kernel: the paired-half kernel takes radices "
                                  "of 2, 3 and 5 only");
    }
  }
  const std::string f = d.scalar_type(s.precision);
  const std::string ti = d.thread_index();

  std::string src;
  if (r.pair) {
    src = paired_prelude(d);
  } else {
    src = precision_include(d, r.io, s.precision) + complex_prelude(d, s.precision);
    src +=
        "typedef " + (r.io == s.precision ? std::string("cplx") : d.vector2_type(r.io)) + " iot;\n";
  }
  if (s.inverse) src += format_template("#define INVSC (($)(1.0 / $))\n", f, s.n);
  src += shp_macro(false);

  KernelDef def("wispen_fft", d);
  def.max_threads = static_cast<unsigned>(s.rows * T);
  def.min_blocks = min_blocks(s, r, T);
  def.add_input("iot", "x");
  def.add_output("iot", "out");
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared(r.exch, "shbuf");

  KernelBody body(s.precision, d);
  register_fft_twiddle_tables(body, s.precision, s.n, "tw", {});
  body.line("int tid = $ % $;", ti, T);
  body.line(tmpl::kBatchIndex, d.block_index_x(), s.rows, ti, T);
  if (r.pair) {
    emit_two_row_indices(body);
    body.line("const DEV iot* xa = x + r0c * $;", s.n);
    body.line("const DEV iot* xc = x + r1c * $;", s.n);
  } else {
    // The last block can hold more transforms than rows remain. With 5 rows and 4 per block,
    // batches 5 to 7 read row 4 again, so their threads still run the same barriers; the guard at
    // the store drops their results.
    body.line("I64 brow = batch < nrows - 1 ? batch : nrows - 1;");
    body.line("const DEV iot* xb = x + brow * $;", s.n);
  }
  if (r.split) {
    // A single stage exchanges nothing: its kernel declares no area, which would go unused.
    if (st.stage_count() > 1) {
      body.line(tmpl::kSharedRowView, r.exch, ti, T, r.stride);
      // The pitch of ept + 1 must equal the one in the exchange's read index.
      body.line("int wb = tid * $;", s.ept + 1);
    }
  } else {
    body.line(tmpl::kSharedCplxRowView, ti, T, r.stride);
  }

  // Points of one first-stage sub-DFT lie n / r_0 apart: for n = 1024 and radix 8, point 3 is at j
  // + 384.
  const int step = s.n / s.radices[0];
  RegisterState state = emit_first_register_stage(body, st, [&](const std::string& j, int p) {
    const CplxValue u{body.fresh_name("u")};
    if (r.pair) {
      body.line(tmpl::kHalfPairLoad, u, j, p * step, u, j, p * step, u, u, u, u, u);
    } else if (s.inverse) {
      // The inverse reuses the forward stages through conj(FFT(conj(x))) / n: the input is
      // conjugated here, and the store negates the imaginary part again and applies INVSC.
      body.line("iot t$ = xb[$ + $]; cplx $ = cmk(($)t$.x, -($)t$.y);", u, j, p * step, u, f, u, f,
                u);
    } else {
      body.line("iot t$ = xb[$ + $]; cplx $ = cmk(($)t$.x, ($)t$.y);", u, j, p * step, u, f, u, f,
                u);
    }
    return u;
  });
  emit_register_stages(body, st, r.split, s.precision == Precision::kHalf, r.window, state);

  const int P = st.last_stride();
  if (!r.split) {
    emit_window_output(body, s, r, st, state, f);
  } else {
    for (std::size_t g = 0; g < state.groups.size(); ++g) {
      for (std::size_t l = 0; l < state.groups[g].size(); ++l) {
        // Output l of group g is frequency tid + g * T + l * P, which is already natural order
        // after a split exchange. With T = P = 128, thread 5 stores output 3 of group 0 at 5 + 384
        // = 389.
        const int k = static_cast<int>(g) * T + static_cast<int>(l) * P;
        const CplxValue& y = state.groups[g][l];
        if (r.pair) {
          // The low lanes belong to row0 and the high lanes to row1. Both guards test the
          // unclamped rows, so with an odd nrows the duplicate of the last row is not written.
          body.line(
              "if (row0 < nrows) out[row0 * $ + tid + $] = "
              "__halves2half2(__low2half($.x), __low2half($.y));",
              s.n, k, y, y);
          body.line(
              "if (row1 < nrows) out[row1 * $ + tid + $] = "
              "__halves2half2(__high2half($.x), __high2half($.y));",
              s.n, k, y, y);
        } else {
          const std::string dest = format_template("out[batch * $ + tid + $]", s.n, k);
          const std::string re = s.inverse ? y.name + ".x * INVSC" : y.name + ".x";
          const std::string im = s.inverse ? "-(" + y.name + ".y * INVSC)" : y.name + ".y";
          body.line("if (batch < nrows) { $ }",
                    output_kind_store(d, OutputKind::kComplex, r.io, f, dest, re, im));
        }
      }
    }
  }

  GeneratedKernel out;
  out.source = src + def.head() + body.str() + "}\n";
  out.key = s.key();
  out.launch.entry = def.name();
  out.launch.block = static_cast<unsigned>(s.rows * T);
  out.launch.rows_per_block = static_cast<unsigned>(r.pair ? 2 * s.rows : s.rows);
  // The product is taken in 64 bits and narrowed only at the end.
  out.launch.shared_bytes =
      static_cast<std::uint32_t>(std::int64_t{s.rows} * r.stride * r.elem_bytes);
  // The names and their order repeat the parameters added to the kernel definition above, so both
  // must change together.
  out.launch.params = {"x", "out", "tw", "nrows"};
  return out;
}

}  // namespace wispen::codegen
