#include "cuda_like/ops/fft/four_step_fft.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "codegen/kernels/fft_rsp_pass_kernel.h"
#include "common/checks.h"
#include "common/modes/precision.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/ops/twiddle_tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

template <typename Real>
constexpr int kCode = kDouble<Real> ? 2 : 1;

// The first of 16, 8, 4, 2 that divides `count` with a tile of that many sub-transforms of
// `len` points within `budget`; 1 when none does.
template <typename Real>
int batch_of(int len, int count, std::uint64_t budget) {
  for (const int b : {16, 8, 4, 2}) {
    if (b <= count && count % b == 0 &&
        four_step_need(static_cast<std::uint64_t>(b) * len, kComplexBytes<Real>) <= budget) {
      return b;
    }
  }
  return 1;
}

}  // namespace

std::uint64_t four_step_need(std::uint64_t d, int elem) {
  return static_cast<std::uint64_t>(elem) * (d + (d - 1) / 16 + 1);
}

template <typename Real>
FourStepPlan plan_four_step(int n, bool inverse, int in_storage, int out_storage,
                            int shared_limit) {
  constexpr int E = kComplexBytes<Real>;
  FourStepPlan p;
  p.n = n;
  p.inverse = inverse;
  p.in = in_storage != 0 ? kCode<Real> : 0;
  p.out = out_storage != 0 ? kCode<Real> : 0;
  const std::uint64_t S = static_cast<std::uint64_t>(std::max(shared_limit, 0));
  // The most balanced split whose two sub-transform lengths both fit one block.
  for (int m = n >= 4 ? static_cast<int>(std::sqrt(static_cast<double>(n))) : 0; m >= 2; --m) {
    if (n % m == 0 && four_step_need(static_cast<std::uint64_t>(m), E) <= S &&
        four_step_need(static_cast<std::uint64_t>(n / m), E) <= S) {
      p.n1 = m;
      break;
    }
  }
  check_arg<std::invalid_argument>(p.n1 != 0, "fft: n exceeds the device shared-memory limit");
  p.n2 = n / p.n1;
  // Several sub-transforms a block, within half the shared memory in double and all of it in
  // float, and 128 to 1024 threads holding about q values each.
  const std::uint64_t budget = kDouble<Real> ? S / 2 : S;
  p.f = batch_of<Real>(p.n2, p.n1, budget);
  p.e = batch_of<Real>(p.n1, p.n2, budget);
  constexpr int q = kDouble<Real> ? 8 : 16;
  p.threads_a = std::clamp(p.f * p.n2 / q, 128, 1024);
  p.threads_b = std::clamp(p.e * p.n1 / q, 128, 1024);
  p.shared_a =
      static_cast<std::uint32_t>(four_step_need(static_cast<std::uint64_t>(p.f) * p.n2, E));
  p.shared_b =
      static_cast<std::uint32_t>(four_step_need(static_cast<std::uint64_t>(p.e) * p.n1, E));
  // The split follows the device's limit, so it is part of the keys as well.
  const std::string base = std::to_string(n) + "_" + std::to_string(kCode<Real>) + "_" +
                           std::to_string(p.in) + std::to_string(p.out) + (inverse ? "_i" : "_f");
  p.key_a = "cfs1v2_" + base + "_" + std::to_string(p.f) + "x" + std::to_string(p.threads_a) + "_" +
            std::to_string(p.n1);
  p.key_b = "cfs2v2_" + base + "_" + std::to_string(p.e) + "x" + std::to_string(p.threads_b) + "_" +
            std::to_string(p.n1);
  return p;
}

template <typename Real>
codegen::GeneratedKernel four_step_pass_kernel(const FourStepPlan& p, int pass) {
  const Precision prec = kDouble<Real> ? Precision::kDouble : Precision::kFloat;
  const int storage = pass == 0 ? p.in : p.out;
  return codegen::gen_fft_rsp_pass_kernel(
      p.n, p.n1, p.n2, pass, pass == 0 ? p.f : p.e, pass == 0 ? p.threads_a : p.threads_b, prec,
      kernel_dialect(), p.inverse, storage == 0 ? Precision::kHalf : prec);
}

template <typename Real>
void four_step_fft(devptr_t x, devptr_t out, std::int64_t rows, int n, bool inverse, int device,
                   stream_t stream, int in_storage, int out_storage) {
  constexpr int E = kComplexBytes<Real>;
  check_arg<std::invalid_argument>(rows >= 0, "fft: B must be non-negative");
  const device_handle_t dev = ensure_device(device);
  const FourStepPlan p =
      plan_four_step<Real>(n, inverse, in_storage, out_storage, max_shared_per_block(dev));
  if (rows == 0) return;
  const std::uint64_t scratch_row = static_cast<std::uint64_t>(n) * E;
  check_arg<std::overflow_error>(
      static_cast<std::uint64_t>(rows) <= std::numeric_limits<std::size_t>::max() / scratch_row,
      "array size overflows");
  const kernel_function_t first = get_function(
      p.key_a, dev, [&] { return four_step_pass_kernel<Real>(p, 0).source; }, "wispen_fft");
  const kernel_function_t second = get_function(
      p.key_b, dev, [&] { return four_step_pass_kernel<Real>(p, 1).source; }, "wispen_fft");
  devptr_t tw = kDouble<Real> ? fft_twiddle_table_f64(n, 0) : fft_twiddle_table_f32(n, 0);

  const DeviceBuffer scratch(device_acquire(static_cast<std::size_t>(rows) * scratch_row, stream),
                             stream);
  const std::uint64_t in_row = static_cast<std::uint64_t>(n) * (p.in == 0 ? 4 : E);
  const std::uint64_t out_row = static_cast<std::uint64_t>(n) * (p.out == 0 ? 4 : E);
  // One pass over the rows of chunk c (at most 65535 rows, the grid's y extent).
  const auto launch_pass = [&](int pass, std::int64_t c) {
    int cnt = static_cast<int>(std::min(rows - c, kMaxGridY));
    const std::uint64_t r = static_cast<std::uint64_t>(c);
    devptr_t src = pass == 0 ? x + r * in_row : scratch.p + r * scratch_row;
    devptr_t dst = pass == 0 ? scratch.p + r * scratch_row : out + r * out_row;
    void* args[] = {&src, &dst, &tw, &cnt};
    WISPEN_CHECK_GPU_NAMED(
        "src/cuda_like/ops/fft", __LINE__, "wispen_fft",
        launch_kernel(pass == 0 ? first : second,
                      static_cast<std::uint32_t>(pass == 0 ? p.n1 / p.f : p.n2 / p.e),
                      static_cast<std::uint32_t>(cnt),
                      static_cast<std::uint32_t>(pass == 0 ? p.threads_a : p.threads_b),
                      pass == 0 ? p.shared_a : p.shared_b, args, "wispen_fft", stream));
  };
  // Chunk by chunk, a chunk's output must not land on input rows of later chunks before their
  // first pass reads them: it may when the output overlaps the input other than in place, or
  // in place with output rows wider than input rows (half input, full output). The scratch
  // holds every row, so then all first passes run before the second ones.
  const std::uint64_t in_end = x + static_cast<std::uint64_t>(rows) * in_row;
  const std::uint64_t out_end = out + static_cast<std::uint64_t>(rows) * out_row;
  const bool overlap = x < out_end && out < in_end;
  const bool first_passes_first = overlap && !(out == x && out_row <= in_row);
  for (std::int64_t c = 0; c < rows; c += kMaxGridY) {
    launch_pass(0, c);
    if (!first_passes_first) launch_pass(1, c);
  }
  if (first_passes_first) {
    for (std::int64_t c = 0; c < rows; c += kMaxGridY) launch_pass(1, c);
  }
}

template FourStepPlan plan_four_step<double>(int, bool, int, int, int);
template FourStepPlan plan_four_step<float>(int, bool, int, int, int);
template codegen::GeneratedKernel four_step_pass_kernel<double>(const FourStepPlan&, int);
template codegen::GeneratedKernel four_step_pass_kernel<float>(const FourStepPlan&, int);
template void four_step_fft<double>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t, int,
                                    int);
template void four_step_fft<float>(devptr_t, devptr_t, std::int64_t, int, bool, int, stream_t, int,
                                   int);

}  // namespace wispen
