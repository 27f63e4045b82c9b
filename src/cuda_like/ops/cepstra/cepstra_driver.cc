/*
 * Computes cepstra by first offering the call to the fused kernel and, if that declines or a clamp
 * is wanted, by running the mel driver into a pooled block and a DCT kernel over it. Arguments are
 * checked first, so a refused call leaves nothing enqueued. The two stages share the caller's
 * stream, and the block between them is held until both are enqueued. The DCT matrix is computed
 * on the host and reaches both routes as a device table.
 */
#include "cuda_like/ops/cepstra/cepstra_driver.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/cepstra_adjoint_driver.h"
#include "cuda_like/ops/cepstra/cepstra_mel_stage.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/mel/mel_driver.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {

// Row i holds the weights of coefficient i over the bands, scaling and lifter included, so a
// kernel needs one plain matrix product and no further factors.
std::vector<double> dct_matrix(std::int32_t n_out, std::int32_t n_mels, double lifter) {
  std::vector<double> d(static_cast<std::size_t>(n_out) * static_cast<std::size_t>(n_mels));
  const double pi = std::numbers::pi;
  for (std::int32_t i = 0; i < n_out; ++i) {
    // Scale that makes the rows orthonormal before liftering: with 80 bands, row 0 gets sqrt(1/80)
    // ≈ 0.112 and the others sqrt(2/80) ≈ 0.158.
    const double s = std::sqrt((i == 0 ? 1.0 : 2.0) / n_mels);
    // With a lifter of 22, row 10 gets 1 + 11 · sin(π · 11 / 22) = 12. Zero, negative and NaN
    // lifters fail the comparison and leave the row unweighted, which also avoids dividing by
    // zero.
    const double l = lifter > 0 ? 1.0 + (lifter / 2) * std::sin(pi * (i + 1) / lifter) : 1.0;
    for (std::int32_t j = 0; j < n_mels; ++j) {
      d[static_cast<std::size_t>(i) * n_mels + j] =
          s * l * std::cos((2.0 * j + 1.0) * i * pi / (2.0 * n_mels));
    }
  }
  return d;
}

template <typename Real>
devptr_t dct_table(std::int32_t n_out, std::int32_t n_mels, double lifter) {
  // The lifter enters by its bits, not as rounded decimal text, so two nearly equal lifters cannot
  // be given each other's table.
  const std::string name = "dct_" + std::to_string(n_out) + "_" + std::to_string(n_mels) + "_" +
                           double_bits_hex(lifter) + "_" + std::to_string(sizeof(Real));
  // The matrix is built only when the table is not yet on the device.
  if constexpr (sizeof(Real) == 8) {
    return upload_dct_table_f64(name, n_out, n_mels, lifter);
  } else {
    return upload_dct_table_f32(name, n_out, n_mels, lifter);
  }
}

// Expects n_out of at least 1, since the grid check divides by it; cepstra_core has checked that
// before it calls.
template <typename Real>
void cepstra_dct_stage(devptr_t mel, devptr_t out, std::int64_t batch, std::int32_t frames,
                       std::int32_t n_mels, std::int32_t n_out, double lifter, double top_db,
                       std::int32_t device, stream_t stream) {
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const bool clamp = top_db >= 0;  // false for NaN
  // The check that follows divides the limit by n_out instead of multiplying rows by it, so it
  // cannot overflow itself: with 13 coefficients up to 42288908740 rows pass.
  const std::int64_t rows = batch * frames;
  // One thread per coefficient, 256 to a block, at most 2^31 - 1 blocks.
  check_arg<std::invalid_argument>(
      rows <= std::int64_t{2147483647} * 256 / n_out,
      "wispen_cepstra: batch * frames * n_out exceeds the grid.x limit");
  // The clamp is part of the key because it changes the generated source, not just an argument.
  const std::string key =
      codegen::shape_key("cepstra_", {n_mels, n_out, mode_code(prec), mode_code(prec), clamp});
  const kernel_function_t fn = get_function(
      key, dev,
      [&] {
        return codegen::gen_cepstra_kernel(n_mels, n_out, prec, prec, clamp, kernel_dialect())
            .source;
      },
      "wispen_cepstra");
  devptr_t table = dct_table<Real>(n_out, n_mels, lifter);
  // The kernel and the table are fetched before this exit, so even an empty call prepares them; a
  // launch with an empty grid is avoided.
  if (rows == 0) return;
  // One peak per signal with a clamp. Without one, a single element still gives the kernel's peak
  // argument a valid address.
  DeviceBuffer peak(
      device_acquire((clamp ? static_cast<std::size_t>(batch) : 1) * sizeof(Real), stream), stream);
  if (clamp) {
    const std::string max_key = codegen::shape_key("cepmax_", {mode_code(prec), mode_code(prec)});
    const kernel_function_t max_fn = get_function(
        max_key, dev,
        [&] { return codegen::gen_cepmax_kernel(prec, prec, kernel_dialect()).source; },
        "wispen_cepmax");
    devptr_t m = mel, p = peak.p;
    // The peak is taken over all frames and bands of a signal, not per frame: 80 bands and 100
    // frames make 8000 values.
    std::int64_t n = static_cast<std::int64_t>(n_mels) * frames;
    // This launch must come before the DCT launch on the same stream, because that kernel reads
    // the peaks written here.
    void* args[] = {&m, &p, &n};
    WISPEN_CHECK_GPU_NAMED(kCepstraSource, __LINE__, "wispen_cepmax",
                           launch_kernel(max_fn, static_cast<std::uint32_t>(batch), 1, 256,
                                         256 * sizeof(Real), args, "wispen_cepmax", stream));
  }
  devptr_t m = mel, o = out, pk = peak.p;
  std::int64_t nt = rows;
  int nf = frames;
  // A negative or NaN top_db is replaced by zero here and never reaches the kernel, whose source
  // was generated without the clamp.
  Real tdb = clamp ? static_cast<Real>(top_db) : Real(0);
  void* args[] = {&m, &o, &table, &pk, &nt, &nf, &tdb};
  // Rounded up: 3 signals of 100 frames with 13 coefficients are 3900 values, so 4155 / 256 = 16
  // blocks. The check at the top keeps the result within 31 bits, which makes the narrowing exact.
  const auto blocks = static_cast<std::uint32_t>((rows * n_out + 255) / 256);
  WISPEN_CHECK_GPU_NAMED(kCepstraSource, __LINE__, "wispen_cepstra",
                         launch_kernel(fn, blocks, 1, 256, 0, args, "wispen_cepstra", stream));
}

std::int32_t cepstra_checked_frames(std::int64_t length, const FilterBankView& fb,
                                    std::int32_t n_fft, std::int32_t hop, bool center,
                                    std::int32_t n_out, double eps) {
  // Comes first so that a bad length, n_fft or hop is reported before the filter bank is compared
  // with n_fft. Centering pads by half a frame, 256 samples for n_fft 512.
  const std::int32_t frames = padded_frame_count(length, n_fft, hop, center ? n_fft / 2 : 0, "mel");
  check_arg<std::invalid_argument>(fb.cols == n_fft / 2 + 1, "mel: filterbank bins != n_fft/2+1");
  // The upper bound lets callers narrow the row count to 32 bits without loss.
  check_arg<std::invalid_argument>(fb.rows >= 1 && fb.rows <= 2147483647,
                                   "cepstra: the filter bank needs 1 to 2147483647 bands");
  check_arg<std::invalid_argument>(n_out >= 1, "cepstra: n_out must be at least 1");
  check_arg<std::invalid_argument>(std::isfinite(eps), "cepstra: eps must be finite");
  return frames;
}

template <typename Real>
void cepstra_core(devptr_t x, devptr_t out, std::int64_t batch, std::int64_t length,
                  const FilterBankView& fb, std::int32_t n_fft, std::int32_t hop, bool center,
                  std::int32_t n_out, double lifter, double top_db, double eps,
                  const WindowArg& window, std::int32_t device, stream_t stream) {
  const std::int32_t frames = cepstra_checked_frames(length, fb, n_fft, hop, center, n_out, eps);
  check_arg<std::invalid_argument>(batch >= 0, "cepstra: batch must be non-negative");
  const auto n_mels = static_cast<std::int32_t>(fb.rows);
  ensure_device(device);
  if (batch <= 0) return;
  // Written as a negation so that NaN counts as no clamp, in agreement with the DCT stage. The
  // fused stage takes no top_db, hence a clamped call must skip it; when it returns false it has
  // enqueued nothing, and the two-stage route can start afresh.
  if (!(top_db >= 0) && cepstra_mel_stage<Real>(x, out, batch, length, fb, n_fft, hop, center,
                                                n_out, lifter, eps, window, device, stream)) {
    return;
  }
  // The DCT stage's grid and the work block's size, refused before anything is taken or
  // enqueued (a product past 64 bits would otherwise take a wrapped, too small block).
  check_arg<std::invalid_argument>(
      batch <= std::int64_t{2147483647} * 256 / n_out / frames,
      "wispen_cepstra: batch * frames * n_out exceeds the grid.x limit");
  // Size in bytes of the dB mel rows: 2 signals, 100 frames and 80 bands in float are 64000.
  const std::int64_t dims[] = {batch, frames, n_mels, static_cast<std::int64_t>(sizeof(Real))};
  const std::uint64_t bytes = checked_numel(dims);
  // Given back on `stream`: its next user there runs after both stages.
  DeviceBuffer mel(device_acquire(static_cast<std::size_t>(bytes), stream), stream);
  // Asks for power 2 in dB, the same form that the fused plan sets, so both routes feed the DCT
  // the same quantity.
  mel_core<Real>(x, mel.p, batch, length, fb, n_fft, hop, center, 2.0, "db", eps, window, false,
                 device, stream, nullptr, false);
  cepstra_dct_stage<Real>(mel.p, out, batch, frames, n_mels, n_out, lifter, top_db, device, stream);
}

// The template bodies live in this source file, so the two element types that callers may use are
// instantiated here.
template devptr_t dct_table<double>(std::int32_t, std::int32_t, double);
template devptr_t dct_table<float>(std::int32_t, std::int32_t, double);
template void cepstra_dct_stage<double>(devptr_t, devptr_t, std::int64_t, std::int32_t,
                                        std::int32_t, std::int32_t, double, double, std::int32_t,
                                        stream_t);
template void cepstra_dct_stage<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t,
                                       std::int32_t, double, double, std::int32_t, stream_t);
template void cepstra_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                   const FilterBankView&, std::int32_t, std::int32_t, bool,
                                   std::int32_t, double, double, double, const WindowArg&,
                                   std::int32_t, stream_t);
template void cepstra_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                  const FilterBankView&, std::int32_t, std::int32_t, bool,
                                  std::int32_t, double, double, double, const WindowArg&,
                                  std::int32_t, stream_t);

}  // namespace wispen
