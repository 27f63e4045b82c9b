/*
 * Launches the contrast kernels and their gradient kernels over a plane of magnitude rows. A host
 * band table enters through `contrast_reduce`, which checks it, fetches its device copy and block
 * width, and hands over to `contrast_launch`; callers that already hold device edges start at the
 * launch functions. Both launch functions pick the sorting or the histogram kernel by comparing
 * the shared memory the sort needs with what the device grants a block. They then give
 * `launch_bands` an argument array made of addresses of their own pointer variables, and
 * `launch_bands` moves those variables forward between row groups.
 */
#include "cuda_like/ops/spectral/contrast_driver.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

#include "codegen/kernels/features/contrast_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/grid_limits.h"
#include "cuda_like/ops/real_precision.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// An empty plane may have n = 0, since no row would be read; 3 rows of 0 bins are refused by the
// second check.
void check_plane(std::int64_t rows, std::int64_t n) {
  check_arg<std::invalid_argument>(rows >= 0 && n >= 0,
                                   "contrast: rows and n must be non-negative");
  check_arg<std::invalid_argument>(rows == 0 || n >= 1,
                                   "contrast: rows must hold at least one bin");
}

// Launches over the rows in groups of at most 65535 blocks, one block per (row, band). `plane`
// points at the arguments that advance by n elements per row, `banded` at those that advance by
// n_bands elements per row.
template <std::size_t P, std::size_t R>
void launch_bands(kernel_function_t fn, const char* name, std::uint32_t shared,
                  devptr_t* const (&plane)[P], std::size_t plane_es, devptr_t* const (&banded)[R],
                  std::size_t band_es, void** args, std::int64_t rows, std::int64_t n,
                  std::int32_t n_bands, stream_t stream) {
  // A launch with a zero grid dimension is an error in the GPU API, so an empty call ends here
  // without one.
  if (rows < 1 || n_bands < 1) return;
  // The caller's variables are overwritten below, so the starting addresses are saved and each
  // group's offset is taken from them, not added to the previous group's.
  devptr_t plane0[P], band0[R];
  for (std::size_t i = 0; i < P; ++i) plane0[i] = *plane[i];
  for (std::size_t i = 0; i < R; ++i) band0[i] = *banded[i];
  // With 70000 rows the first pass launches rows 0 to 65534 and the second the remaining 4465,
  // starting at off = 65535.
  for (std::int64_t off = 0; off < rows; off += kMaxGridY) {
    const auto run = static_cast<std::uint32_t>(std::min(rows - off, kMaxGridY));
    const auto first = static_cast<devptr_t>(off);
    // Device addresses count bytes, hence the element size: for n = 1025 floats the second group
    // starts 65535 * 1025 * 4 = 268693500 bytes in. The product is formed in the address type, not
    // in 32 bits.
    for (std::size_t i = 0; i < P; ++i) {
      *plane[i] = plane0[i] + first * static_cast<devptr_t>(n) * plane_es;
    }
    for (std::size_t i = 0; i < R; ++i) {
      *banded[i] = band0[i] + first * static_cast<devptr_t>(n_bands) * band_es;
    }
    // `args` holds the addresses of the variables just moved, so the same array serves every
    // group; the launch copies the parameter values, and the next pass may change them while this
    // one is still queued.
    static_cast<void>(launch_kernel(fn, run, static_cast<std::uint32_t>(n_bands), 256, shared, args,
                                    name, stream));
  }
}

}  // namespace

// Reads n_bands + 1 edges and n_bands counts, edges first, because the count test relies on widths
// already known to be non-negative. Equal neighbouring edges pass the first loop but not the
// second: edges {0, 4, 4} with counts {2, 1} fail at k = 1, where 1 exceeds the width 0.
void check_contrast_bands(const std::int32_t* bt, const std::int32_t* bq, std::int32_t n_bands,
                          std::int64_t n) {
  // Edges outside the row, falling edges or counts outside the band read past the row or the
  // sort buffer, and overlapping bands race in the gradient: refused here, never launched.
  for (std::int32_t k = 0; k <= n_bands; ++k) {
    // The k == 0 case has no edge before it, so the comparison with bt[k - 1] is skipped there.
    check_arg<std::invalid_argument>(bt[k] >= 0 && bt[k] <= n && (k == 0 || bt[k] >= bt[k - 1]),
                                     "contrast: band edges must rise within [0, bins]");
  }
  for (std::int32_t k = 0; k < n_bands; ++k) {
    check_arg<std::invalid_argument>(bq[k] >= 1 && bq[k] <= bt[k + 1] - bt[k],
                                     "contrast: band counts must be in [1, band width]");
  }
}

// Expects edges that have passed the check. Edges {0, 5, 8} give widths 5 and 3, rounded to 8 and
// 4, so the result is 8; bands of a single bin still give the starting value 2.
std::int32_t contrast_block_width(const std::int32_t* bt, std::int32_t n_bands) {
  std::int32_t width = 2;
  for (std::int32_t k = 0; k < n_bands; ++k) {
    const std::int64_t d = static_cast<std::int64_t>(bt[k + 1]) - bt[k];
    std::int64_t g = 1;
    while (g < d) g <<= 1;
    width = static_cast<std::int32_t>(std::max<std::int64_t>(width, g));
  }
  return width;
}

// The check runs before the fetch, so a refused table is never uploaded. Edges and counts share
// one device block, and the returned addresses both point into it.
ContrastBandTable contrast_device_bands(const std::int32_t* bt, const std::int32_t* bq,
                                        std::int32_t n_bands, std::int64_t n) {
  check_contrast_bands(bt, bq, n_bands, n);
  const auto bands = static_cast<std::size_t>(n_bands);
  ContrastBandTable t;
  // The counts are viewed as unsigned without a copy; the check has shown them to be at least 1,
  // so their values are the same in both types.
  t.edges = contrast_band_table(
      std::span<const std::int32_t>(bt, bands + 1),
      std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(bq), bands), n_bands);
  // For 6 bands the 7 edges take 28 bytes, so the counts begin at `edges` + 28.
  t.counts = t.edges + (bands + 1) * sizeof(std::int32_t);
  t.width = contrast_block_width(bt, n_bands);
  return t;
}

// `width` is not a kernel argument: it acts only through the shared memory size and the route
// chosen from it. It must therefore be the block width of the very table behind `edges`, as a
// smaller one would reserve too little room for the sort.
template <typename Real>
void contrast_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n, devptr_t edges,
                     devptr_t counts, std::int32_t n_bands, std::int32_t width, double amin,
                     bool linear, bool half, std::int32_t device, stream_t stream) {
  check_plane(rows, n);
  const Precision prec = compute_precision<Real>();
  // Half storage exists only for the float instance; the double one ignores the flag. The
  // arithmetic stays in `prec` either way.
  const Precision io = sizeof(Real) == 4 && half ? Precision::kHalf : prec;
  const device_handle_t dev = ensure_device(device);
  const auto cap = static_cast<std::uint64_t>(max_shared_per_block(dev));
  const std::uint32_t need = codegen::contrast_sort_shared_bytes(prec, width, false);
  // A need exactly equal to the limit still takes the sorting kernel.
  const bool histogram = need > cap;
  const char* entry = histogram ? "wispen_contrastg" : "wispen_contrast";
  // The key carries both the computing and the storage precision, since both shape the generated
  // text. Width, band count and floor stay out of it: they reach the kernel at launch, so one
  // compiled kernel serves all tables.
  const kernel_function_t fn =
      histogram
          ? get_function(
                codegen::contrastg_key(prec, io), dev,
                [&] { return codegen::gen_contrastg_kernel(prec, io, kernel_dialect()).source; },
                entry)
          : get_function(
                codegen::contrast_key(prec, io), dev,
                [&] { return codegen::gen_contrast_kernel(prec, io, kernel_dialect()).source; },
                entry);
  Real ta = static_cast<Real>(amin);
  std::int64_t len = n;
  std::int32_t nb = n_bands, lin = linear ? 1 : 0;
  // The order is the kernel's parameter order. &m and &out also appear in `plane` and `banded`
  // below, which is how `launch_bands` changes what the kernel receives.
  void* args[] = {&m, &out, &edges, &counts, &len, &nb, &ta, &lin};
  // The row strides follow the storage precision, so half data advances by 2 bytes per element
  // even though it is computed in float.
  const std::size_t es = io == Precision::kHalf ? 2 : sizeof(Real);
  devptr_t* const plane[] = {&m};
  devptr_t* const banded[] = {&out};
  // The histogram kernel gets its own fixed shared size, because `need` is the amount that has
  // just proved too large.
  launch_bands(fn, entry, histogram ? codegen::kContrastHistogramShared : need, plane, es, banded,
               es, args, rows, n, n_bands, stream);
}

// The gradient asks for its own sort size, so its route is decided apart from the forward one.
// There is no half storage here: m, gy and gm all hold Real.
template <typename Real>
void contrast_adjoint_launch(devptr_t m, devptr_t gy, devptr_t gm, std::int64_t rows,
                             std::int64_t n, devptr_t edges, devptr_t counts, std::int32_t n_bands,
                             std::int32_t width, double amin, bool linear, std::int32_t device,
                             stream_t stream) {
  check_plane(rows, n);
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const auto cap = static_cast<std::uint64_t>(max_shared_per_block(dev));
  const std::uint32_t need = codegen::contrast_sort_shared_bytes(prec, width, true);
  const bool histogram = need > cap;
  const char* entry = histogram ? "wispen_contrastg_adj" : "wispen_contrast_adj";
  const kernel_function_t fn =
      histogram
          ? get_function(
                codegen::contrastg_adj_key(prec), dev,
                [&] {
                  return codegen::gen_contrastg_adj_kernel(prec, prec, kernel_dialect()).source;
                },
                entry)
          : get_function(
                codegen::contrast_adj_key(prec), dev,
                [&] { return codegen::gen_contrast_adj_kernel(prec, kernel_dialect()).source; },
                entry);
  // The kernels add into gm.
  devptr_t gmp = gm;
  // The clear is queued on the same stream as the launches and so finishes before they add. It
  // also covers bins outside the bands, whose gradient is zero, and a call with no bands, which
  // launches nothing afterwards.
  check_gpu_result(
      memsetD8Async(gmp, 0, (size_t)rows * n * sizeof(Real), (stream_t)stream), kSpectralSource,
      191, "memsetD8Async(gmp, 0, (size_t)rows * n * sizeof(T), (stream_t)stream)", nullptr);
  Real ta = static_cast<Real>(amin);
  std::int64_t len = n;
  std::int32_t nb = n_bands, lin = linear ? 1 : 0;
  void* args[] = {&m, &gy, &gm, &edges, &counts, &len, &nb, &ta, &lin};
  // gm advances with m by n elements per row, while gy advances by n_bands, so each group adds
  // only into its own rows.
  devptr_t* const plane[] = {&m, &gm};
  devptr_t* const banded[] = {&gy};
  launch_bands(fn, entry, histogram ? codegen::kContrastHistogramShared : need, plane, sizeof(Real),
               banded, sizeof(Real), args, rows, n, n_bands, stream);
}

template <typename Real>
void contrast_reduce(devptr_t m, devptr_t out, std::int64_t rows, std::int64_t n,
                     const std::int32_t* bt, const std::int32_t* bq, std::int32_t n_bands,
                     double amin, bool linear, bool half, std::int32_t device, stream_t stream) {
  check_plane(rows, n);
  // The band table is fetched for the device current on this thread, so the device has to be set
  // up before that call.
  static_cast<void>(ensure_device(device));
  const ContrastBandTable t = contrast_device_bands(bt, bq, n_bands, n);
  contrast_launch<Real>(m, out, rows, n, t.edges, t.counts, n_bands, t.width, amin, linear, half,
                        device, stream);
}

// The templates are defined in this source file, so other sources can link only to the double and
// float instances listed here.
template void contrast_launch<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, devptr_t,
                                      devptr_t, std::int32_t, std::int32_t, double, bool, bool,
                                      std::int32_t, stream_t);
template void contrast_launch<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, devptr_t,
                                     devptr_t, std::int32_t, std::int32_t, double, bool, bool,
                                     std::int32_t, stream_t);
template void contrast_adjoint_launch<double>(devptr_t, devptr_t, devptr_t, std::int64_t,
                                              std::int64_t, devptr_t, devptr_t, std::int32_t,
                                              std::int32_t, double, bool, std::int32_t, stream_t);
template void contrast_adjoint_launch<float>(devptr_t, devptr_t, devptr_t, std::int64_t,
                                             std::int64_t, devptr_t, devptr_t, std::int32_t,
                                             std::int32_t, double, bool, std::int32_t, stream_t);
template void contrast_reduce<double>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                      const std::int32_t*, const std::int32_t*, std::int32_t,
                                      double, bool, bool, std::int32_t, stream_t);
template void contrast_reduce<float>(devptr_t, devptr_t, std::int64_t, std::int64_t,
                                     const std::int32_t*, const std::int32_t*, std::int32_t, double,
                                     bool, bool, std::int32_t, stream_t);

}  // namespace wispen
