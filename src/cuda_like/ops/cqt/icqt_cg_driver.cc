/*
 * Solves the complex constant-Q transform for its input signal by conjugate gradients on the
 * normal equations AᴴA y = Aᴴc, each batch row with its own coefficients, updating the caller's y
 * in place. The work runs in a fixed order: arguments are checked, kernels fetched, the starting
 * residual built from the incoming y, then a set number of iterations runs and the caller's stream
 * is synchronised. Scalars such as step sizes stay in device memory and the host reads none of
 * them, so there is no convergence test. That is also what lets one iteration be captured as a
 * graph and replayed; if capturing fails, the same iteration runs directly.
 */
#include "cuda_like/ops/cqt/icqt_cg_driver.h"

#include <complex>
#include <cstddef>
#include <exception>
#include <limits>
#include <stdexcept>
#include <vector>

#include "codegen/kernels/cqt/cg_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/cqt_adjoint_driver.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "cuda_like/ops/fixed_kernel.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source positions of the checked calls, as their error messages name them.
constexpr int kZeroLine = 477;
constexpr int kCopyPLine = 543;
constexpr int kSignsLine = 545;
constexpr int kSignsSyncLine = 546;
constexpr int kCopyRLine = 548;
constexpr int kEventCreateLine = 584;
constexpr int kRecordLine = 585;
constexpr int kWaitLine = 586;
constexpr int kGraphLaunchLine = 587;
constexpr int kRecordCapLine = 588;
constexpr int kWaitCapLine = 589;
constexpr int kFinalSyncLine = 597;
constexpr const char* kSyncText = "streamSynchronize((stream_t)stream)";
// The CQT's dB floor: unused by the complex kind, passed as every complex caller does.
constexpr double kCqtEps = 1e-10;
constexpr unsigned kNonBlocking = 1;
constexpr int kRelaxedCapture = 2;
// Serves both as the block size of the launches and as the divisor that turns element or row
// counts into block counts, so the two cannot drift apart.
constexpr std::uint32_t kCgBlock = 256;

// One solve: the blocks, the kernels and the operators of one call.
template <typename Real>
class CgSolve {
 public:
  // The plan is held by reference and must outlive the solve. For 2 rows of 1000 float samples,
  // vec_ is 8000 bytes and rows_ is 8; dT_ holds two Reals per bin and frame because the spectrum
  // is complex.
  CgSolve(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length, std::int32_t n_levels,
          const std::vector<CqtOctave>& plan, devptr_t taps, std::int32_t n_bins,
          std::int64_t frames, std::int32_t device, stream_t stream)
      : c_(c),
        y_(y),
        batch_(batch),
        length_(length),
        n_levels_(n_levels),
        plan_(plan),
        taps_(taps),
        n_bins_(n_bins),
        frames_(frames),
        device_(device),
        stream_(stream),
        vec_(static_cast<std::size_t>(batch) * static_cast<std::size_t>(length) * sizeof(Real)),
        rows_(static_cast<std::size_t>(batch) * sizeof(Real)),
        dzero_(take(vec_)),
        dT_(take(static_cast<std::size_t>(batch) * static_cast<std::size_t>(n_bins) *
                 static_cast<std::size_t>(frames) * 2 * sizeof(Real))),
        db_(take(vec_)),
        dr_(take(vec_)),
        dp_(take(vec_)),
        dq_(take(vec_)),
        rs_(take(rows_)),
        pap_(take(rows_)),
        rs_new_(take(rows_)),
        ab_y_(take(2 * rows_)),
        ab_r_(take(2 * rows_)),
        ab_p_(take(2 * rows_)) {}

  // Must run before start(): the four handles are null until then, and both start() and
  // iteration() launch through them.
  void fetch_kernels(device_handle_t dev) {
    vdot_ = fetch_fixed_kernel<Real, &codegen::gen_vdot_kernel>(dev);
    vaxpby_ = fetch_fixed_kernel<Real, &codegen::gen_vaxpby_kernel>(dev);
    alpha_ = fetch_fixed_kernel<Real, &codegen::gen_cgalpha_kernel>(dev);
    beta_ = fetch_fixed_kernel<Real, &codegen::gen_cgbeta_kernel>(dev);
  }

  // Steps before the iterations: the right-hand side, the starting residual and direction, rs.
  void start() {
    // Every adjoint call passes this buffer as its first argument, so it is zeroed before the
    // first of them and not written again here.
    check_gpu_result(memsetD8Async(dzero_.p, 0, vec_, stream_), kCqtSource, kZeroLine,
                     "memsetD8Async(dzero.p, 0, vec, (stream_t)stream)", nullptr);
    // Coefficients for one vaxpby call, laid out as all first factors and then all second ones:
    // for 2 rows, {-1, -1, 1, 1}.
    std::vector<Real> minus_ones_ones(static_cast<std::size_t>(2 * batch_), Real(1));
    for (std::int64_t b = 0; b < batch_; ++b) minus_ones_ones[static_cast<std::size_t>(b)] = -1;
    apply_adjoint(c_, db_.p, stream_);
    // The incoming contents of y are the starting guess, so the caller must have initialised it.
    // These two calls leave AᴴA y in dr_.
    apply_cqt(y_, dT_.p, stream_);
    apply_adjoint(dT_.p, dr_.p, stream_);
    // vaxpby overwrites its second operand, so Aᴴc is copied into p first and the subtraction
    // happens there.
    check_gpu_result(memcpyDtoDAsync(dp_.p, db_.p, vec_, stream_), kCqtSource, kCopyPLine,
                     "memcpyDtoDAsync(dp.p, db.p, vec, (stream_t)stream)", nullptr);
    check_gpu_result(
        memcpyHtoDAsync(ab_p_.p, minus_ones_ones.data(), 2 * rows_, stream_), kCqtSource,
        kSignsLine,
        "memcpyHtoDAsync(dab_p.p, minus_ones_ones.data(), 2 * B * sizeof(T), (stream_t)stream)",
        nullptr);
    // The host vector must outlive the copy.
    check_gpu_result(streamSynchronize(stream_), kCqtSource, kSignsSyncLine, kSyncText, nullptr);
    vaxpby(dr_.p, dp_.p, ab_p_.p, stream_);  // p = Aᴴ C − Aᴴ A y
    // Until here dr_ held AᴴA y; now it becomes the residual, which is also the first search
    // direction.
    check_gpu_result(memcpyDtoDAsync(dr_.p, dp_.p, vec_, stream_), kCqtSource, kCopyRLine,
                     "memcpyDtoDAsync(dr.p, dp.p, vec, (stream_t)stream)", nullptr);
    // The first iteration reads rs as its numerator, so it has to be in place before the loop or
    // the replay starts.
    vdot(dr_.p, dr_.p, rs_.p, stream_);
  }

  // One iteration on `s`; every coefficient comes from device memory.
  void iteration(stream_t s) {
    // q = AᴴA p, with dT_ as scratch for the spectrum between the two operators.
    apply_cqt(dp_.p, dT_.p, s);
    apply_adjoint(dT_.p, dq_.p, s);
    vdot(dp_.p, dq_.p, pap_.p, s);
    devptr_t rs = rs_.p, pap = pap_.p, ab_y = ab_y_.p, ab_r = ab_r_.p, ab_p = ab_p_.p,
             rs_new = rs_new_.p;
    // The narrowing cannot lose rows: start() has already gone through vaxpby, which refuses a
    // batch above 65535.
    auto nb = static_cast<std::int32_t>(batch_);
    // The conjugate gradient step is rs / pap: with rs = 8 and pap = 4 it is 2, so y gains 2p and
    // r loses 2q.
    void* alpha_args[] = {&rs, &pap, &ab_y, &ab_r, &nb};
    launch_rows(alpha_, alpha_args, "wispen_cgalpha", s);
    vaxpby(dp_.p, y_, ab_y_.p, s);
    vaxpby(dq_.p, dr_.p, ab_r_.p, s);
    vdot(dr_.p, dr_.p, rs_new_.p, s);
    // The direction factor is rs_new / rs: if rs falls from 8 to 2 it is 0.25, giving p = r +
    // 0.25p. Nothing in this method copies rs_new to rs, so the next iteration relies on what this
    // kernel leaves in rs.
    void* beta_args[] = {&rs_new, &rs, &ab_p, &nb};
    launch_rows(beta_, beta_args, "wispen_cgbeta", s);
    // Last, because the y update above still needs the old direction, and this overwrites p.
    vaxpby(dr_.p, dp_.p, ab_p_.p, s);
  }

  // Waits on the caller's stream only; replayed work is covered because replay() makes that stream
  // wait for the private one.
  void finish() {
    check_gpu_result(streamSynchronize(stream_), kCqtSource, kFinalSyncLine, kSyncText, nullptr);
  }

 private:
  DeviceBuffer take(std::size_t bytes) {
    return DeviceBuffer(device_acquire(bytes, stream_), stream_);
  }

  void apply_cqt(devptr_t in, devptr_t out, stream_t s) {
    if constexpr (sizeof(Real) == 8) {
      cqt_core_f64(in, out, batch_, length_, n_levels_, plan_, taps_, n_bins_, frames_, "complex",
                   kCqtEps, device_, s, 1, 1, nullptr);
    } else {
      cqt_core_f32(in, out, batch_, length_, n_levels_, plan_, taps_, n_bins_, frames_, "complex",
                   kCqtEps, device_, s, 1, 1, nullptr);
    }
  }

  void apply_adjoint(devptr_t in, devptr_t out, stream_t s) {
    if constexpr (sizeof(Real) == 8) {
      cqt_adjoint_core_f64(dzero_.p, in, out, batch_, length_, n_levels_, plan_, taps_, n_bins_,
                           frames_, "complex", kCqtEps, device_, s);
    } else {
      cqt_adjoint_core_f32(dzero_.p, in, out, batch_, length_, n_levels_, plan_, taps_, n_bins_,
                           frames_, "complex", kCqtEps, device_, s);
    }
  }

  // One block per batch row, each writing one scalar to out, so the row count is the grid width
  // and must fit 32 bits.
  void vdot(devptr_t u, devptr_t v, devptr_t out, stream_t s) {
    std::int64_t n = length_;
    void* args[] = {&u, &v, &out, &n};
    const auto& k = fixed_kernel<Real, &codegen::gen_vdot_kernel>();
    check_arg<std::runtime_error>(batch_ <= std::numeric_limits<std::uint32_t>::max(),
                                  "wispen_vdot: batch exceeds the grid");
    static_cast<void>(launch_kernel(vdot_, static_cast<std::uint32_t>(batch_), 1, kCgBlock,
                                    k.launch.shared_bytes, args, "wispen_vdot", s));
  }

  // Computes y = a·x + b·y in place with one (a, b) pair per row. Grid x spans the samples and
  // grid y the rows.
  void vaxpby(devptr_t x, devptr_t y, devptr_t ab, stream_t s) {
    // Compared as 64-bit counts: a batch of 2^32 + 1 rows is not one row.
    check_arg<std::runtime_error>(batch_ <= 65535, "wispen_vaxpby: batch exceeds grid.y limit");
    // The second factors start one row-array after the first, matching the 2 * rows_ bytes taken
    // for each coefficient buffer.
    devptr_t c = ab + rows_;
    std::int64_t n = length_;
    void* args[] = {&x, &y, &ab, &c, &n};
    // Rounds up so a partial block is still launched: 1000 samples need 4 blocks of 256.
    const auto gx = static_cast<std::uint32_t>((length_ + kCgBlock - 1) / kCgBlock);
    static_cast<void>(launch_kernel(vaxpby_, gx, static_cast<std::uint32_t>(batch_), kCgBlock, 0,
                                    args, "wispen_vaxpby", s));
  }

  // For kernels that handle one row per thread: 257 rows take 2 blocks. The last block can have
  // more threads than rows, which is why both argument lists end with the row count.
  void launch_rows(kernel_function_t fn, void** args, const char* name, stream_t s) {
    const auto gx = static_cast<std::uint32_t>((batch_ + kCgBlock - 1) / kCgBlock);
    static_cast<void>(launch_kernel(fn, gx, 1, kCgBlock, 0, args, name, s));
  }

  devptr_t c_, y_;
  std::int64_t batch_, length_;
  std::int32_t n_levels_;
  const std::vector<CqtOctave>& plan_;
  devptr_t taps_;
  std::int32_t n_bins_;
  std::int64_t frames_;
  std::int32_t device_;
  stream_t stream_;
  // Must stay declared after stream_ and before the buffers: members are initialised in
  // declaration order, and take() needs the stream and these sizes.
  std::size_t vec_, rows_;
  DeviceBuffer dzero_, dT_, db_, dr_, dp_, dq_, rs_, pap_, rs_new_, ab_y_, ab_r_, ab_p_;
  kernel_function_t vdot_ = nullptr, vaxpby_ = nullptr, alpha_ = nullptr, beta_ = nullptr;
};

// The private stream of the graph path. Its cached pool blocks (those the operators took while
// the iteration was captured, which the graph refers to) are freed once `synchronised` says the
// caller's stream, which the replays join, has finished; on an error they stay cached, as a
// replay may still be pending.
struct PrivateStream {
  stream_t cap = nullptr;
  bool synchronised = false;
  ~PrivateStream() {
    if (cap == nullptr) return;
    // Comes before the stream is destroyed, since the cached blocks are looked up by that stream's
    // handle.
    if (synchronised) device_free_cached(cap);
    static_cast<void>(streamDestroy(cap));
  }
};

// One iteration captured on `cap` and instantiated, or null when any step of that fails. The
// capture executes nothing.
template <typename Real>
graph_exec_t capture_iteration(CgSolve<Real>& solve, stream_t cap) {
  if (streamBeginCapture(cap, kRelaxedCapture) != 0) return nullptr;
  bool thrown = false;
  try {
    solve.iteration(cap);
  } catch (...) {
    thrown = true;  // the direct loop raises it again if it is not about capturing
  }
  graph_t graph = nullptr;
  // Ended even after a throw, so the stream does not stay in capture mode.
  const bool ended = streamEndCapture(cap, &graph) == 0;
  graph_exec_t exec = nullptr;
  if (ended && !thrown && graph != nullptr && graphInstantiate(&exec, graph) != 0) exec = nullptr;
  // The instantiated graph does not depend on its template, so the template can go at once.
  if (graph != nullptr) static_cast<void>(graphDestroy(graph));
  return exec;
}

// Replays `exec` n_iter times on `cap`, after and before the caller's stream by one event.
void replay(graph_exec_t exec, std::int32_t n_iter, stream_t cap, stream_t stream) {
  // Takes ownership of exec, so it and the event are released even when a check below throws; the
  // caller must not use exec afterwards.
  struct Owned {
    graph_exec_t exec;
    event_t ev = nullptr;
    ~Owned() {
      if (ev != nullptr) static_cast<void>(eventDestroy(ev));
      static_cast<void>(graphExecDestroy(exec));
    }
  } owned{exec};
  check_gpu_result(eventCreate(&owned.ev), kCqtSource, kEventCreateLine, "eventCreate(&ev)",
                   nullptr);
  // Holds the private stream back until the work start() queued on the caller's stream is done.
  check_gpu_result(eventRecord(owned.ev, stream), kCqtSource, kRecordLine,
                   "eventRecord(ev, (stream_t)stream)", nullptr);
  check_gpu_result(streamWaitEvent(cap, owned.ev), kCqtSource, kWaitLine,
                   "streamWaitEvent(cap, ev)", nullptr);
  for (std::int32_t i = 0; i < n_iter; ++i) {
    check_gpu_result(graphLaunch(exec, cap), kCqtSource, kGraphLaunchLine, "graphLaunch(exec, cap)",
                     nullptr);
  }
  // Reusing the event is fine: the earlier wait refers to the record made before it, not to this
  // one.
  check_gpu_result(eventRecord(owned.ev, cap), kCqtSource, kRecordCapLine, "eventRecord(ev, cap)",
                   nullptr);
  check_gpu_result(streamWaitEvent(stream, owned.ev), kCqtSource, kWaitCapLine,
                   "streamWaitEvent((stream_t)stream, ev)", nullptr);
}

}  // namespace

void icqt_cg_check_arguments(std::int64_t batch, std::int64_t length, std::int32_t n_levels,
                             const std::vector<CqtOctave>& plan, std::int32_t n_bins,
                             std::int64_t frames, std::int32_t n_iter) {
  static_cast<void>(n_iter);  // any count: none at or below zero
  static_cast<void>(cqt_checked_levels(batch, length, n_levels, plan, n_bins, frames));
}

template <typename Real>
void icqt_cg_core(devptr_t c, devptr_t y, std::int64_t batch, std::int64_t length,
                  std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                  std::int32_t n_bins, std::int64_t frames, std::int32_t n_iter,
                  std::int32_t device, stream_t stream) {
  // Runs before the empty return below, so bad arguments are refused even for an empty batch.
  icqt_cg_check_arguments(batch, length, n_levels, plan, n_bins, frames, n_iter);
  const device_handle_t dev = ensure_device(device);
  if (batch == 0 || length == 0) return;
  CgSolve<Real> solve(c, y, batch, length, n_levels, plan, taps, n_bins, frames, device, stream);
  solve.fetch_kernels(dev);
  solve.start();
  // Declared after solve and therefore destroyed first, while the solver's buffers still exist.
  PrivateStream priv;
  graph_exec_t exec = nullptr;
  // A single iteration gains nothing from capture and runs directly. With n_iter = 5, the
  // iteration is captured once and replayed five times, as capturing itself executes nothing.
  if (n_iter >= 2 && streamCreate(&priv.cap, kNonBlocking) == 0) {
    exec = capture_iteration(solve, priv.cap);
  } else {
    // Whatever a failed create left in the handle is cleared, so the destructor skips it.
    priv.cap = nullptr;
  }
  if (exec != nullptr) {
    replay(exec, n_iter, priv.cap, stream);
  } else {
    // A count of zero or less leaves y as it came in, though start() has still run.
    for (std::int32_t i = 0; i < n_iter; ++i) solve.iteration(stream);
  }
  solve.finish();
  // Reached only if finish() did not throw, which is the condition for freeing the captured
  // blocks.
  priv.synchronised = true;
}

template void icqt_cg_core<double>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                   const std::vector<CqtOctave>&, devptr_t, std::int32_t,
                                   std::int64_t, std::int32_t, std::int32_t, stream_t);
template void icqt_cg_core<float>(devptr_t, devptr_t, std::int64_t, std::int64_t, std::int32_t,
                                  const std::vector<CqtOctave>&, devptr_t, std::int32_t,
                                  std::int64_t, std::int32_t, std::int32_t, stream_t);

}  // namespace wispen
