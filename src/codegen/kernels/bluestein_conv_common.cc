/*
 * Checks the sizes of a Bluestein transform, then writes the kernel text that convolves its input
 * with a filter. The shape comes first, since the emitters and the launch contract trust its
 * numbers. The prologue must precede the convolution, whose loops start at the tid it declares.
 * Data stays in bufA throughout: zero-padded load, forward stages, product with filt, inverse
 * stages.
 */
#include "codegen/kernels/bluestein_conv_common.h"

#include "codegen/kernels/radix_stages.h"
#include "common/checks.h"

namespace wispen::codegen {

int BluesteinShape::stride() const {
  return M + (M >> shift()) + rader_scratch_elems(M) + 1;
}

BluesteinShape bluestein_shape(int n, int M, const RadixList& radices, Precision prec, int tpf,
                               int R, bool pair) {
  check_invariant(n >= 1 && tpf >= 1 && R >= 1, "bluestein kernel: empty shape");
  // Widened to 64 bits so that 2n cannot overflow; n = 5 needs M of at least 9.
  check_invariant(static_cast<long long>(M) >= 2LL * n - 1,
                  "bluestein kernel: the convolution length must be at least 2n - 1");
  check_invariant(prec != Precision::kHalf, "bluestein kernel: half has no arithmetic here");
  check_invariant(static_cast<long long>(tpf) * R <= 1024,
                  "bluestein kernel: more than 1024 threads per block cannot launch");
  long long product = 1;
  for (const int r : radices) product *= r;
  check_invariant(product == M, "bluestein kernel: the radices must multiply to M");
  BluesteinShape s;
  s.n = n;
  s.M = M;
  s.radices = radices;
  s.prec = prec;
  s.tpf = tpf;
  s.R = R;
  s.pair = pair;
  return s;
}

// Composite radices are left out and repeated primes count each time: {4, 3, 3} gives 9, and a
// list without primes gives 1.
long long bluestein_prime_product(const RadixList& radices) {
  long long p = 1;
  for (const int r : radices) {
    bool prime = r >= 2;
    for (int d = 2; d * d <= r; ++d) {
      if (r % d == 0) prime = false;
    }
    if (prime) p *= r;
  }
  return p;
}

void emit_bluestein_prologue(KernelBody& b, const BluesteinShape& s) {
  const Backend& d = b.dialect();
  b.line("int tid = $ % TPF;", d.thread_index());
  // The cast widens the block index before it is multiplied. With R = 2 and TPF = 4, thread 5 of
  // block 3 gets tid 1 and batch 7.
  b.line("I64 batch = (I64)$ * $ + $ / TPF;", d.block_index_x(), s.R, d.thread_index());
}

void emit_bluestein_convolution(KernelBody& b, const BluesteinShape& s,
                                const std::function<void(const std::string& i)>& load) {
  const std::string T = b.dialect().scalar_type(s.prec);
  b.for_loop("i", "tid", std::to_string(s.M), "TPF", [&](const std::string& i) {
    // Starting from zero pads elements n to M - 1, for which the load callback's code does not
    // run.
    b.line("cplx zz = cmk(($)0, ($)0);", T, T);
    b.raw("  if ($ < $) {\n", i, s.n);
    load(i);
    b.raw("  }\n");
    b.line("bufA[SHP($)] = zz;", i);
  });
  // Each thread has filled only every TPF-th element, so all must finish before the stages read
  // elements written by others.
  b.barrier();
  emit_fft_stages_inplace(b, "bufA", s.M, s.radices, s.tpf, false);
  b.barrier();
  b.for_loop("u", "tid", std::to_string(s.M), "TPF", [&](const std::string& u) {
    b.line("bufA[SHP($)] = cmul(bufA[SHP($)], filt[$]);", u, u, u);
  });
  b.barrier();
  emit_fft_stages_inplace(b, "bufA", s.M, s.radices, s.tpf, true);
}

LaunchContract bluestein_contract(const BluesteinShape& s, const std::string& entry) {
  LaunchContract c;
  c.entry = entry;
  c.block = static_cast<unsigned>(s.tpf * s.R);
  // A paired transform carries two rows, so the block covers 2R rows while its shared memory still
  // holds R buffers.
  c.rows_per_block = static_cast<unsigned>(s.pair ? 2 * s.R : s.R);
  c.shared_bytes = static_cast<std::uint32_t>(complex_elem_bytes(s.prec)) *
                   static_cast<std::uint32_t>(s.stride()) * static_cast<std::uint32_t>(s.R);
  c.params = {"x", "out", "tw", "bch", "filt", "scale", "nrows"};
  return c;
}

}  // namespace wispen::codegen
