/*
 * Splits a batch of row convolutions into kernel launches that each fit the grid's row limit.
 * conv_direct_core checks the arguments, picks the compute and storage precisions, fetches the
 * matching kernel and fills a ConvDirectLaunch. conv_direct_launch then walks the rows with that
 * record, moving the addresses forward from run to run. The checks come before the device is
 * touched, so a refused call enqueues nothing.
 */
#include "cuda_like/ops/conv_direct/conv_direct_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/conv_kernels.h"
#include "common/checks.h"
#include "kernel_dialect.h"

namespace wispen {

// Expects checked input: a negative or mismatched row count is caught in conv_direct_core, not
// here. With rows = 70000 the loop launches 65535 rows from row 0, then 4465 rows from row 65535;
// with rows = 0 it launches nothing.
void conv_direct_launch(std::int64_t rows, const ConvDirectLaunch& launch) {
  constexpr std::int64_t kMaxRows = 65535;
  if (launch.outlen == 0) return;
  const std::uint32_t gx = codegen::conv_blocks(launch.outlen);
  for (std::int64_t o = 0; o < rows; o += kMaxRows) {
    const auto run = static_cast<std::uint32_t>(std::min(rows - o, kMaxRows));
    const auto first = static_cast<std::size_t>(o);
    // Offsets count stored values times es, so half storage advances by 2 bytes per value. A
    // shared kernel row keeps its base address in every run.
    devptr_t a = launch.a + first * static_cast<std::size_t>(launch.n) * launch.es;
    devptr_t b = launch.shared_b
                     ? launch.b
                     : launch.b + first * static_cast<std::size_t>(launch.m) * launch.es;
    devptr_t y = launch.y + first * static_cast<std::size_t>(launch.outlen) * launch.es;
    std::int64_t n = launch.n, m = launch.m, L = launch.outlen, start = launch.start;
    int bshare = launch.shared_b ? 1 : 0;
    void* args[] = {&a, &b, &y, &n, &m, &L, &start, &bshare};
    WISPEN_CHECK_GPU_NAMED(
        "src/cuda_like/ops/conv_direct", __LINE__, "wispen_convdir",
        launch_kernel(launch.function, gx, run, 256, 0, args, "wispen_convdir", launch.stream));
  }
}

template <typename Real>
void conv_direct_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                      std::int64_t n, std::int64_t m, std::int64_t start, std::int64_t outlen,
                      bool half, std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(rows >= 0 && n >= 0 && m >= 0 && outlen >= 0,
                                   "conv_direct: counts and lengths must be non-negative");
  check_arg<std::invalid_argument>(rows_b == 1 || rows_b == rows,
                                   "conv_direct: kernel rows must be 1 or match the signal rows");
  const Precision p = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;
  // Half storage applies to float computation only; the double instance ignores `half`.
  const Precision s = (p == Precision::kFloat && half) ? Precision::kHalf : p;
  const device_handle_t dev = ensure_device(device);
  ConvDirectLaunch launch;
  launch.function = get_function(
      codegen::convdir_key(p, s), dev,
      [&] { return codegen::gen_convdir_kernel(p, s, kernel_dialect()).source; }, "wispen_convdir");
  launch.a = a;
  launch.b = b;
  launch.y = y;
  launch.n = n;
  launch.m = m;
  launch.outlen = outlen;
  launch.start = start;
  launch.shared_b = rows_b == 1;
  // Must agree with the storage precision s given to the kernel, since the run offsets are
  // computed from it.
  launch.es = s == Precision::kHalf ? 2 : sizeof(Real);
  launch.stream = stream;
  conv_direct_launch(rows, launch);
}

template void conv_direct_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool,
                                       std::int32_t, stream_t);
template void conv_direct_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                      std::int64_t, std::int64_t, std::int64_t, std::int64_t, bool,
                                      std::int32_t, stream_t);

}  // namespace wispen
