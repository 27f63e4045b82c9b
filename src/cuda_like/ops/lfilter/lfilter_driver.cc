/*
 * Launches the two kernels of the IIR filter: one packs the coefficients into the block cf, the
 * other filters the rows with it. The pack has to be enqueued before the filter that reads its cf,
 * with the same p, m1 and precision, because the filter takes the block as given. Both check their
 * shape arguments first and then look up a kernel by a key built from those numbers. The filter
 * splits large row counts into chunks and moves the row addresses forward for each one.
 */
#include "cuda_like/ops/lfilter/lfilter_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/lfilter_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/real_precision.h"
#include "kernel_dialect.h"

namespace wispen {

void check_lfilter_shape(std::int32_t p, std::int32_t m1, std::int32_t threads, std::int32_t seq) {
  check_arg<std::invalid_argument>(p >= 1 && m1 >= 1, "lfilter: p and m1 must be at least 1");
  check_arg<std::invalid_argument>(threads >= 1 && threads <= codegen::kLfilterMaxThreads,
                                   "lfilter: threads must be between 1 and 256");
  check_arg<std::invalid_argument>(seq == codegen::kLfilterSeq, "lfilter: seq must be 16");
}

template <typename Real>
void lfilter_pack_core(devptr_t b, devptr_t a, devptr_t cf, std::int32_t p, std::int32_t m1,
                       std::int32_t device, stream_t stream) {
  // The pack has no thread or seq argument of its own, so the fixed values are passed and only p
  // and m1 can fail here.
  check_lfilter_shape(p, m1, codegen::kLfilterMaxThreads, codegen::kLfilterSeq);
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const std::string key = codegen::lfilter_pack_key(p, m1, prec);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] { return codegen::gen_lfilter_pack_kernel(p, m1, prec, kernel_dialect()).source; },
      "wispen_lfilter_pack");
  // A single block of one thread does the packing, so the launch needs neither a larger grid nor
  // shared memory.
  void* args[] = {&b, &a, &cf};
  WISPEN_CHECK_GPU_NAMED(kLfilterSource, __LINE__, "wispen_lfilter_pack",
                         launch_kernel(fn, 1, 1, 1, 0, args, "wispen_lfilter_pack", stream));
}

template <typename Real>
void lfilter_core(devptr_t x, devptr_t y, devptr_t cf, devptr_t xh, devptr_t zy, bool hzi,
                  std::int64_t rows, std::int64_t n, std::int32_t p, std::int32_t m1,
                  std::int32_t device, stream_t stream, std::int32_t threads, std::int32_t seq) {
  check_lfilter_shape(p, m1, threads, seq);
  check_arg<std::invalid_argument>(rows >= 0 && n >= 0, "lfilter: rows and n must be non-negative");
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const std::string key = codegen::lfilter_key(p, m1, prec, threads, seq);
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_lfilter_kernel(p, m1, prec, kernel_dialect(), threads, seq).source;
      },
      "wispen_lfilter");
  // Comes after the checks and the lookup, so an empty call still reports bad arguments and
  // obtains its kernel, but allocates and launches nothing.
  if (rows < 1 || n < 1) return;
  // A history or state given as address 0 reads as zeros from a zeroed block of its own.
  DeviceBuffer zeros;
  if (hzi && (xh == 0 || zy == 0)) {
    // One block serves as history, state or both, so each row gets the larger of the two widths.
    // As p is at least 1, the size is never zero, even when m1 = 1 leaves no history.
    const std::size_t per_row = static_cast<std::size_t>(std::max(m1 - 1, p)) * sizeof(Real);
    // Sized for one chunk, as every chunk reads it from the start. With m1 = 3, p = 4, doubles and
    // 100000 rows, that is 65535 * 32 = 2097120 bytes.
    const std::size_t bytes =
        static_cast<std::size_t>(std::min<std::int64_t>(rows, 65535)) * per_row;
    zeros = DeviceBuffer(device_acquire(bytes, stream), stream);
    // The clear is queued on the same stream as the launches below, so it finishes before they
    // read the block.
    check_gpu_result(memsetD8Async(zeros.p, 0, bytes, stream), kLfilterSource, __LINE__,
                     "memsetD8Async(zeros.p, 0, bytes, stream)", nullptr);
  }
  constexpr std::int64_t kMaxRows = 65535;
  // Shared memory for one p-value state per thread: p = 2 with 256 threads of doubles takes 4096
  // bytes.
  const auto shared = static_cast<std::uint32_t>(p) * static_cast<std::uint32_t>(threads) *
                      static_cast<std::uint32_t>(sizeof(Real));
  const std::size_t es = sizeof(Real);
  for (std::int64_t o = 0; o < rows; o += kMaxRows) {
    const auto run = static_cast<std::uint32_t>(std::min(rows - o, kMaxRows));
    const auto first = static_cast<std::size_t>(o);
    // Rows lie n values apart without padding. For 100000 rows the second chunk starts at row
    // 65535 and runs 34465 rows.
    devptr_t cx = x + first * static_cast<std::size_t>(n) * es;
    devptr_t cy = y + first * static_cast<std::size_t>(n) * es;
    // Without hzi both pointers hold cf merely as a placeholder address, and flag is passed as 0.
    devptr_t cxh = cf, czy = cf;
    if (hzi) {
      // A caller's history advances by m1 - 1 values per row and its state by p, while the zero
      // block is not advanced because it covers just one chunk.
      cxh = xh != 0 ? xh + first * static_cast<std::size_t>(m1 - 1) * es : zeros.p;
      czy = zy != 0 ? zy + first * static_cast<std::size_t>(p) * es : zeros.p;
    }
    devptr_t ccf = cf;
    std::int64_t T = n;
    int flag = hzi ? 1 : 0;
    void* args[] = {&cx, &cy, &ccf, &cxh, &czy, &T, &flag};
    WISPEN_CHECK_GPU_NAMED(kLfilterSource, __LINE__, "wispen_lfilter",
                           launch_kernel(fn, run, 1, static_cast<std::uint32_t>(threads), shared,
                                         args, "wispen_lfilter", stream));
  }
}

template void lfilter_pack_core<double>(devptr_t, devptr_t, devptr_t, std::int32_t, std::int32_t,
                                        std::int32_t, stream_t);
template void lfilter_pack_core<float>(devptr_t, devptr_t, devptr_t, std::int32_t, std::int32_t,
                                       std::int32_t, stream_t);
template void lfilter_core<double>(devptr_t, devptr_t, devptr_t, devptr_t, devptr_t, bool,
                                   std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                   std::int32_t, stream_t, std::int32_t, std::int32_t);
template void lfilter_core<float>(devptr_t, devptr_t, devptr_t, devptr_t, devptr_t, bool,
                                  std::int64_t, std::int64_t, std::int32_t, std::int32_t,
                                  std::int32_t, stream_t, std::int32_t, std::int32_t);

}  // namespace wispen
