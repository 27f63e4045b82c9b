// The chroma gradient driver. The magnitude block is cleared before the forward fills it: rows
// no octave covers would otherwise hold whatever the pool block held before, and the gradient
// kernel folds every row into the frame's peak. The forward runs twice per call, once here for
// the magnitudes and once inside the CQT adjoint for the spectra of the magnitude chain rule.
#include "cuda_like/ops/adjoint/chroma_adjoint_driver.h"

#include <string>

#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/cqt_adjoint_driver.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// The line number that the error message gives for a failed clear of the magnitude block; it is
// passed in place of `__LINE__`, so moving code leaves the message unchanged.
constexpr int kChromaAdjointMagFillLine = 712;

template <typename Real>
constexpr Precision kChromaAdjointPrec = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;

// Fills `mag` with batch × n_bins × frames magnitudes. Both precision arguments are P, so the
// values written have the element size the caller used for the block.
template <typename Real>
void chroma_adjoint_forward(devptr_t x, devptr_t mag, std::int64_t batch, std::int64_t length,
                            std::int32_t n_levels, const std::vector<CqtOctave>& plan,
                            devptr_t taps, std::int32_t n_bins, std::int64_t frames,
                            std::int32_t device, stream_t stream) {
  constexpr int P = static_cast<int>(kChromaAdjointPrec<Real>);
  if constexpr (sizeof(Real) == 8) {
    cqt_core_f64(x, mag, batch, length, n_levels, plan, taps, n_bins, frames, "magnitude", 0.0,
                 device, stream, P, P, nullptr);
  } else {
    cqt_core_f32(x, mag, batch, length, n_levels, plan, taps, n_bins, frames, "magnitude", 0.0,
                 device, stream, P, P, nullptr);
  }
}

// `gmag` may be 0 when frames is 0 or the plan is empty: the CQT adjoint then zeroes gx and
// returns before it reads the gradient.
template <typename Real>
void chroma_adjoint_backward(devptr_t x, devptr_t gmag, devptr_t gx, std::int64_t batch,
                             std::int64_t length, std::int32_t n_levels,
                             const std::vector<CqtOctave>& plan, devptr_t taps, std::int32_t n_bins,
                             std::int64_t frames, std::int32_t device, stream_t stream) {
  if constexpr (sizeof(Real) == 8) {
    cqt_adjoint_core_f64(x, gmag, gx, batch, length, n_levels, plan, taps, n_bins, frames,
                         "magnitude", 0.0, device, stream);
  } else {
    cqt_adjoint_core_f32(x, gmag, gx, batch, length, n_levels, plan, taps, n_bins, frames,
                         "magnitude", 0.0, device, stream);
  }
}

}  // namespace

// Order matters: clear, forward, class-table kernel, CQT adjoint. Each step reads what the one
// before wrote, and sharing one stream is what keeps them in sequence without a wait.
template <typename Real>
void chroma_adjoint_core(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch,
                         std::int64_t length, std::int32_t n_levels,
                         const std::vector<CqtOctave>& plan, devptr_t taps, devptr_t cls,
                         std::int32_t n_bins, std::int32_t n_chroma, std::int64_t frames,
                         std::int32_t device, stream_t stream) {
  constexpr std::size_t es = sizeof(Real);
  constexpr int P = static_cast<int>(kChromaAdjointPrec<Real>);
  check_arg(n_chroma >= 1, "chroma: n_chroma must be at least 1");
  // The CQT adjoint repeats this check, but only after the forward has been enqueued; running it
  // here refuses a bad plan before any block is taken. It also caps batch at 65535, which the
  // launch below needs for its grid.y.
  cqt_adjoint_check(batch, length, n_levels, plan, n_bins, frames,
                    static_cast<int>(OutputKind::kMagnitude));
  if (batch == 0 || length == 0) return;
  if (frames == 0 || plan.empty()) {
    // No class sum depends on the signal: the CQT adjoint only clears gx.
    chroma_adjoint_backward<Real>(x, 0, gx, batch, length, n_levels, plan, taps, n_bins, frames,
                                  device, stream);
    return;
  }
  const device_handle_t dev = ensure_device(device);
  // The cast comes first so the whole product is computed in size_t. For float, batch 2, n_bins 84
  // and frames 100 give 2·84·100·4 = 67200 bytes.
  const std::size_t bytes = static_cast<std::size_t>(batch) * n_bins * frames * es;

  DeviceBuffer mag(device_acquire(bytes, stream), stream);
  // Zero bytes read as 0.0, which cannot raise a peak of non-negative magnitudes. The clear must
  // precede the forward on this stream, or it could wipe computed values.
  check_gpu_result(
      memsetD8Async(mag.p, 0, bytes, stream), kAdjointSource, kChromaAdjointMagFillLine,
      "memsetD8Async(mag.p, 0, (size_t)B * n_bins * nf * sizeof(T), (stream_t)stream)", nullptr);
  chroma_adjoint_forward<Real>(x, mag.p, batch, length, n_levels, plan, taps, n_bins, frames,
                               device, stream);

  DeviceBuffer gmag(device_acquire(bytes, stream), stream);
  // The key holds what the generated source depends on, precision and n_chroma; n_bins and frames
  // are launch arguments, so one kernel serves every signal length.
  const kernel_function_t fn = get_function(
      "chradj_" + std::to_string(P) + "_" + std::to_string(n_chroma), dev,
      [n_chroma] {
        return codegen::gen_chradj_kernel(kChromaAdjointPrec<Real>, n_chroma, kernel_dialect())
            .source;
      },
      "wispen_chradj");
  {
    // The launch takes addresses, so each argument needs a local of the kernel's parameter width:
    // 32 bits for n_bins, 64 for frames.
    devptr_t mp = mag.p, gmp = gmag.p, gp = g, cp = cls;
    std::int32_t nb = n_bins;
    std::int64_t nf = frames;
    void* args[] = {&mp, &gmp, &gp, &cp, &nb, &nf};
    // Rounds up so a partial last block is still launched: kCqtBlock + 1 frames take two blocks in
    // x. Each signal of the batch is one step in y.
    launch_kernel(
        fn, static_cast<std::uint32_t>((frames + codegen::kCqtBlock - 1) / codegen::kCqtBlock),
        static_cast<std::uint32_t>(batch), codegen::kCqtBlock, 0, args, "wispen_chradj", stream);
  }
  chroma_adjoint_backward<Real>(x, gmag.p, gx, batch, length, n_levels, plan, taps, n_bins, frames,
                                device, stream);
}

// The template's body is in this source file, so the header's f64 and f32 wrappers link only
// against the instances made here.
#define WISPEN_CHROMA_ADJOINT_INSTANCES(Real)                                                      \
  template void chroma_adjoint_core<Real>(                                                         \
      devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,                      \
      const std::vector<CqtOctave>&, devptr_t, devptr_t, std::int32_t, std::int32_t, std::int64_t, \
      std::int32_t, stream_t);
WISPEN_CHROMA_ADJOINT_INSTANCES(double)
WISPEN_CHROMA_ADJOINT_INSTANCES(float)
#undef WISPEN_CHROMA_ADJOINT_INSTANCES

}  // namespace wispen
