/*
 * Builds the output signal octave by octave: a dual kernel writes half spectra, an inverse real
 * FFT turns them into frames, and an overlap-add kernel accumulates those frames into y. All of
 * this is queued on the caller's stream, and each step reads what the one before it wrote, so the
 * order of the calls is also their synchronisation. The argument check has to come first because
 * the later shifts, casts and size products rely on the ranges it establishes. Dual tables sit in
 * a process-wide map per precision that is used under the runtime mutex and from which nothing
 * here is erased.
 */
#include "cuda_like/ops/cqt/icqt_direct_driver.h"

#include <complex>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "codegen/kernels/cqt/icqt_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/cqt/cqt_plan.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/fixed_kernel.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source position of the fill of y, as its error message names it.
constexpr int kClearLine = 613;
// Each batch row takes one step of grid y in both kernels, so this bounds the batch of a single
// call.
constexpr std::int64_t kGridYLimit = 65535;
// With 30 the factor 2^shift still fits a signed 32-bit integer (1073741824); 2^31 would not.
constexpr std::int32_t kMaxShift = 30;

// Keeps the float and double tables of one plan under different names, since both precisions
// upload through the same named_device_table.
template <typename Real>
constexpr const char* table_suffix() {
  return sizeof(Real) == 8 ? "_8" : "_4";
}

// Number of non-redundant bins of a real transform of length n: 8 gives 5, 5 gives 3 and 1 gives
// 1.
std::int32_t half_of(std::int32_t n) {
  return n / 2 + 1;
}

// What a dual table key holds: its shape, and per content fingerprint the uploaded block.
struct DualEntry {
  // The shape is taken from the first request and is binding for later ones once a block has been
  // recorded.
  std::int32_t rows = 0;
  std::int32_t half_d = 0;
  std::map<std::uint64_t, devptr_t> blocks;
};

// One map per precision (the key's suffix already tells them apart) and device ordinal.
template <typename Real>
std::map<std::pair<int, std::string>, DualEntry>& dual_tables() {
  // The static is constructed once even under concurrent first calls, but the map it holds has no
  // lock of its own; callers must hold the runtime mutex.
  static std::map<std::pair<int, std::string>, DualEntry> tables;
  return tables;
}

// Fills the digits from the right, four bits at a time, and keeps leading zeros: 0x2f becomes
// fourteen zeros followed by "2f".
std::string hex64(std::uint64_t v) {
  static const char digits[] = "0123456789abcdef";
  std::string s(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = digits[v & 15];
  return s;
}

// Rounds up to whole blocks of 256 threads: 0 gives 0, 256 gives 1 and 257 gives 2. A count beyond
// 32 bits is refused, as the cast would silently cut it down to a smaller grid.
std::uint32_t blocks_for(std::int64_t count, const char* what) {
  const std::int64_t blocks = (count + 255) / 256;
  check_arg(blocks <= std::numeric_limits<std::uint32_t>::max(),
            std::string("icqt: ") + what + " exceed the launch grid");
  return static_cast<std::uint32_t>(blocks);
}

}  // namespace

void icqt_direct_check_arguments(std::int64_t batch, std::int32_t n_bins, std::int64_t frames,
                                 std::int32_t hop, std::int64_t length,
                                 const std::vector<IcqtDualOctave>& octaves) {
  check_arg(batch >= 0, "icqt: batch must not be negative");
  check_arg(n_bins >= 0, "icqt: n_bins must not be negative");
  check_arg(frames >= 0, "icqt: frames must not be negative");
  check_arg(length >= 0, "icqt: length must not be negative");
  check_arg(hop >= 1, "icqt: hop must be at least 1");
  std::set<std::int32_t> shifts;
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    const IcqtDualOctave& o = octaves[i];
    const std::string at = "icqt: octave " + std::to_string(i) + ": ";
    // This range must be established before the next check, which shifts by the same value.
    check_arg(o.shift >= 0 && o.shift <= kMaxShift, at + "shift must be in [0, 30]");
    check_arg(o.n_d >= 1, at + "n_d must be at least 1");
    // The product is formed in 64 bits so that it can be compared at all: n_d = 3 with shift = 30
    // gives 3221225472 and is refused, while n_d = 1 passes.
    check_arg(
        (static_cast<std::int64_t>(o.n_d) << o.shift) <= std::numeric_limits<std::int32_t>::max(),
        at + "n_d * 2^shift exceeds int32");
    check_arg(o.rows >= 1, at + "rows must be at least 1");
    check_arg(
        o.row_lo >= 0 && static_cast<std::int64_t>(o.row_lo) + o.rows <= n_bins,
        at + "rows [row_lo, row_lo + rows) must lie inside n_bins = " + std::to_string(n_bins));
    check_arg(o.table.size() ==
                  static_cast<std::size_t>(o.rows) * static_cast<std::size_t>(half_of(o.n_d)),
              at + "dual table must hold rows * (n_d/2+1) = " +
                  std::to_string(static_cast<std::int64_t>(o.rows) * half_of(o.n_d)) +
                  " values, got " + std::to_string(o.table.size()));
    check_arg(shifts.insert(o.shift).second,
              at + "shift " + std::to_string(o.shift) + " repeats an earlier octave's");
  }
}

template <typename Real>
devptr_t icqt_dual_table(const std::string& key, const IcqtDualOctave& octave) {
  // The print is of the double values as given (every word of them), so a hit converts and
  // copies nothing.
  const std::uint64_t print = cqt_words_fingerprint(octave.table.data(), 2 * octave.table.size());
  // Part of the shape comparison below, which uses half_d and not n_d; n_d = 8 and n_d = 9 both
  // give 5 and count as the same shape.
  const std::int32_t half_d = half_of(octave.n_d);
  // Held across lookup and upload, so two threads asking for the same new table cannot both upload
  // it.
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  // The device ordinal belongs to the key because an address is only meaningful on its own device.
  // The caller must therefore have made the target device current.
  DualEntry& entry = dual_tables<Real>()[{current_device_ordinal(), key}];
  // Empty blocks mark a new entry. If an upload throws, the entry stays empty and the next request
  // may set its shape again.
  if (entry.blocks.empty()) {
    entry.rows = octave.rows;
    entry.half_d = half_d;
  }
  // Runs before the fingerprint lookup, so a different shape is refused whatever its content.
  check_arg(entry.rows == octave.rows && entry.half_d == half_d,
            "icqt: dual table " + key + " holds " + std::to_string(entry.rows) + " x " +
                std::to_string(entry.half_d) + " values, this octave has " +
                std::to_string(octave.rows) + " x " + std::to_string(half_d));
  if (auto it = entry.blocks.find(print); it != entry.blocks.end()) return it->second;
  std::vector<std::complex<Real>> values(octave.table.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = {static_cast<Real>(octave.table[i].real()),
                 static_cast<Real>(octave.table[i].imag())};
  }
  const std::size_t bytes = values.size() * sizeof(values[0]);
  // The first content keeps the plain key; other contents go beside it under their print.
  const std::string name = entry.blocks.empty() ? key : key + "#" + hex64(print);
  const devptr_t p = named_device_table(name, values.data(), bytes);
  // Recorded only after the upload has returned, so a failed one leaves no address behind.
  entry.blocks.emplace(print, p);
  return p;
}

template <typename Real>
void icqt_direct_core(devptr_t c, devptr_t y, std::int64_t batch, std::int32_t n_bins,
                      std::int64_t frames, std::int32_t hop, std::int64_t length,
                      const std::vector<IcqtDualOctave>& octaves, const std::string& plan_key,
                      std::int32_t device, stream_t stream) {
  icqt_direct_check_arguments(batch, n_bins, frames, hop, length, octaves);
  // Compared as 64-bit counts: a batch of 2^32 + 1 must not pass as 1.
  check_arg<std::runtime_error>(octaves.empty() || batch <= kGridYLimit,
                                "wispen_icqtdual: batch exceeds grid.y limit");
  const device_handle_t dev = ensure_device(device);
  const std::size_t y_bytes =
      static_cast<std::size_t>(batch) * static_cast<std::size_t>(length) * sizeof(Real);
  // An empty batch or a zero length has no output to clear or fill.
  if (y_bytes == 0) return;
  // The overlap-add kernel only adds to y, so without this clear the caller's old contents would
  // remain in the result.
  check_gpu_result(memsetD8Async(y, 0, y_bytes, stream), kCqtSource, kClearLine,
                   "memsetD8Async((devptr_t)yp, 0, (size_t)B * Tlen * sizeof(T), "
                   "(stream_t)stream)",
                   nullptr);
  // y has been cleared by now, so a call without octaves or frames yields zeros.
  if (octaves.empty() || frames == 0) return;
  const kernel_function_t dual_fn = fetch_fixed_kernel<Real, &codegen::gen_icqtdual_kernel>(dev);
  const kernel_function_t ola_fn = fetch_fixed_kernel<Real, &codegen::gen_icqtola_kernel>(dev);
  const auto gy = static_cast<std::uint32_t>(batch);
  for (const IcqtDualOctave& o : octaves) {
    // For n_d = 8 and shift = 2, half_d is 5, span is 32 and half_f is 17: the table covers 5 bins
    // of a 17-bin spectrum.
    std::int32_t half_d = half_of(o.n_d);
    std::int32_t span = o.n_d << o.shift;
    std::int32_t half_f = half_of(span);
    const devptr_t table = icqt_dual_table<Real>(
        plan_key + "_icd" + std::to_string(o.shift) + table_suffix<Real>(), o);
    const std::int64_t rows_ft = batch * frames;
    const DeviceBuffer xf(
        device_acquire(static_cast<std::size_t>(rows_ft * half_f) * 2 * sizeof(Real), stream),
        stream);
    devptr_t cp = c, xp = xf.p, dp = table;
    std::int64_t nf = frames;
    std::int32_t rows = o.rows, bins = n_bins, row_lo = o.row_lo;
    void* dual_args[] = {&cp, &xp, &dp, &nf, &half_f, &half_d, &rows, &bins, &row_lo};
    static_cast<void>(launch_kernel(dual_fn, blocks_for(frames * half_f, "frames x bins"), gy, 256,
                                    0, dual_args, "wispen_icqtdual", stream));
    const DeviceBuffer fr(
        device_acquire(static_cast<std::size_t>(rows_ft * span) * sizeof(Real), stream), stream);
    rfft_enqueue<Real>(xf.p, fr.p, static_cast<std::uint64_t>(rows_ft), span, true, false, device,
                       stream, nullptr);
    devptr_t fp = fr.p, yp = y;
    std::int64_t T = length;
    std::int32_t h = hop;
    // A power of two is exact in float and double alike, so the conversion loses nothing; shift =
    // 3 gives 8.
    Real scale = static_cast<Real>(std::int64_t{1} << o.shift);
    void* ola_args[] = {&fp, &yp, &T, &nf, &span, &h, &scale};
    static_cast<void>(launch_kernel(ola_fn, blocks_for(length, "samples"), gy, 256, 0, ola_args,
                                    "wispen_icqtola", stream));
  }
}

// The templates are defined in this source file, so the two precisions must be instantiated here
// for other translation units to link.
template devptr_t icqt_dual_table<double>(const std::string&, const IcqtDualOctave&);
template devptr_t icqt_dual_table<float>(const std::string&, const IcqtDualOctave&);
template void icqt_direct_core<double>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                       std::int32_t, std::int64_t,
                                       const std::vector<IcqtDualOctave>&, const std::string&,
                                       std::int32_t, stream_t);
template void icqt_direct_core<float>(devptr_t, devptr_t, std::int64_t, std::int32_t, std::int64_t,
                                      std::int32_t, std::int64_t,
                                      const std::vector<IcqtDualOctave>&, const std::string&,
                                      std::int32_t, stream_t);

}  // namespace wispen
