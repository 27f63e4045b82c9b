// The per-thread workspace cache and the framed real FFT. The cache is a thread-local map per
// precision from frame length to an owned workspace: no lock, no eviction, destroyed with its
// thread. A workspace whose creation fails leaves an empty entry that the next request fills.
#include "engine/framed/frame_workspace.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/plan.h"
#include "engine/rfft/batch.h"
#include "engine/rfft/row_drivers.h"

namespace wispen {
namespace {

// The returned pointer refers to the heap object, not the map slot, so it stays valid when later
// lengths make the map grow. The workspace is filled through a local owner and moved into the slot
// last, so an exception in between never leaves a half-built one cached.
template <class Real>
FrameWorkspace<Real>* thread_workspace(std::int32_t n) {
  thread_local std::unordered_map<std::int32_t, std::unique_ptr<FrameWorkspace<Real>>> cache;
  std::unique_ptr<FrameWorkspace<Real>>& entry = cache[n];
  if (!entry) {
    auto ws = std::make_unique<FrameWorkspace<Real>>();
    ws->n = n;
    ws->bins = n / 2 + 1;
    ws->rows_per_task = rows_per_task<Real>(n);
    // A negative n is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned size. With n = 400 and 8 rows per task the buffer holds 3200 reals.
    ws->frame_buf.assign(static_cast<std::size_t>(std::max(n, 0)) * ws->rows_per_task, Real(0));
    entry = std::move(ws);
  }
  return entry.get();
}

// The tests run in a fixed order: an odd n is refused before n / 2 could silently drop a sample,
// and a plan is requested only once the half length is known to be fast. For n = 512 the plan
// examined is that of 256.
template <class Real>
bool fast_path_ok(const FrameWorkspace<Real>* ws) {
  const std::int32_t n = ws->n;
  if (n % 2 != 0 || !is_fast_length(n / 2)) return false;
  const std::vector<std::int32_t>& radices = fft_plan<Real>(n / 2, false)->radices;
  return !radices.empty() && (radices[0] == 4 || radices[0] == 8);
}

// Moves count rows of bins values from the contiguous staging rows to out, out_stride apart.
template <class Real>
void place_rows(const std::complex<Real>* staged, std::int32_t bins, std::complex<Real>* out,
                std::int64_t out_stride, std::int32_t count) {
  // With bins = 257 and out_stride = 300, row 1 fills elements 300 to 556 and elements 557 to 599
  // keep their old contents. The copy is a memcpy, so out must not overlap the staging rows.
  for (std::int32_t r = 0; r < count; ++r) {
    std::memcpy(out + r * out_stride, staged + static_cast<std::int64_t>(r) * bins,
                static_cast<std::size_t>(bins) * sizeof(std::complex<Real>));
  }
}

// The gather driver writes its rows back to back, so it can target out directly only when the
// caller's stride equals the bin count. Any other stride needs the detour through spectrum_buf.
template <class Real>
void frames(FrameWorkspace<Real>* ws, const Real* const* table, const Real* weights,
            std::complex<Real>* out, std::int64_t out_stride, std::int32_t count) {
  if (out_stride == ws->bins) {
    rfft_rows_gather<Real>(table, weights, out, count, ws->n);
    return;
  }
  // Growing the buffer may move it, so a pointer obtained earlier from spectra() must not be used
  // after this call.
  ws->spectrum_buf.resize(static_cast<std::size_t>(std::max(count, 0)) * ws->bins);
  rfft_rows_gather<Real>(table, weights, ws->spectrum_buf.data(), count, ws->n);
  place_rows(ws->spectrum_buf.data(), ws->bins, out, out_stride, count);
}

// Takes no weights and no frame table: the caller must already have written the frames, with any
// window applied, into frame_buf. As created, that buffer has room for rows_per_task rows, which
// bounds count.
template <class Real>
void rows_to_strided(FrameWorkspace<Real>* ws, std::complex<Real>* out, std::int32_t out_stride,
                     std::int32_t count) {
  if (out_stride == ws->bins) {
    rfft_batch<Real>(ws->frame_buf.data(), out, count, ws->n);
    return;
  }
  ws->spectrum_buf.resize(static_cast<std::size_t>(std::max(count, 0)) * ws->bins);
  rfft_batch<Real>(ws->frame_buf.data(), ws->spectrum_buf.data(), count, ws->n);
  place_rows(ws->spectrum_buf.data(), ws->bins, out, out_stride, count);
}

}  // namespace

template <class Real>
FrameWorkspace<Real>* frame_workspace(std::int32_t n) {
  return thread_workspace<Real>(n);
}

bool rfft_fast_path_ok(const FrameWorkspace<double>* ws) {
  return fast_path_ok(ws);
}
bool rfft_fast_path_ok(const FrameWorkspace<float>* ws) {
  return fast_path_ok(ws);
}

template <class Real>
void rfft_frames(FrameWorkspace<Real>* ws, const Real* const* table, const Real* weights,
                 std::complex<Real>* out, std::int64_t out_stride, std::int32_t count) {
  frames(ws, table, weights, out, out_stride, count);
}

template <class Real>
void rfft_rows_to_strided(FrameWorkspace<Real>* ws, std::complex<Real>* out,
                          std::int32_t out_stride, std::int32_t count) {
  rows_to_strided(ws, out, out_stride, count);
}

// The template bodies are visible only in this source file, so these instantiations, with those of
// frame_workspace below, are what other sources link against. Another element type would need its
// own lines here.
template void rfft_frames<double>(FrameWorkspace<double>* ws, const double* const* table,
                                  const double* weights, std::complex<double>* out,
                                  std::int64_t out_stride, std::int32_t count);
template void rfft_frames<float>(FrameWorkspace<float>* ws, const float* const* table,
                                 const float* weights, std::complex<float>* out,
                                 std::int64_t out_stride, std::int32_t count);
template void rfft_rows_to_strided<double>(FrameWorkspace<double>* ws, std::complex<double>* out,
                                           std::int32_t out_stride, std::int32_t count);
template void rfft_rows_to_strided<float>(FrameWorkspace<float>* ws, std::complex<float>* out,
                                          std::int32_t out_stride, std::int32_t count);

template FrameWorkspace<double>* frame_workspace<double>(std::int32_t n);
template FrameWorkspace<float>* frame_workspace<float>(std::int32_t n);

}  // namespace wispen
