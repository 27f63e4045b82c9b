/*
 * Turns a real-FFT shape into the kernel text and launch data that both directions share. A shape
 * is checked and normalised once. The assembler then registers the twiddle tables, writes the
 * prologue, lets the caller's callback write the rows, and only afterwards joins front, body and
 * closing brace. Front, prologue and contract each derive their thread and row counts from that
 * one shape, so a change to the layout in one must be matched in the others.
 */
#include "codegen/kernels/real_smem_common.h"

#include "codegen/kernel_def.h"
#include "codegen/kernels/rader_tables.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

int RealSmemShape::stride() const {
  // With L = 256, padding on and no Rader scratch this is 256 + 0 + 17 = 273 elements.
  return L() + rader_scratch_elems(L()) + (shp ? L() / 16 + 1 : 0);
}

RealSmemShape real_smem_shape(int n, const RadixList& radices, Precision prec, int tpf, int rpb,
                              Precision io_prec, bool two_row, bool shp) {
  check_invariant(n >= 1 && tpf >= 1 && rpb >= 1, "real FFT kernel: empty shape");
  check_invariant(prec != Precision::kHalf, "real FFT kernel: half has no arithmetic here");
  check_invariant(two_row || n % 2 == 0, "real FFT kernel: single-row mode needs an even length");
  RealSmemShape s;
  s.n = n;
  s.radices = radices;
  s.prec = prec;
  s.tpf = tpf;
  s.rpb = rpb;
  // Any storage request but half collapses to the arithmetic precision, so the two differ only
  // when storage is half.
  s.io = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  s.two_row = two_row;
  s.shp = shp;
  // An empty radix list leaves the product at 1, which passes only for L = 1.
  long long product = 1;
  for (const int r : radices) product *= r;
  check_invariant(product == s.L(), "real FFT kernel: the radices must multiply to L");
  // The Rader scratch follows the row's L elements, so a padded row would run into it.
  check_invariant(!shp || rader_scratch_elems(s.L()) == 0,
                  "real FFT kernel: padding with a Rader stage would overlap its scratch");
  return s;
}

std::string real_smem_front(const RealSmemShape& s, const Backend& d, bool inverse,
                            const std::string& entry) {
  const std::string T = d.scalar_type(s.prec);
  const std::string Tio = d.scalar_type(s.io);
  const std::string iot = s.io == s.prec ? std::string("cplx") : d.vector2_type(s.io);
  std::string src = precision_include(d, s.io, s.prec) + complex_prelude(d, s.prec);
  src += "typedef " + iot + " iot;\n";
  src += format_template("#define TPF $\n", s.tpf);
  if (inverse) src += format_template("#define INVSC (($)(1.0 / $))\n", T, s.L());
  src += shp_macro(s.shp);
  KernelDef def(entry, d);
  def.max_threads = static_cast<unsigned>(s.rpb * s.tpf);
  if (inverse) {
    def.add_input("iot", "X");
    def.add_output(Tio, "out");
  } else {
    def.add_input(Tio, "x");
    def.add_output("iot", "out");
  }
  def.add_input("cplx", "tw");
  def.add_scalar("int", "nrows");
  def.set_shared("cplx", "shbuf");
  // The head leaves the kernel's brace open; the assembler closes it after the body.
  return src + def.head();
}

void emit_real_smem_prologue(KernelBody& b, const RealSmemShape& s) {
  const Backend& d = b.dialect();
  b.line("int tid = $ % TPF;", d.thread_index());
  // With tpf 64 and rpb 4, thread 130 of block 3 gets tid 2 and batch 3 * 4 + 130 / 64 = 14. The
  // cast precedes the product, which is therefore taken in 64 bits.
  b.line("I64 batch = (I64)$ * $ + $ / TPF;", d.block_index_x(), s.rpb, d.thread_index());
}

void emit_two_row_indices(KernelBody& body) {
  // row0 and row1 stay unclamped, so a store can still test them against nrows. With nrows 5,
  // batch 2 gets rows 4 and 5, and r1c falls back to 4. The clamp needs nrows of at least 1.
  body.emit("I64 row0 = 2 * batch; I64 row1 = row0 + 1;");
  body.emit("I64 r0c = row0 < nrows - 1 ? row0 : nrows - 1;");
  body.emit("I64 r1c = row1 < nrows - 1 ? row1 : nrows - 1;");
}

LaunchContract real_smem_contract(const RealSmemShape& s, bool inverse, const std::string& entry) {
  LaunchContract c;
  c.entry = entry;
  c.block = static_cast<unsigned>(s.rpb * s.tpf);
  c.rows_per_block = static_cast<unsigned>(s.two_row ? 2 * s.rpb : s.rpb);
  c.shared_bytes = static_cast<std::uint32_t>(s.rpb) * static_cast<std::uint32_t>(s.stride()) *
                   static_cast<std::uint32_t>(complex_elem_bytes(s.prec));
  c.params = inverse ? std::vector<std::string>{"X", "out", "tw", "nrows"}
                     : std::vector<std::string>{"x", "out", "tw", "nrows"};
  const bool vector_load = !inverse && !s.two_row && s.prec == Precision::kFloat &&
                           s.io == Precision::kFloat && s.L() % 2 == 0 && !s.shp;
  c.row_alignment = vector_load ? 16u : 0u;
  return c;
}

GeneratedKernel assemble_real_smem_kernel(
    const RealSmemShape& s, const Backend& d, bool inverse,
    const std::function<void(KernelBody&, const std::string&, const std::string&)>& emit_rows) {
  const std::string entry = inverse ? "wispen_irfft" : "wispen_rfft";
  KernelBody b(s.prec, d);
  register_fft_twiddle_tables(b, s.prec, s.n, "tw", s.radices);
  emit_real_smem_prologue(b, s);
  emit_rows(b, d.scalar_type(s.prec), d.scalar_type(s.io));
  GeneratedKernel k;
  k.source = real_smem_front(s, d, inverse, entry) + b.str() + "}\n";
  k.key = shape_key(
      inverse ? "cirfft_" : "crfft_",
      {s.n, mode_code(s.prec), s.tpf, s.rpb, mode_code(s.io), s.two_row ? 1 : 0, s.shp ? 1 : 0},
      s.radices);
  k.launch = real_smem_contract(s, inverse, entry);
  return k;
}

}  // namespace wispen::codegen
