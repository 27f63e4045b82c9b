#include "cuda_like/ops/fft/half_length_fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "codegen/kernels/framed/rfft2_kernel.h"
#include "codegen/kernels/framed/rpack_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "common/checks.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

constexpr const char* kFile = "src/cuda_like/ops/fft";
constexpr std::int64_t kChunkRows = 65535;

template <typename Real>
constexpr bool kDouble = sizeof(Real) == 8;

template <typename Real>
constexpr int kElem = kDouble<Real> ? 16 : 8;

template <typename Real>
constexpr Precision kPrec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;

// Shared bytes of a group of d complex values stored with one spare slot after every 16.
template <typename Real>
std::int64_t need(std::int64_t d) {
  return kElem<Real> * (d + (d - 1) / 16 + 1);
}

template <typename Real>
devptr_t twiddles(int n) {
  if constexpr (kDouble<Real>) {
    return fft_twiddle_table_f64(n, 0);
  } else {
    return fft_twiddle_table_f32(n, 0);
  }
}

// The first of 16, 8, 4, 2 whose group of batch * per values fits the budget, does not exceed
// limit and divides it; else 1.
template <typename Real>
int batch_of(int per, int limit, std::int64_t budget) {
  for (const int b : {16, 8, 4, 2}) {
    if (need<Real>(static_cast<std::int64_t>(b) * per) <= budget && b <= limit && limit % b == 0) {
      return b;
    }
  }
  return 1;
}

// Threads of a block holding `values` complex values: 8 per thread in double, 16 in float,
// between 128 and 1024.
template <typename Real>
int threads_of(int values) {
  return std::clamp(values / (kDouble<Real> ? 8 : 16), 128, 1024);
}

// The most balanced split m = a * (m / a), a from the square root down to 2, whose two factors
// both fit max_shared; 0 when none does.
template <typename Real>
int balanced_split(int m, int max_shared) {
  for (int a = static_cast<int>(std::sqrt(static_cast<double>(m))); a >= 2; --a) {
    if (m % a == 0 && need<Real>(a) <= max_shared && need<Real>(m / a) <= max_shared) return a;
  }
  return 0;
}

template <typename Real>
std::int64_t batch_budget(int max_shared) {
  return kDouble<Real> ? max_shared / 2 : max_shared;
}

kernel_function_t fetch(const codegen::GeneratedKernel& k, const std::string& key,
                        device_handle_t dev) {
  return get_function(
      key, dev, [&] { return k.source; }, k.launch.entry.c_str());
}

void launch(kernel_function_t fn, std::uint32_t gx, std::int64_t cnt, unsigned block,
            std::uint32_t shared, devptr_t a, devptr_t b, devptr_t tw, const char* name,
            stream_t stream) {
  int nrows = static_cast<int>(cnt);
  void* args[] = {&a, &b, &tw, &nrows};
  WISPEN_CHECK_GPU_NAMED(
      kFile, __LINE__, name,
      launch_kernel(fn, gx, static_cast<std::uint32_t>(cnt), block, shared, args, name, stream));
}

// A row pointer as a kernel with vector accesses may use it: p itself when aligned to
// `alignment` (0: no demand), else an aligned pool block held by `copy`, which takes the bytes
// at p first when `load` is set. Resident callers may pass any element-aligned address, and a
// 16-byte access at an 8-byte-aligned one faults.
devptr_t aligned_rows(devptr_t p, std::size_t bytes, unsigned alignment, bool load,
                      DeviceBuffer& copy, stream_t stream) {
  if (alignment == 0 || p % alignment == 0) return p;
  copy = DeviceBuffer(device_acquire(bytes, stream), stream);
  if (load) WISPEN_CHECK_GPU(kFile, __LINE__, memcpyDtoDAsync(copy.p, p, bytes, stream));
  return copy.p;
}

// The two passes of an m-point complex FFT over rows rows of x into out (in_io and out_io
// their storage, the intermediate in Real on a scratch block of its own); inverse scaled by 1/m.
template <typename Real>
void four_step(devptr_t x, devptr_t out, std::int64_t rows, int m, bool inverse,
               device_handle_t dev, stream_t stream, Precision in_io, Precision out_io) {
  const int S = max_shared_per_block(dev);
  const int n1 = balanced_split<Real>(m, S);
  if (n1 == 0) throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  const int n2 = m / n1;
  const std::int64_t budget = batch_budget<Real>(S);
  const int f = batch_of<Real>(n2, n1, budget);
  const int e = batch_of<Real>(n1, n2, budget);
  const codegen::Backend& d = kernel_dialect();
  const codegen::GeneratedKernel p0 = codegen::gen_fft_rsp_pass_kernel(
      m, n1, n2, 0, f, threads_of<Real>(f * n2), kPrec<Real>, d, inverse, in_io);
  const codegen::GeneratedKernel p1 = codegen::gen_fft_rsp_pass_kernel(
      m, n1, n2, 1, e, threads_of<Real>(e * n1), kPrec<Real>, d, inverse, out_io);
  const kernel_function_t f0 = fetch(p0, p0.key, dev);
  const kernel_function_t f1 = fetch(p1, p1.key, dev);
  const devptr_t tw = twiddles<Real>(m);
  const std::size_t elem = kElem<Real>;
  const DeviceBuffer scratch(device_acquire(static_cast<std::size_t>(m) * rows * elem, stream),
                             stream);
  const std::size_t in_row = static_cast<std::size_t>(m) * (in_io == Precision::kHalf ? 4 : elem);
  const std::size_t out_row = static_cast<std::size_t>(m) * (out_io == Precision::kHalf ? 4 : elem);
  const std::size_t z_row = static_cast<std::size_t>(m) * elem;
  const std::size_t urows = static_cast<std::size_t>(rows);
  DeviceBuffer in_copy, out_copy;
  const devptr_t src =
      aligned_rows(x, urows * in_row, p0.launch.row_alignment, true, in_copy, stream);
  const devptr_t dst =
      aligned_rows(out, urows * out_row, p1.launch.row_alignment, false, out_copy, stream);
  for (std::int64_t c = 0; c < rows; c += kChunkRows) {
    const std::int64_t cnt = std::min(rows - c, kChunkRows);
    const std::size_t uc = static_cast<std::size_t>(c);
    launch(f0, p0.launch.blocks_per_row, cnt, p0.launch.block, p0.launch.shared_bytes,
           src + uc * in_row, scratch.p + uc * z_row, tw, "wispen_fft", stream);
    launch(f1, p1.launch.blocks_per_row, cnt, p1.launch.block, p1.launch.shared_bytes,
           scratch.p + uc * z_row, dst + uc * out_row, tw, "wispen_fft", stream);
  }
  if (dst != out) {
    WISPEN_CHECK_GPU(kFile, __LINE__, memcpyDtoDAsync(out, dst, urows * out_row, stream));
  }
}

}  // namespace

template <typename Real>
HalfLengthForwardPlan plan_half_length_forward(int n, int max_shared) {
  HalfLengthForwardPlan p;
  const int h = n / 2;
  p.T = balanced_split<Real>(h, max_shared);
  if (p.T == 0) return p;
  p.V = h / p.T;
  if (p.V % 2 != 0) return p;
  p.two_kernel = true;
  const std::int64_t budget = batch_budget<Real>(max_shared);
  p.f = batch_of<Real>(p.V, p.T, budget);
  p.g = batch_of<Real>(2 * p.T, p.V / 2, budget);
  p.threads_a = threads_of<Real>(p.f * p.V);
  p.threads_b = threads_of<Real>(2 * p.g * p.T);
  p.shared_a = static_cast<std::uint32_t>(need<Real>(static_cast<std::int64_t>(p.f) * p.V));
  p.shared_b = static_cast<std::uint32_t>(need<Real>(2LL * p.g * p.T));
  return p;
}

template <typename Real>
void rfft_half_complex(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse, int device,
                       stream_t stream, int storage) {
  const Precision prec = kPrec<Real>;
  const Precision io = storage != 0 ? prec : Precision::kHalf;
  const int storage_code = storage != 0 ? mode_code(prec) : 0;
  const device_handle_t dev = ensure_device(device);
  const int h = n / 2;
  check_arg<std::invalid_argument>(rows >= 0, "rfft: B must be non-negative");
  check_arg<std::overflow_error>(h >= 1 && static_cast<std::uint64_t>(rows) <=
                                               SIZE_MAX / kElem<Real> / static_cast<unsigned>(h),
                                 "array size overflows");
  const devptr_t tw_n = twiddles<Real>(n);
  const std::size_t elem = kElem<Real>;
  const std::size_t io_elem = io == Precision::kHalf ? 4 : elem;
  const std::size_t real_row = static_cast<std::size_t>(h) * io_elem;
  const std::size_t bin_row = static_cast<std::size_t>(h + 1) * io_elem;
  const std::size_t z_row = static_cast<std::size_t>(h) * elem;
  const DeviceBuffer scratch(device_acquire(static_cast<std::size_t>(h) * rows * elem, stream),
                             stream);
  const std::string base = std::to_string(n) + "_" + std::to_string(mode_code(prec)) + "_" +
                           std::to_string(storage_code);
  const codegen::Backend& d = kernel_dialect();

  if (inverse) {
    const codegen::GeneratedKernel pack =
        codegen::gen_rpack_kernel(n, 256, prec, d, storage != 0 ? 1 : 0);
    const kernel_function_t fn = fetch(pack, "crpack_" + base, dev);
    const auto gx = static_cast<std::uint32_t>((h + 255) / 256);
    for (std::int64_t c = 0; c < rows; c += kChunkRows) {
      const std::size_t uc = static_cast<std::size_t>(c);
      launch(fn, gx, std::min(rows - c, kChunkRows), 256, 0, x + uc * bin_row,
             scratch.p + uc * z_row, tw_n, "wispen_rpack", stream);
    }
    // The pack's factors 1/2 and the passes' 1/h scale the inverse by 1/n.
    four_step<Real>(scratch.p, out, rows, h, true, dev, stream, prec, io);
    return;
  }

  const HalfLengthForwardPlan plan = plan_half_length_forward<Real>(n, max_shared_per_block(dev));
  if (plan.two_kernel) {
    const codegen::GeneratedKernel first = codegen::gen_fft_rsp_pass_kernel(
        h, plan.T, plan.V, 0, plan.f, plan.threads_a, prec, d, false, io);
    const codegen::GeneratedKernel second =
        codegen::gen_rfft2_kernel(h, plan.T, plan.V, plan.g, plan.threads_b, prec, d, io);
    const kernel_function_t fa = fetch(first, first.key, dev);
    const kernel_function_t fb = fetch(second, second.key, dev);
    const devptr_t tw_h = twiddles<Real>(h);
    DeviceBuffer in_copy;
    const devptr_t src = aligned_rows(x, static_cast<std::size_t>(rows) * real_row,
                                      first.launch.row_alignment, true, in_copy, stream);
    for (std::int64_t c = 0; c < rows; c += kChunkRows) {
      const std::int64_t cnt = std::min(rows - c, kChunkRows);
      const std::size_t uc = static_cast<std::size_t>(c);
      launch(fa, first.launch.blocks_per_row, cnt, first.launch.block, plan.shared_a,
             src + uc * real_row, scratch.p + uc * z_row, tw_h, "wispen_fft", stream);
      launch(fb, second.launch.blocks_per_row, cnt, second.launch.block, plan.shared_b,
             scratch.p + uc * z_row, out + uc * bin_row, tw_n, "wispen_rfft2", stream);
    }
    return;
  }
  // No split with an even second factor: the half-length spectrum in full precision, then the
  // split kernel.
  four_step<Real>(x, scratch.p, rows, h, false, dev, stream, io, prec);
  const codegen::GeneratedKernel split =
      codegen::gen_rsplit_kernel(n, 256, prec, d, OutputKind::kComplex, io, 1e-10);
  const kernel_function_t fn = fetch(split, "crsplit_" + base, dev);
  const auto gx = static_cast<std::uint32_t>(h / 256 + 1);
  for (std::int64_t c = 0; c < rows; c += kChunkRows) {
    const std::size_t uc = static_cast<std::size_t>(c);
    launch(fn, gx, std::min(rows - c, kChunkRows), 256, 0, scratch.p + uc * z_row,
           out + uc * bin_row, tw_n, "wispen_rsplit", stream);
  }
}

template HalfLengthForwardPlan plan_half_length_forward<double>(int, int);
template HalfLengthForwardPlan plan_half_length_forward<float>(int, int);
template void rfft_half_complex<double>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t,
                                        int);
template void rfft_half_complex<float>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t,
                                       int);

}  // namespace wispen
