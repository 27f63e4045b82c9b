// The cepstra gradient driver. Everything the nested forward mel and mel gradient would refuse
// after device work began (a window of the wrong length, a bank with a bin in three bands, a
// batch past grid.y) is refused here first, so a malformed call enqueues nothing. Blocks: M and gM
// of batch·frames·n_mels values, peak and idx of one value per row when clamping (a single
// placeholder each otherwise, as the kernels take the addresses either way); all go back to the
// pool on the caller's stream.
#include "cuda_like/ops/adjoint/cepstra_adjoint_driver.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/mel_adjoint_driver.h"
#include "cuda_like/ops/cepstra/cepstra_driver.h"
#include "cuda_like/ops/frame_counts.h"
#include "cuda_like/ops/mel/mel_driver.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

constexpr std::int64_t kCepstraAdjointMaxGridY = 65535;
constexpr std::uint32_t kCepstraAdjointBlock = 256;
// The peak search keeps 256 values and 256 positions; the positions start at byte 2048 in both
// precisions.
constexpr std::uint32_t kCepmaxiShared = 4096;

template <typename Real>
constexpr Precision kCepstraAdjointPrec = sizeof(Real) == 8 ? Precision::kDouble
                                                            : Precision::kFloat;

// DCT tables by (device ordinal, key), one map per element type; created on first use and
// never destroyed, like the other table caches.
template <typename Real>
std::map<std::pair<int, std::string>, devptr_t>& dct_tables() {
  static auto* map = new std::map<std::pair<int, std::string>, devptr_t>();
  return *map;
}

template <typename Real>
devptr_t upload_dct_table(const std::string& key, std::int32_t n_out, std::int32_t n_mels,
                          double lifter) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  auto& map = dct_tables<Real>();
  const std::pair<int, std::string> at{current_device_ordinal(), key};
  if (auto it = map.find(at); it != map.end()) return it->second;
  std::vector<Real> vec;
  if constexpr (sizeof(Real) == 8) {
    vec = dct_matrix_host(n_out, n_mels, lifter);
  } else {
    vec = dct_matrix_host_f32(n_out, n_mels, lifter);
  }
  DeviceBuffer b{device_acquire(vec.size() * sizeof(Real), nullptr), nullptr};
  const devptr_t p = b.p;
  WISPEN_CHECK_GPU("src/cuda_like/tables", 300,
                   memcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0])));
  map.emplace(at, p);
  return b.release();
}

}  // namespace

std::vector<double> dct_matrix_host(std::int32_t n_out, std::int32_t n_mels, double lifter) {
  return dct_matrix(n_out, n_mels, lifter);
}

std::vector<float> dct_matrix_host_f32(std::int32_t n_out, std::int32_t n_mels, double lifter) {
  const std::vector<double> d = dct_matrix(n_out, n_mels, lifter);
  return std::vector<float>(d.begin(), d.end());
}

devptr_t upload_dct_table_f64(const std::string& key, std::int32_t n_out, std::int32_t n_mels,
                              double lifter) {
  return upload_dct_table<double>(key, n_out, n_mels, lifter);
}

devptr_t upload_dct_table_f32(const std::string& key, std::int32_t n_out, std::int32_t n_mels,
                              double lifter) {
  return upload_dct_table<float>(key, n_out, n_mels, lifter);
}

template <typename Real>
void cepstra_adjoint_core(devptr_t gc, devptr_t x, devptr_t gx, std::int64_t batch,
                          std::int64_t length, const FilterBankView& fb, std::int32_t n_fft,
                          std::int32_t hop, bool center, std::int32_t n_out, double lifter,
                          double top_db, double eps, const WindowArg& window, std::int32_t device,
                          stream_t stream) {
  constexpr Precision prec = kCepstraAdjointPrec<Real>;
  const std::int32_t frames = cepstra_checked_frames(length, fb, n_fft, hop, center, n_out, eps);
  check_arg(batch >= 0, "cepstra_adjoint: batch must be non-negative");
  check_arg<std::runtime_error>(batch <= kCepstraAdjointMaxGridY,
                                "wispen_cepadj: batch exceeds grid.y limit");
  const auto n_mels = static_cast<std::int32_t>(fb.rows);
  const std::int64_t row = static_cast<std::int64_t>(n_mels) * frames;
  check_arg(row <= std::int64_t{2147483647} * kCepstraAdjointBlock,
            "wispen_cepadj: frames * n_mels exceeds the grid.x limit");
  const std::int64_t dims[] = {batch, frames, n_mels, static_cast<std::int64_t>(sizeof(Real))};
  const auto bytes = static_cast<std::size_t>(checked_numel(dims));
  const device_handle_t dev = ensure_device(device);
  if (batch == 0) return;
  // The tables first (cached for the process): a window of the wrong length or a bank the mel
  // gradient cannot serve is refused before any block is taken or anything enqueued.
  if constexpr (sizeof(Real) == 8) {
    window_table_f64(window, n_fft);
  } else {
    window_table_f32(window, n_fft);
  }
  check_arg(!filterbank_tables<Real>(fb, n_fft, false, device).three_band_bins,
            "mel_adjoint: filterbank has a bin in three or more bands; at most two are supported");

  const bool clamp = top_db >= 0;  // false for NaN
  DeviceBuffer mel(device_acquire(bytes, stream), stream);
  mel_core<Real>(x, mel.p, batch, length, fb, n_fft, hop, center, 2.0, "db", eps, window, false,
                 device, stream, nullptr, false);
  devptr_t table = dct_table<Real>(n_out, n_mels, lifter);

  const std::size_t per_row = clamp ? static_cast<std::size_t>(batch) : 1;
  DeviceBuffer peak(device_acquire(per_row * 8, stream), stream);
  DeviceBuffer idx(device_acquire(per_row * 8, stream), stream);
  const int code = static_cast<int>(prec);
  const std::string pieces =
      std::to_string(n_mels) + "_" + std::to_string(n_out) + "_" + std::to_string(code);
  if (clamp) {
    const kernel_function_t max_fn = get_function(
        "cepmaxi_" + std::to_string(code), dev,
        [] { return codegen::gen_cepmaxi_kernel(prec, kernel_dialect()).source; },
        "wispen_cepmaxi");
    devptr_t m = mel.p, p = peak.p, i = idx.p;
    std::int64_t n = row;
    void* args[] = {&m, &p, &i, &n};
    WISPEN_CHECK_GPU_NAMED(
        kAdjointSource, __LINE__, "wispen_cepmaxi",
        launch_kernel(max_fn, static_cast<std::uint32_t>(batch), 1, kCepstraAdjointBlock,
                      kCepmaxiShared, args, "wispen_cepmaxi", stream));
  }

  DeviceBuffer gm(device_acquire(bytes, stream), stream);
  const Real tdb = clamp ? static_cast<Real>(top_db) : Real(0);
  {
    const kernel_function_t adj_fn = get_function(
        "cepadj_" + pieces + (clamp ? "_c" : ""), dev,
        [&] {
          return codegen::gen_cepadj_kernel(n_mels, n_out, prec, clamp, kernel_dialect()).source;
        },
        "wispen_cepadj");
    devptr_t m = mel.p, g = gm.p, c = gc, d = table, p = peak.p;
    std::int64_t nf = frames;
    Real t = tdb;
    void* args[] = {&m, &g, &c, &d, &p, &nf, &t};
    const auto blocks =
        static_cast<std::uint32_t>((row + kCepstraAdjointBlock - 1) / kCepstraAdjointBlock);
    WISPEN_CHECK_GPU_NAMED(kAdjointSource, __LINE__, "wispen_cepadj",
                           launch_kernel(adj_fn, blocks, static_cast<std::uint32_t>(batch),
                                         kCepstraAdjointBlock, 0, args, "wispen_cepadj", stream));
  }
  if (clamp) {
    // After wispen_cepadj on the same stream: the sum lands on the final gM.
    const kernel_function_t sum_fn = get_function(
        "cepcsum_" + pieces, dev,
        [&] { return codegen::gen_cepcsum_kernel(n_mels, n_out, prec, kernel_dialect()).source; },
        "wispen_cepcsum");
    devptr_t m = mel.p, g = gm.p, c = gc, d = table, p = peak.p, i = idx.p;
    std::int64_t nf = frames;
    Real t = tdb;
    void* args[] = {&m, &g, &c, &d, &p, &i, &nf, &t};
    WISPEN_CHECK_GPU_NAMED(
        kAdjointSource, __LINE__, "wispen_cepcsum",
        launch_kernel(sum_fn, static_cast<std::uint32_t>(batch), 1, kCepstraAdjointBlock,
                      kCepstraAdjointBlock * static_cast<std::uint32_t>(sizeof(Real)), args,
                      "wispen_cepcsum", stream));
  }
  // gM is frame-major: band m of frame t of row b at (b·frames + t)·n_mels + m.
  mel_adjoint_core<Real>(gm.p, x, gx, batch, n_mels, frames, row, 1, n_mels, fb, n_fft, hop, center,
                         length, 2.0, "db", eps, window, false, device, stream);
}

#define WISPEN_CEPSTRA_ADJOINT_INSTANCES(Real)                                                \
  template void cepstra_adjoint_core<Real>(devptr_t, devptr_t, devptr_t, std::int64_t,        \
                                           std::int64_t, const FilterBankView&, std::int32_t, \
                                           std::int32_t, bool, std::int32_t, double, double,  \
                                           double, const WindowArg&, std::int32_t, stream_t);
WISPEN_CEPSTRA_ADJOINT_INSTANCES(double)
WISPEN_CEPSTRA_ADJOINT_INSTANCES(float)
#undef WISPEN_CEPSTRA_ADJOINT_INSTANCES

}  // namespace wispen
