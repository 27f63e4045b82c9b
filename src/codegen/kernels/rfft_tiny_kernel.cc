/*
 * Builds the kernel in three steps: a head whose parameters depend on the direction, a body that
 * drops threads past the last row and then writes one of six closed forms, and the preludes joined
 * in front. Loads convert from the storage type to the arithmetic type and stores convert back.
 * The scale 1/n sits in the inverse alone, so forward followed by inverse returns the samples.
 */
#include "codegen/kernels/rfft_tiny_kernel.h"

#include <cmath>
#include <string>

#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "common/checks.h"

namespace wispen::codegen {

GeneratedKernel gen_rfft_tiny_kernel(int n, bool inverse, Precision prec, Precision io_prec,
                                     const Backend& backend) {
  check_invariant(prec != Precision::kHalf, "tiny real FFT kernel: half has no arithmetic here");
  const Backend& d = backend;
  // Anything but half collapses to prec here, so the types, the include and the cache key below
  // all see the same normalised value.
  const Precision io = io_prec == Precision::kHalf ? Precision::kHalf : prec;
  const std::string T = d.scalar_type(prec);
  const std::string Tio = d.scalar_type(io);
  const std::string iot = io == prec ? std::string("cplx") : d.vector2_type(io);
  const int nb = n / 2 + 1;

  KernelDef def("wispen_rfft_tiny", d);
  def.max_threads = 256;
  if (inverse) {
    def.add_input("iot", "X");
    def.add_output(Tio, "out");
  } else {
    def.add_input(Tio, "x");
    def.add_output("iot", "out");
  }
  def.add_scalar("int", "nrows");

  KernelBody b(prec, d);
  b.line("int r = $ * 256 + $;", d.block_index_x(), d.thread_index());
  b.emit("if (r >= nrows) return;");
  // The cast comes before the product, so the offset is formed in 64 bits: 800 million rows of 3
  // samples would already overflow an int.
  const std::string so = format_template("(I64)r * $", n);
  const std::string bo = format_template("(I64)r * $", nb);
  const std::string zero = "(" + T + ")0";
  const auto store_bin = [&](int bin, const std::string& re, const std::string& im) {
    b.emit(output_kind_store(d, OutputKind::kComplex, io, T, format_template("out[$ + $]", bo, bin),
                             re, im));
  };
  if (!inverse) {
    if (n == 1) {
      b.line("$ a = ($)x[$];", T, T, so);
      store_bin(0, "a", zero);
    } else if (n == 2) {
      b.line("$ a = ($)x[$], c = ($)x[$ + 1];", T, T, so, T, so);
      store_bin(0, "a + c", zero);
      store_bin(1, "a - c", zero);
    } else {
      // For the row 1, 2, 4 bin 0 is 7 and bin 1 is 1 - 0.5 * 6 = -2 with imaginary part -0.866 *
      // (2 - 4) = 1.732.
      b.line("$ a = ($)x[$], c = ($)x[$ + 1], d = ($)x[$ + 2];", T, T, so, T, so, T, so);
      store_bin(0, "a + c + d", zero);
      store_bin(1, format_template("a - ($)0.5 * (c + d)", T),
                format_template("-($)$ * (c - d)", T, format_double(std::sqrt(3.0) / 2)));
    }
  } else if (n == 1) {
    b.line("iot t0 = X[$];", bo);
    b.line("out[$] = ($)(($)t0.x);", so, Tio, T);
  } else if (n == 2) {
    b.line("iot t0 = X[$]; iot t1 = X[$ + 1];", bo, bo);
    b.line("$ a = ($)t0.x, c = ($)t1.x;", T, T, T);
    b.line("out[$] = ($)(($)0.5 * (a + c));", so, Tio, T);
    b.line("out[$ + 1] = ($)(($)0.5 * (a - c));", so, Tio, T);
  } else {
    // Bin 2 is not stored; as the conjugate of bin 1 it doubles the real terms, giving the factors
    // 2 and sqrt(3). Bins 7 and -2 + 1.732i give (7 - 4)/3 = 1, (9 - 3)/3 = 2 and (9 + 3)/3 = 4.
    b.line("iot t0 = X[$]; iot t1 = X[$ + 1];", bo, bo);
    b.line("$ a = ($)t0.x, br = ($)t1.x, bi = ($)t1.y;", T, T, T, T);
    b.line("$ third = ($)1 / ($)3, s3 = ($)$;", T, T, T, T, format_double(std::sqrt(3.0)));
    b.line("out[$] = ($)(third * (a + ($)2 * br));", so, Tio, T);
    b.line("out[$ + 1] = ($)(third * (a - br - s3 * bi));", so, Tio);
    b.line("out[$ + 2] = ($)(third * (a - br + s3 * bi));", so, Tio);
  }

  GeneratedKernel k;
  // The typedef of iot has to precede the head, whose complex parameter is declared with that
  // name, and follow the complex prelude, since iot may be an alias of cplx.
  k.source = precision_include(d, io, prec) + complex_prelude(d, prec) + "typedef " + iot +
             " iot;\n" + def.head() + b.str() + "}\n";
  k.key = shape_key(inverse ? "cirffttiny_" : "crffttiny_", {n, mode_code(prec), mode_code(io)});
  k.launch.entry = def.name();
  k.launch.block = 256;
  k.launch.rows_per_block = 256;
  k.launch.shared_bytes = 0;
  // Same names and order as the inputs, output and scalar added to the head above.
  k.launch.params = inverse ? std::vector<std::string>{"X", "out", "nrows"}
                            : std::vector<std::string>{"x", "out", "nrows"};
  return k;
}

}  // namespace wispen::codegen
