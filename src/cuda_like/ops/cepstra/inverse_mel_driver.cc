/*
 * Keeps projection matrices in device memory and enqueues the kernel that multiplies rows by one
 * of them. A caller first gets a table address from inverse_mel_matrix_table, which uploads on the
 * first request and later answers from a process-wide map guarded by the runtime mutex, then hands
 * that address to pmatmul_launch. The launcher does not consult the map, so the table's
 * orientation, element type and device must already match the launch.
 */
#include "cuda_like/ops/cepstra/inverse_mel_driver.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "codegen/kernels/cepstra/cepstra_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/real_precision.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

struct StoredMatrix {
  devptr_t table = 0;
  std::int32_t n_out = 0;
  std::int32_t n_in = 0;
};

// One map per element type: (device ordinal, table name) -> the table and the shape it holds.
template <typename Real>
std::map<std::tuple<int, std::string>, StoredMatrix>& matrix_tables() {
  // Allocated once for each Real and never deleted, so no destructor runs at process exit and the
  // returned reference stays valid.
  static auto* map = new std::map<std::tuple<int, std::string>, StoredMatrix>();
  return *map;
}

}  // namespace

template <typename Real>
devptr_t inverse_mel_matrix_table(const double* matrix, std::int32_t n_out, std::int32_t n_in,
                                  const std::string& key, bool transposed) {
  check_arg<std::invalid_argument>(n_out >= 1 && n_in >= 1,
                                   "inverse_mel_scale: P must have at least one row and column");
  const std::string name = key + (transposed ? "_t" : "") + (sizeof(Real) == 8 ? "_8" : "_4");
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  auto& map = matrix_tables<Real>();
  // This function takes no device argument: the table belongs to the device that is current, so
  // the caller has to select it first.
  const auto where = std::make_tuple(current_device_ordinal(), name);
  if (auto it = map.find(where); it != map.end()) {
    // n_out and n_in describe P before any transposition, so a transposed entry is compared in the
    // same order as a plain one.
    check_arg<std::invalid_argument>(
        it->second.n_out == n_out && it->second.n_in == n_in,
        "inverse_mel_scale: P shape (" + std::to_string(n_out) + ", " + std::to_string(n_in) +
            ") differs from the (" + std::to_string(it->second.n_out) + ", " +
            std::to_string(it->second.n_in) + ") matrix stored under key '" + key + "'");
    return it->second.table;
  }
  const std::size_t count = static_cast<std::size_t>(n_out) * static_cast<std::size_t>(n_in);
  std::vector<Real> vec(count);
  for (std::size_t k = 0; k < static_cast<std::size_t>(n_out); ++k) {
    for (std::size_t m = 0; m < static_cast<std::size_t>(n_in); ++m) {
      const Real v = static_cast<Real>(matrix[k * n_in + m]);
      // With n_out = 3 and n_in = 2, entry k = 1, m = 0 is read from index 2; it lands at index 2
      // in a plain table and at 0·3 + 1 = 1 in a transposed one.
      vec[transposed ? m * n_out + k : k * n_in + m] = v;
    }
  }
  DeviceBuffer block(device_acquire(vec.size() * sizeof(Real), nullptr), nullptr);
  const devptr_t p_dev = block.p;
  {
    const devptr_t p = p_dev;
    WISPEN_CHECK_GPU(kTablesSource, 300, memcpyHtoD(p, vec.data(), vec.size() * sizeof(vec[0])));
  }
  // Recording comes after the upload and before the release: if the copy or the insertion throws,
  // block still owns the memory and the map holds no address.
  map.emplace(where, StoredMatrix{p_dev, n_out, n_in});
  return block.release();
}

template <typename Real>
void pmatmul_launch(devptr_t m, devptr_t out, std::int64_t rows, std::int32_t n_in,
                    std::int32_t n_out, devptr_t table, std::int32_t mode, devptr_t aux,
                    std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(rows >= 0, "inverse_mel_scale: rows must be non-negative");
  check_arg<std::invalid_argument>(n_in >= 1 && n_out >= 1,
                                   "inverse_mel_scale: n_in and n_out must be at least 1");
  check_arg<std::invalid_argument>(mode >= 0 && mode <= 2,
                                   "inverse_mel_scale: mode must be 0, 1 or 2");
  check_arg<std::invalid_argument>(mode != 2 || aux != 0,
                                   "inverse_mel_scale: the gradient mask needs its gradient");
  // The grid covers rows·n_out elements with 256 threads a block, at most 2^31 - 1 blocks.
  constexpr std::int64_t kMaxBlocks = 2147483647;
  // Dividing the limit by n_out instead of multiplying rows keeps the test itself from
  // overflowing, and passing it means that the block count below fits 32 bits.
  check_arg<std::invalid_argument>(rows <= kMaxBlocks * 256 / n_out,
                                   "wispen_pmatmul: rows * n_out exceeds the grid.x limit");
  const Precision prec = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  const std::string key = codegen::shape_key("pmatmul_", {n_in, n_out, mode_code(prec), mode});
  const kernel_function_t fn = get_function(
      key, dev,
      [&] { return codegen::gen_pmatmul_kernel(n_in, n_out, prec, mode, kernel_dialect()).source; },
      "wispen_pmatmul");
  // Placed after the kernel lookup, so a call with no rows still selects the device and obtains
  // the kernel.
  if (rows == 0) return;
  // Rounds up to whole blocks: 3 rows of 201 values are 603 elements, and (603 + 255) / 256 = 3
  // blocks.
  const auto blocks = static_cast<std::uint32_t>((rows * n_out + 255) / 256);
  // The launch passes five arguments in every mode; without aux, out fills the fourth slot.
  devptr_t a = m, o = out, t = table, x = aux != 0 ? aux : out;
  std::int64_t nt = rows;
  void* args[] = {&a, &o, &t, &x, &nt};
  WISPEN_CHECK_GPU_NAMED(kCepstraSource, __LINE__, "wispen_pmatmul",
                         launch_kernel(fn, blocks, 1, 256, 0, args, "wispen_pmatmul", stream));
}

template devptr_t inverse_mel_matrix_table<double>(const double*, std::int32_t, std::int32_t,
                                                   const std::string&, bool);
template devptr_t inverse_mel_matrix_table<float>(const double*, std::int32_t, std::int32_t,
                                                  const std::string&, bool);
template void pmatmul_launch<double>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t,
                                     devptr_t, std::int32_t, devptr_t, std::int32_t, stream_t);
template void pmatmul_launch<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int32_t,
                                    devptr_t, std::int32_t, devptr_t, std::int32_t, stream_t);

}  // namespace wispen
