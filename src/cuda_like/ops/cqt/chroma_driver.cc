/*
 * Computes a CQT into a temporary magnitude block and folds that block into chroma classes with a
 * second kernel. The f64 and f32 entry points share one template, which checks the arguments,
 * clears the block, runs the CQT core into it and launches the fold on the same stream. That order
 * matters: the fold reads what the clear and the CQT wrote.
 */
#include "cuda_like/ops/cqt/chroma_driver.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "codegen/kernels/cqt/cqt_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// `full` selects the storage of x and out: the precision of Real when true, half when false. The
// magnitudes in between are held as Real either way, so only the two ends of the chain change
// format.
template <typename Real>
void chroma_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                 std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                 devptr_t cls, std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                 std::int32_t device, stream_t stream, bool full) {
  check_arg<std::invalid_argument>(n_chroma >= 1, "chroma: n_chroma must be at least 1");
  cqt_checked_levels(batch, length, n_levels, plan, n_bins, frames);
  const Precision P = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;
  const Precision oc = full ? P : Precision::kHalf;
  const device_handle_t dev = ensure_device(device);
  if (batch == 0 || frames == 0) return;
  const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(n_bins) *
                            static_cast<std::size_t>(batch) * sizeof(Real);
  // One Real per batch row, bin and frame. With n_bins = 0 the size is zero, and one byte is
  // requested so the block still has an address.
  DeviceBuffer mag(device_acquire(bytes > 0 ? bytes : 1, stream), stream);
  // Rows no octave fills would otherwise fold whatever the pool block held before.
  check_gpu_result(
      memsetD8Async(mag.p, 0, (size_t)frames * n_bins * batch * sizeof(Real), (stream_t)stream),
      kCqtSource, 742,
      "memsetD8Async(mag.p, 0, (size_t)nf * n_bins * B * sizeof(T), (stream_t)stream)", nullptr);
  // Passed as the CQT's in_prec, where nonzero means x is stored as Real. The literal 1 after it
  // is out_prec and keeps the magnitudes in Real, which the size of mag relies on.
  const int flag = sizeof(Real) == 8 || full ? 1 : 0;
  if constexpr (sizeof(Real) == 8) {
    cqt_core_f64(x, mag.p, batch, length, n_levels, plan, taps, n_bins, frames, "magnitude", 0.0,
                 device, stream, flag, 1, nullptr);
  } else {
    cqt_core_f32(x, mag.p, batch, length, n_levels, plan, taps, n_bins, frames, "magnitude", 0.0,
                 device, stream, flag, 1, nullptr);
  }
  // The class count and both precisions shape the generated source, so all three belong in the
  // key; bins and frames are launch arguments and share one kernel.
  const std::string key = codegen::shape_key("chroma_", {mode_code(P), n_chroma, mode_code(oc)});
  const kernel_function_t fn = get_function(
      key, dev,
      [&] { return codegen::gen_chroma_kernel(P, n_chroma, oc, kernel_dialect()).source; },
      "wispen_chroma");
  devptr_t m = mag.p, o = out, c = cls;
  std::int32_t nb = n_bins;
  std::int64_t nf = frames;
  void* args[] = {&m, &o, &c, &nb, &nf};
  // One block covers 256 frames and grid.y runs over the batch: 257 frames take 2 blocks per row.
  WISPEN_CHECK_GPU_NAMED(
      kCqtSource, 760, "wispen_chroma",
      launch_kernel(fn, static_cast<std::uint32_t>((frames + 255) / 256),
                    static_cast<std::uint32_t>(batch), 256, 0, args, "wispen_chroma", stream));
}

}  // namespace

void chroma_core_f64(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                     devptr_t cls, std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                     std::int32_t device, stream_t stream) {
  chroma_core<double>(x, out, batch, length, n_levels, plan, taps, cls, n_bins, n_chroma, frames,
                      device, stream, true);
}

// A nonzero half_flag becomes full = true, and zero selects half storage.
void chroma_core_f32(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                     std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                     devptr_t cls, std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                     std::int32_t device, stream_t stream, int half_flag) {
  chroma_core<float>(x, out, batch, length, n_levels, plan, taps, cls, n_bins, n_chroma, frames,
                     device, stream, half_flag != 0);
}

}  // namespace wispen
