/*
 * Enqueues the dB conversion, its gradient and its inverse by fetching a generated kernel and
 * splitting the work into launches that fit the grid. The two row-wise entry points check their
 * sizes, fetch the kernel, return on empty input and hand an argument array to launch_rows, which
 * moves the row pointers between launches. The inverse has no row structure, so it cuts a flat run
 * of values into blocks itself. The kernel fetch comes before the empty return, so a call with no
 * values can still fail on the device or kernel lookup.
 */
#include "cuda_like/ops/spectral/db_driver.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codegen/kernels/features/db_kernels.h"
#include "common/checks.h"
#include "cuda_like/ops/fixed_kernel.h"
#include "cuda_like/ops/grid_limits.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// The contract and the loaded function of one dB kernel of the precision.
struct DbKernel {
  // Points into the object fixed_kernel returns, not a copy, so that object has to outlive the
  // DbKernel.
  const codegen::LaunchContract* launch = nullptr;
  kernel_function_t fn = nullptr;
};

template <typename Real, FixedKernelGenerator generate>
DbKernel fetch_db_kernel(std::int32_t device) {
  return {&fixed_kernel<Real, generate>().launch,
          fetch_fixed_kernel<Real, generate>(ensure_device(device))};
}

// One launch per group of at most 65535 rows; `args` hold the row pointers first, which
// `advance` moves to each group's first row.
template <typename Real, std::size_t N>
void launch_rows(const DbKernel& k, devptr_t* const (&rows)[N], void** args, std::int64_t items,
                 std::int64_t n, stream_t stream) {
  // Keeps the starting addresses, because the loop overwrites the caller's pointers and computes
  // each shift from the start, not from the previous group.
  devptr_t first[N];
  for (std::size_t i = 0; i < N; ++i) first[i] = *rows[i];
  for (std::int64_t off = 0; off < items; off += kMaxGridY) {
    const auto run = static_cast<std::uint32_t>(std::min(items - off, kMaxGridY));
    // Byte distance to the group's first row. With 70000 float rows of 100 values, the second turn
    // has off = 65535, run = 4465 and a shift of 65535·100·4 = 26214000 bytes.
    const auto shift = static_cast<devptr_t>(off) * static_cast<devptr_t>(n) * sizeof(Real);
    // args holds the addresses of these same variables, so writing through rows[i] is what changes
    // the next launch's arguments.
    for (std::size_t i = 0; i < N; ++i) *rows[i] = first[i] + shift;
    static_cast<void>(launch_kernel(k.fn, run, 1, k.launch->block, k.launch->shared_bytes, args,
                                    k.launch->entry.c_str(), stream));
  }
}

void check_rows(std::int64_t items, std::int64_t n) {
  check_arg<std::invalid_argument>(items >= 0 && n >= 0, "db: items and n must be non-negative");
}

}  // namespace

template <typename Real>
void db_core(devptr_t s, devptr_t out, std::int64_t items, std::int64_t n, double mul, double amin,
             double cref, double topdb, bool hastop, std::int32_t device, stream_t stream) {
  check_rows(items, n);
  const DbKernel k = fetch_db_kernel<Real, &codegen::gen_db_kernel>(device);
  if (items == 0 || n == 0) return;
  Real tm = static_cast<Real>(mul), ta = static_cast<Real>(amin), tc = static_cast<Real>(cref),
       tt = static_cast<Real>(topdb);
  std::int64_t len = n;
  // The argument array carries untyped addresses, so the flag is passed as a 32-bit integer and
  // not as a one-byte bool; these local types must agree with the kernel's parameters.
  std::int32_t flag = hastop ? 1 : 0;
  void* args[] = {&s, &out, &len, &tm, &ta, &tc, &tt, &flag};
  // Names the arguments that advance with the rows; a pointer missing here would stay at row 0 in
  // the second group.
  devptr_t* const rows[] = {&s, &out};
  launch_rows<Real>(k, rows, args, items, n, stream);
}

// Takes no cref: a constant offset drops out of the derivative, and it shifts the peak and the
// values alike, so it does not change which values hit the floor.
template <typename Real>
void db_adjoint_core(devptr_t s, devptr_t g, devptr_t gs, std::int64_t items, std::int64_t n,
                     double mul, double amin, double topdb, bool hastop, std::int32_t device,
                     stream_t stream) {
  check_rows(items, n);
  const DbKernel k = fetch_db_kernel<Real, &codegen::gen_db_adj_kernel>(device);
  if (items == 0 || n == 0) return;
  Real tm = static_cast<Real>(mul), ta = static_cast<Real>(amin), tt = static_cast<Real>(topdb);
  std::int64_t len = n;
  std::int32_t flag = hastop ? 1 : 0;
  void* args[] = {&s, &g, &gs, &len, &tm, &ta, &tt, &flag};
  devptr_t* const rows[] = {&s, &g, &gs};
  launch_rows<Real>(k, rows, args, items, n, stream);
}

template <typename Real>
void db_inv_core(devptr_t d, devptr_t out, std::int64_t total, double mul, double ref,
                 std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(total >= 0, "db: total must be non-negative");
  const DbKernel k = fetch_db_kernel<Real, &codegen::gen_db_inv_kernel>(device);
  if (total == 0) return;
  Real tm = static_cast<Real>(mul), tr = static_cast<Real>(ref);
  // Whole blocks per launch, so a split falls on a block boundary and just the last launch can
  // hold a partly filled block.
  const std::int64_t per_launch = kMaxGridX * codegen::kDbBlock;
  for (std::int64_t off = 0; off < total; off += per_launch) {
    std::int64_t count = std::min(total - off, per_launch);
    devptr_t cd = d + static_cast<devptr_t>(off) * sizeof(Real);
    devptr_t co = out + static_cast<devptr_t>(off) * sizeof(Real);
    void* args[] = {&cd, &co, &count, &tm, &tr};
    // Rounds up to cover the tail: 1000 values with blocks of 256 give (1000 + 255) / 256 = 4
    // blocks, the last with 232 values. The exact count travels in args.
    const auto blocks = static_cast<std::uint32_t>((count + codegen::kDbBlock - 1) /
                                                   static_cast<std::int64_t>(codegen::kDbBlock));
    static_cast<void>(launch_kernel(k.fn, blocks, 1, k.launch->block, k.launch->shared_bytes, args,
                                    k.launch->entry.c_str(), stream));
  }
}

// The template bodies live in this source file, so other sources can link just the double and
// float instances named here.
template void db_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, double, double,
                              double, double, bool, std::int32_t, stream_t);
template void db_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, double, double, double,
                             double, bool, std::int32_t, stream_t);
template void db_adjoint_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                      double, double, double, bool, std::int32_t, stream_t);
template void db_adjoint_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                     double, double, double, bool, std::int32_t, stream_t);
template void db_inv_core<double>(devptr_t, devptr_t, std::int64_t, double, double, std::int32_t,
                                  stream_t);
template void db_inv_core<float>(devptr_t, devptr_t, std::int64_t, double, double, std::int32_t,
                                 stream_t);

}  // namespace wispen
