/*
 * Reduces rows of a magnitude plane to one statistic per row, or sends a per-row gradient back to
 * the plane, with a kernel generated for the chosen statistic and precision. Both entry points
 * validate, fetch the kernel, return when there are no rows and then share launch_rows. That
 * helper separates pointers that move by a whole row from pointers that move by one element, since
 * the plane and the per-row values advance at different rates. Arguments are checked before the
 * device is touched, while the kernel is fetched even for zero rows.
 */
#include "cuda_like/ops/spectral/spectral_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/features/spectral_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/real_precision.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Each name goes both to get_function and to the launch, so it has to equal the entry name in the
// generated source.
constexpr const char* kSpectralEntry = "wispen_spectral";
constexpr const char* kSpectralAdjEntry = "wispen_spectral_adj";

// The second check bites when there are rows but n is 0. A plane with rows = 0 and n = 0 passes
// and later launches nothing.
void check_plane(std::int64_t rows, std::int64_t n) {
  check_arg<std::invalid_argument>(rows >= 0 && n >= 0,
                                   "spectral: rows and n must be non-negative");
  check_arg<std::invalid_argument>(rows == 0 || n >= 1,
                                   "spectral: rows must hold at least one bin");
}

// Launches `fn` over the rows in groups of at most 65535 blocks. `plane` are the pointers that
// advance by n elements per row, `per_row` the ones that advance by one element per row;
// args[] holds their addresses among the kernel's arguments.
template <std::size_t P, std::size_t R>
void launch_rows(kernel_function_t fn, const char* name, std::uint32_t shared,
                 devptr_t* const (&plane)[P], std::size_t plane_es, devptr_t* const (&per_row)[R],
                 std::size_t row_es, void** args, std::int64_t rows, std::int64_t n,
                 stream_t stream) {
  // Saved starting addresses: the loop writes through the pointers into the variables args refers
  // to, and each offset is counted from the start.
  devptr_t plane0[P], row0[R];
  for (std::size_t i = 0; i < P; ++i) plane0[i] = *plane[i];
  for (std::size_t i = 0; i < R; ++i) row0[i] = *per_row[i];
  for (std::int64_t off = 0; off < rows; off += kMaxGridY) {
    const auto run = static_cast<std::uint32_t>(std::min(rows - off, kMaxGridY));
    const auto first = static_cast<devptr_t>(off);
    // For 70000 rows of 513 half-precision bins, the second group starts 65535·513·2 = 67238910
    // bytes into the plane, while a per-row pointer moves 65535·2 = 131070 bytes.
    for (std::size_t i = 0; i < P; ++i) {
      *plane[i] = plane0[i] + first * static_cast<devptr_t>(n) * plane_es;
    }
    for (std::size_t i = 0; i < R; ++i) *per_row[i] = row0[i] + first * row_es;
    // One block of 256 threads per row, with the row count on the first grid axis.
    static_cast<void>(launch_kernel(fn, run, 1, 256, shared, args, name, stream));
  }
}

}  // namespace

template <typename Real>
void spectral_reduce_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n,
                            std::int32_t stat, double fstep, double p, double amin, double roll,
                            bool half, std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(stat >= 0 && stat <= 3, "spectral: stat must be in [0,3]");
  check_plane(rows, n);
  const Precision prec = compute_precision<Real>();
  // Half storage applies to the float instance alone; the double instance ignores the flag.
  // Arithmetic stays in prec either way, as io describes just how values are stored.
  const Precision io = sizeof(Real) == 4 && half ? Precision::kHalf : prec;
  const device_handle_t dev = ensure_device(device);
  // The key must cover whatever the generator builds into the source. Here that is stat, prec and
  // io; a further generator option needs a place in the key, or two variants would share one
  // kernel.
  const kernel_function_t fn = get_function(
      codegen::spectral_key(stat, prec, io), dev,
      [&] { return codegen::gen_spectral_kernel(stat, prec, io, kernel_dialect()).source; },
      kSpectralEntry);
  if (rows == 0) return;
  Real tf = static_cast<Real>(fstep), tp = static_cast<Real>(p), ta = static_cast<Real>(amin),
       tr = static_cast<Real>(roll);
  std::int64_t len = n;
  void* args[] = {&m, &out, &len, &tf, &tp, &ta, &tr};
  // Size of a stored element, not of Real: with half storage it is 2 while Real has 4 bytes. It
  // steps both the plane and the output.
  const std::size_t es = io == Precision::kHalf ? 2 : sizeof(Real);
  devptr_t* const plane[] = {&m};
  devptr_t* const per_row[] = {&out};
  // The shared memory holds two Real values for each of the 256 threads: 2048 bytes for float,
  // 4096 for double.
  launch_rows(fn, kSpectralEntry, 2 * 256 * sizeof(Real), plane, es, per_row, es, args, rows, n,
              stream);
}

template <typename Real>
void spectral_adjoint_launch(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t rows,
                             std::int64_t n, std::int32_t stat, double fstep, double p, double amin,
                             std::int32_t device, stream_t stream) {
  // Narrower than the reduction's range: stat 3 is accepted there and refused here.
  check_arg<std::invalid_argument>(stat >= 0 && stat <= 2,
                                   "spectral adjoint: stat must be in [0,2]");
  check_plane(rows, n);
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const kernel_function_t fn = get_function(
      codegen::spectral_adj_key(stat, prec), dev,
      [&] { return codegen::gen_spectral_adj_kernel(stat, prec, kernel_dialect()).source; },
      kSpectralAdjEntry);
  if (rows == 0) return;
  Real tf = static_cast<Real>(fstep), tp = static_cast<Real>(p), ta = static_cast<Real>(amin);
  std::int64_t len = n;
  void* args[] = {&m, &gy, &gm, &len, &tf, &tp, &ta};
  // gm has the plane's layout and steps by whole rows with m, while gy holds one value per row.
  // Swapping the two lists would break just the groups after the first.
  devptr_t* const plane[] = {&m, &gm};
  devptr_t* const per_row[] = {&gy};
  launch_rows(fn, kSpectralAdjEntry, 2 * 256 * sizeof(Real), plane, sizeof(Real), per_row,
              sizeof(Real), args, rows, n, stream);
}

template void spectral_reduce_launch<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                             std::int32_t, double, double, double, double, bool,
                                             std::int32_t, stream_t);
template void spectral_reduce_launch<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                            std::int32_t, double, double, double, double, bool,
                                            std::int32_t, stream_t);
template void spectral_adjoint_launch<double>(devptr_t, devptr_t, devptr_t, std::int64_t,
                                              std::int64_t, std::int32_t, double, double, double,
                                              std::int32_t, stream_t);
template void spectral_adjoint_launch<float>(devptr_t, devptr_t, devptr_t, std::int64_t,
                                             std::int64_t, std::int32_t, double, double, double,
                                             std::int32_t, stream_t);

}  // namespace wispen
