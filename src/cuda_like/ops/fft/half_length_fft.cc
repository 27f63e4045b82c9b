#include "cuda_like/ops/fft/half_length_fft.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "codegen/kernels/framed/rfft2_kernel.h"
#include "codegen/kernels/framed/rpack_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

template <typename Real>
constexpr Precision kPrec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;

// Shared bytes of a group of d complex values stored with one spare slot after every 16.
template <typename Real>
std::int64_t need(std::int64_t d) {
  return kComplexBytes<Real> * (d + (d - 1) / 16 + 1);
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

// A row pointer as a kernel with vector accesses may use it: p itself when aligned to
// `alignment` (0: no demand), else an aligned pool block held by `copy`, which takes the bytes
// at p first when `load` is set. Resident callers may pass any element-aligned address, and a
// 16-byte access at an 8-byte-aligned one faults.
devptr_t aligned_rows(devptr_t p, std::size_t bytes, unsigned alignment, bool load,
                      DeviceBuffer& copy, stream_t stream) {
  if (alignment == 0 || p % alignment == 0) return p;
  copy = DeviceBuffer(device_acquire(bytes, stream), stream);
  if (load) WISPEN_CHECK_GPU(kFftSource, __LINE__, memcpyDtoDAsync(copy.p, p, bytes, stream));
  return copy.p;
}

// A four-step pass of m = n1 * n2 points as a step; the key is the generator's.
template <typename Real>
HalfLengthStep pass_step(int m, int n1, int n2, int pass, int T, bool inverse, Precision io,
                         int group) {
  const Precision prec = kPrec<Real>;
  const int L = pass == 0 ? n2 : n1;
  const int threads = threads_of<Real>(T * L);
  const Precision sp = io == Precision::kHalf ? Precision::kHalf : prec;
  HalfLengthStep s;
  s.entry = "wispen_fft";
  s.key =
      codegen::shape_key(pass == 0 ? "cfs1v2_" : "cfs2v2_",
                         {m, n1, n2, T, threads, mode_code(prec), inverse ? 1 : 0, mode_code(sp)});
  s.block = static_cast<unsigned>(threads);
  s.grid_x = static_cast<std::uint32_t>((pass == 0 ? n1 : n2) / T);
  s.shared = static_cast<std::uint32_t>(need<Real>(static_cast<std::int64_t>(T) * L));
  s.row_alignment =
      codegen::rsp_pass_vector_path(m, n1, n2, pass, T, prec, kernel_dialect(), io) ? 16u : 0u;
  s.table_n = m;
  s.group = group;
  s.generate = [=] {
    return codegen::gen_fft_rsp_pass_kernel(m, n1, n2, pass, T, threads, prec, kernel_dialect(),
                                            inverse, io);
  };
  return s;
}

// The two passes of an m-point complex FFT (in_io and out_io their storage, the intermediate in
// Real), with the split, batches and threads of the four-step route.
template <typename Real>
void four_step_steps(std::vector<HalfLengthStep>& steps, int m, bool inverse, Precision in_io,
                     Precision out_io, int max_shared, int group) {
  const int n1 = balanced_split<Real>(m, max_shared);
  if (n1 == 0) throw std::invalid_argument("fft: n exceeds the device shared-memory limit");
  const int n2 = m / n1;
  const std::int64_t budget = batch_budget<Real>(max_shared);
  const int f = batch_of<Real>(n2, n1, budget);
  const int e = batch_of<Real>(n1, n2, budget);
  steps.push_back(pass_step<Real>(m, n1, n2, 0, f, inverse, in_io, group));
  steps.push_back(pass_step<Real>(m, n1, n2, 1, e, inverse, out_io, group));
}

}  // namespace

template <typename Real>
std::vector<HalfLengthStep> plan_half_length(int n, bool inverse, int storage, int max_shared) {
  const Precision prec = kPrec<Real>;
  const Precision io = storage != 0 ? prec : Precision::kHalf;
  const int h = n / 2;
  const std::string base = std::to_string(n) + "_" + std::to_string(mode_code(prec)) + "_" +
                           std::to_string(storage != 0 ? mode_code(prec) : 0);
  std::vector<HalfLengthStep> steps;
  if (inverse) {
    HalfLengthStep pack;
    pack.entry = "wispen_rpack";
    pack.key = "crpack_" + base;
    pack.block = 256;
    pack.grid_x = static_cast<std::uint32_t>((h + 255) / 256);
    pack.table_n = n;
    const int io_flag = storage != 0 ? 1 : 0;
    pack.generate = [=] {
      return codegen::gen_rpack_kernel(n, 256, prec, kernel_dialect(), io_flag);
    };
    steps.push_back(std::move(pack));
    // The pack's factors 1/2 and the passes' 1/h scale the inverse by 1/n.
    four_step_steps<Real>(steps, h, true, prec, io, max_shared, 1);
    return steps;
  }
  // Split h = T * V, T from the square root down, both factors fitting; an odd V (or no split)
  // takes the fallback without trying further splits.
  const int T = balanced_split<Real>(h, max_shared);
  const int V = T == 0 ? 0 : h / T;
  if (T != 0 && V % 2 == 0) {
    const std::int64_t budget = batch_budget<Real>(max_shared);
    const int f = batch_of<Real>(V, T, budget);
    const int g = batch_of<Real>(2 * T, V / 2, budget);
    steps.push_back(pass_step<Real>(h, T, V, 0, f, false, io, 0));
    HalfLengthStep second;
    const int threads = threads_of<Real>(2 * g * T);
    second.entry = "wispen_rfft2";
    second.key = codegen::shape_key("cfr2_", {h, T, V, g, threads, mode_code(prec), mode_code(io)});
    second.block = static_cast<unsigned>(threads);
    second.grid_x = static_cast<std::uint32_t>(V / (2 * g) + 1);
    second.shared = codegen::rfft2_shared_bytes(T, g, prec);
    second.table_n = n;
    second.generate = [=] {
      return codegen::gen_rfft2_kernel(h, T, V, g, threads, prec, kernel_dialect(), io);
    };
    steps.push_back(std::move(second));
    return steps;
  }
  // The half-length spectrum in full precision, then the split kernel.
  four_step_steps<Real>(steps, h, false, io, prec, max_shared, 0);
  HalfLengthStep split;
  split.entry = "wispen_rsplit";
  split.key = "crsplit_" + base;
  split.block = 256;
  split.grid_x = static_cast<std::uint32_t>(h / 256 + 1);
  split.table_n = n;
  split.group = 1;
  split.generate = [=] {
    return codegen::gen_rsplit_kernel(n, 256, prec, kernel_dialect(), OutputKind::kComplex, io,
                                      1e-10);
  };
  steps.push_back(std::move(split));
  return steps;
}

template <typename Real>
void rfft_half_complex(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse, int device,
                       stream_t stream, int storage) {
  const int h = n / 2;
  if (rows < 0) {
    check_arg<std::invalid_argument>(
        false, std::string(inverse ? "irfft" : "rfft") + ": B must be non-negative");
  }
  check_arg<std::overflow_error>(
      h >= 1 && static_cast<std::uint64_t>(rows) <=
                    SIZE_MAX / kComplexBytes<Real> / static_cast<unsigned>(h),
      "array size overflows");
  const device_handle_t dev = ensure_device(device);
  const std::vector<HalfLengthStep> steps =
      plan_half_length<Real>(n, inverse, storage, max_shared_per_block(dev));
  std::vector<kernel_function_t> fns;
  std::vector<devptr_t> tables;
  for (const HalfLengthStep& s : steps) {
    fns.push_back(get_function(
        s.key, dev, [&] { return s.generate().source; }, s.entry.c_str()));
    tables.push_back(twiddles<Real>(s.table_n));
  }
  const std::size_t elem = kComplexBytes<Real>;
  const std::size_t io_elem = storage != 0 ? elem : 4;
  const std::size_t real_row = static_cast<std::size_t>(h) * io_elem;
  const std::size_t bin_row = static_cast<std::size_t>(h + 1) * io_elem;
  const std::size_t z_row = static_cast<std::size_t>(h) * elem;
  const std::size_t urows = static_cast<std::size_t>(rows);
  const std::size_t in_row = inverse ? bin_row : real_row;
  const std::size_t out_row = inverse ? real_row : bin_row;
  // Intermediates alternate between two scratch blocks (one when the route has two kernels).
  DeviceBuffer scratch[2];
  for (std::size_t i = 0; i + 1 < steps.size() && i < 2; ++i) {
    scratch[i] = DeviceBuffer(device_acquire(urows * z_row, stream), stream);
  }
  DeviceBuffer in_copy, out_copy;
  const devptr_t src =
      aligned_rows(x, urows * in_row, steps.front().row_alignment, true, in_copy, stream);
  const devptr_t dst =
      aligned_rows(out, urows * out_row, steps.back().row_alignment, false, out_copy, stream);
  const std::size_t last = steps.size() - 1;
  for (std::size_t first = 0; first <= last;) {
    std::size_t end = first;
    while (end + 1 <= last && steps[end + 1].group == steps[first].group) ++end;
    for (std::int64_t c = 0; c < rows; c += kMaxGridY) {
      const std::int64_t cnt = std::min(rows - c, kMaxGridY);
      const std::size_t uc = static_cast<std::size_t>(c);
      for (std::size_t i = first; i <= end; ++i) {
        const devptr_t a = i == 0 ? src + uc * in_row : scratch[(i - 1) % 2].p + uc * z_row;
        const devptr_t b = i == last ? dst + uc * out_row : scratch[i % 2].p + uc * z_row;
        const HalfLengthStep& s = steps[i];
        const char* name = s.entry.c_str();
        int nrows = static_cast<int>(cnt);
        devptr_t pa = a, pb = b, tw = tables[i];
        void* args[] = {&pa, &pb, &tw, &nrows};
        WISPEN_CHECK_GPU_NAMED(kFftSource, __LINE__, name,
                               launch_kernel(fns[i], s.grid_x, static_cast<std::uint32_t>(cnt),
                                             s.block, s.shared, args, name, stream));
      }
    }
    first = end + 1;
  }
  if (dst != out) {
    WISPEN_CHECK_GPU(kFftSource, __LINE__, memcpyDtoDAsync(out, dst, urows * out_row, stream));
  }
}

template std::vector<HalfLengthStep> plan_half_length<double>(int, bool, int, int);
template std::vector<HalfLengthStep> plan_half_length<float>(int, bool, int, int);
template void rfft_half_complex<double>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t,
                                        int);
template void rfft_half_complex<float>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t,
                                       int);

}  // namespace wispen
