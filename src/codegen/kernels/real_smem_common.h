// What the shared-memory real and inverse real FFT kernels share: their shape, the text in
// front of the body (precision include, prelude, `iot`, TPF, INVSC, SHP, the head), the
// prologue, the two-row indices and the launch contract. Both reduce the real transform to one
// complex FFT of length L in shared memory: two-row mode (L = n) carries two real rows as the
// real and imaginary parts of one complex row; single-row mode (L = n/2, n even) views one real
// row as n/2 complex points and splits the half-length FFT with twiddles.
#pragma once

#include <functional>
#include <string>

#include "codegen/backend.h"
#include "codegen/kernel_body.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

struct RealSmemShape {
  int n = 0;          // real transform length
  RadixList radices;  // stage radices of L
  Precision prec = Precision::kFloat;
  int tpf = 1;                       // threads per complex FFT
  int rpb = 1;                       // complex FFTs per block
  Precision io = Precision::kFloat;  // storage: kHalf or prec
  bool two_row = false;              // L = n, two real rows per complex FFT; else L = n/2
  bool shp = false;                  // one spare shared slot per 16 elements

  int L() const { return two_row ? n : n / 2; }
  int bins() const { return n / 2 + 1; }
  // Shared complex elements of one complex FFT.
  int stride() const;
};

// The shape from the generators' arguments; throws std::logic_error on one no kernel can serve
// (n < 1, no threads or rows, half arithmetic, an odd n in single-row mode, radices that miss L).
RealSmemShape real_smem_shape(int n, const RadixList& radices, Precision prec, int tpf, int rpb,
                              Precision io_prec, bool two_row, bool shp);

// Everything in front of the body: includes and prelude, `iot`, TPF, INVSC (inverse only, 1/L),
// SHP and the kernel head `entry` with parameters (in, out, tw, nrows).
std::string real_smem_front(const RealSmemShape& s, const Backend& d, bool inverse,
                            const std::string& entry);

// The prologue lines: the thread's index `tid` and the FFT index `batch`.
void emit_real_smem_prologue(KernelBody& b, const RealSmemShape& s);

// "I64 row0 = 2 * batch; I64 row1 = row0 + 1;" and the two rows clamped to nrows - 1.
void emit_two_row_indices(KernelBody& body);

// The launch contract: blocks of rpb*tpf threads, rpb (two-row: 2*rpb) rows per block,
// rpb * stride complex elements of shared memory.
LaunchContract real_smem_contract(const RealSmemShape& s, bool inverse, const std::string& entry);

// The whole kernel of one direction ("wispen_rfft" / "wispen_irfft"): twiddle tables, prologue,
// the rows that `emit_rows(body, T, Tio)` writes with the compute and storage scalar types,
// the front, the shape key and the launch contract.
GeneratedKernel assemble_real_smem_kernel(
    const RealSmemShape& s, const Backend& d, bool inverse,
    const std::function<void(KernelBody&, const std::string&, const std::string&)>& emit_rows);

}  // namespace wispen::codegen
