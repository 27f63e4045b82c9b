// The CQT gradient driver. All checks run before the first device call, so a refused plan
// (a level outside the cascade, an octave with fewer frames than the gradient has, rows past
// n_bins) neither reads nor writes out of bounds nor leaves work half enqueued. The complex kind
// is linear: it skips the forward decimation and the spectrum recomputation. Per-octave blocks
// are taken and given back octave by octave; the forward level signals and the level gradients
// live for the whole call. A row the octave does not own (another octave overwrote it in the
// forward) reads a zero gradient: the octave's rows of g are copied into a block of their own
// with the foreign rows cleared, which only plans with overlapping octaves pay for.
#include "cuda_like/ops/adjoint/cqt_adjoint_driver.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

#include "codegen/kernels/cqt/cqt_gradient_kernels.h"
#include "codegen/kernels/cqt/cqt_kernels.h"
#include "codegen/output_kind.h"
#include "common/checks.h"
#include "common/modes/window_kind.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/adjoint/stft_adjoint_driver.h"
#include "cuda_like/ops/cqt/cqt_driver.h"
#include "cuda_like/ops/stft/stft_driver.h"
#include "cuda_like/ops/window_tables.h"
#include "cuda_like/tables.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Source positions of the checked fills and copies, as their error messages name them.
constexpr int kCqtAdjointTopFillLine = 598;
constexpr int kCqtAdjointPadFillLine = 620;
constexpr int kCqtAdjointPadCopyLine = 630;
constexpr int kCqtAdjointSpecFillLine = 654;
constexpr int kCqtAdjointOwnFillLine = 662;
constexpr int kCqtAdjointOwnCopyLine = 671;
constexpr std::uint32_t kCqtAdjointBlock = codegen::kCqtBlock;
constexpr std::int64_t kCqtAdjointMaxGridY = 65535;

template <typename Real>
constexpr Precision kCqtAdjointPrec = sizeof(Real) == 8 ? Precision::kDouble : Precision::kFloat;

// The boxcar window of the octave transforms: frames are not windowed.
WindowArg cqt_adjoint_boxcar() {
  WindowArg w;
  w.tag = window_name_tag(WindowKind::kBoxcar);
  w.kind = WindowKind::kBoxcar;
  return w;
}

std::uint32_t cqt_adjoint_grid(std::int64_t count) {
  return static_cast<std::uint32_t>((count + kCqtAdjointBlock - 1) / kCqtAdjointBlock);
}

DeviceBuffer cqt_adjoint_take(std::int64_t elems, std::size_t es, stream_t stream) {
  return DeviceBuffer(device_acquire(static_cast<std::size_t>(elems) * es, stream), stream);
}

// The frame count of an octave over a level of len samples padded by n_fft/2 on each side.
std::int64_t cqt_adjoint_octave_frames(const CqtOctave& o, std::int64_t len) {
  const std::int64_t plen = len + 2 * static_cast<std::int64_t>(o.n_fft / 2);
  return (plen - o.n_fft) / o.hop + 1;
}

// Device-to-device 2-D copy of `height` rows of `width` bytes.
void cqt_adjoint_copy2d(devptr_t src, std::size_t src_pitch, devptr_t dst, std::size_t dst_pitch,
                        std::size_t width, std::size_t height, int line, stream_t stream) {
  copy2d_t c{};
  c.srcMemoryType = kDeviceMemoryType;
  c.srcDevice = src;
  c.srcPitch = src_pitch;
  c.dstMemoryType = kDeviceMemoryType;
  c.dstDevice = dst;
  c.dstPitch = dst_pitch;
  c.WidthInBytes = width;
  c.Height = height;
  check_gpu_result(memcpy2DAsync(&c, stream), kAdjointSource, line,
                   "memcpy2DAsync(&c, (stream_t)stream)", nullptr);
}

// The kernels of one call, looked up once.
struct CqtAdjointKernels {
  kernel_function_t gc = nullptr;
  kernel_function_t radj = nullptr;
  kernel_function_t addsl = nullptr;
  kernel_function_t hbadj = nullptr;
};

// Everything one octave's pass reads.
struct CqtAdjointCall {
  std::int64_t batch;
  std::int32_t n_bins;
  std::int64_t frames;
  int kind;
  double eps;
  std::int32_t device;
  stream_t stream;
  devptr_t g;
};

// One octave o on level signal s (len samples, null for the complex kind): its contribution is
// added into the level gradient glev. owned[k]: whether kernel row k receives its gradient.
template <typename Real>
void cqt_adjoint_octave(const CqtAdjointCall& c, const CqtAdjointKernels& kernels,
                        const CqtOctave& o, const std::vector<char>& owned, devptr_t s,
                        std::int64_t len, devptr_t glev) {
  constexpr std::size_t es = sizeof(Real);
  const std::int64_t B = c.batch;
  const std::int32_t pad = o.n_fft / 2;
  const std::int32_t nb = pad + 1;
  const std::int64_t plen = len + 2 * static_cast<std::int64_t>(pad);
  const std::int64_t nfl = cqt_adjoint_octave_frames(o, len);
  const WindowArg box = cqt_adjoint_boxcar();
  const std::size_t ge = c.kind == 0 ? 2 * es : es;  // bytes of one element of g

  DeviceBuffer spec;
  if (c.kind != 0) {
    DeviceBuffer padded = cqt_adjoint_take(B * plen, es, c.stream);
    check_gpu_result(memsetD8Async(padded.p, 0, static_cast<std::size_t>(B * plen) * es, c.stream),
                     kAdjointSource, kCqtAdjointPadFillLine,
                     "memsetD8Async(padded.p, 0, (size_t)B * plen * sizeof(T), (stream_t)stream)",
                     nullptr);
    cqt_adjoint_copy2d(s, static_cast<std::size_t>(len) * es, padded.p + pad * es,
                       static_cast<std::size_t>(plen) * es, static_cast<std::size_t>(len) * es,
                       static_cast<std::size_t>(B), kCqtAdjointPadCopyLine, c.stream);
    spec = cqt_adjoint_take(B * nfl * nb, 2 * es, c.stream);
    stft_core<Real>(padded.p, spec.p, B, plen, o.n_fft, o.hop, false, "complex", 0.0, box, false,
                    c.device, c.stream, nullptr, false);
  }

  // The octave's rows of g, with the rows another octave owns cleared, when there are such.
  devptr_t g = c.g;
  std::int32_t g_rows = c.n_bins;
  std::int32_t g_row0 = o.row_lo;
  DeviceBuffer own;
  if (std::find(owned.begin(), owned.end(), char{0}) != owned.end()) {
    const std::size_t bytes = static_cast<std::size_t>(B * o.rows * c.frames) * ge;
    own = DeviceBuffer(device_acquire(bytes, c.stream), c.stream);
    check_gpu_result(
        memsetD8Async(own.p, 0, bytes, c.stream), kAdjointSource, kCqtAdjointOwnFillLine,
        "memsetD8Async(own.p, 0, (size_t)B * rows * nf * esz, (stream_t)stream)", nullptr);
    const std::size_t row_bytes = static_cast<std::size_t>(c.frames) * ge;
    for (std::int32_t k0 = 0; k0 < o.rows;) {
      if (!owned[k0]) {
        ++k0;
        continue;
      }
      std::int32_t k1 = k0;
      while (k1 < o.rows && owned[k1]) ++k1;
      cqt_adjoint_copy2d(c.g + (static_cast<std::size_t>(o.row_lo) + k0) * row_bytes,
                         static_cast<std::size_t>(c.n_bins) * row_bytes,
                         own.p + static_cast<std::size_t>(k0) * row_bytes,
                         static_cast<std::size_t>(o.rows) * row_bytes, (k1 - k0) * row_bytes,
                         static_cast<std::size_t>(B), kCqtAdjointOwnCopyLine, c.stream);
      k0 = k1;
    }
    g = own.p;
    g_rows = o.rows;
    g_row0 = 0;
  }

  DeviceBuffer gc = cqt_adjoint_take(B * o.rows * c.frames, 2 * es, c.stream);
  {
    devptr_t sp = spec.p, gcp = gc.p, br = o.re, bi = o.im, blo = o.blo, bhi = o.bhi;
    std::int64_t nfl_a = nfl, nf = c.frames;
    std::int32_t nb_a = nb, rows = o.rows, n_bins = g_rows, row_lo = g_row0;
    Real eps = static_cast<Real>(c.eps);
    void* args[] = {&sp,   &gcp, &g,      &br,     &bi,  &nfl_a, &nb_a,
                    &rows, &nf,  &n_bins, &row_lo, &eps, &blo,   &bhi};
    launch_kernel(kernels.gc, cqt_adjoint_grid(c.frames * o.rows), static_cast<std::uint32_t>(B),
                  kCqtAdjointBlock, 0, args, "wispen_cqtgc", c.stream);
  }
  own = DeviceBuffer();
  spec = DeviceBuffer();

  const std::size_t gs_bytes = static_cast<std::size_t>(B * nfl * nb) * 2 * es;
  DeviceBuffer gS(device_acquire(gs_bytes, c.stream), c.stream);
  check_gpu_result(
      memsetD8Async(gS.p, 0, gs_bytes, c.stream), kAdjointSource, kCqtAdjointSpecFillLine,
      "memsetD8Async(gS.p, 0, (size_t)B * nfl * nb * 2 * sizeof(T), (stream_t)stream)", nullptr);
  {
    devptr_t gcp = gc.p, gsp = gS.p, br = o.re, bi = o.im, klo = o.klo, khi = o.khi;
    std::int64_t nfl_a = nfl, nf = c.frames;
    std::int32_t nb_a = nb, rows = o.rows;
    void* args[] = {&gcp, &gsp, &br, &bi, &nfl_a, &nb_a, &rows, &nf, &klo, &khi};
    launch_kernel(kernels.radj, cqt_adjoint_grid(c.frames * nb), static_cast<std::uint32_t>(B),
                  kCqtAdjointBlock, 0, args, "wispen_cqtradj", c.stream);
  }
  gc = DeviceBuffer();

  DeviceBuffer sg = cqt_adjoint_take(B * plen, es, c.stream);
  stft_adjoint_core<Real>(gS.p, sg.p, B, nb, static_cast<std::int32_t>(nfl), nb * nfl, 1, nb,
                          o.n_fft, o.hop, false, plen, box, false, c.device, c.stream);
  {
    devptr_t sgp = sg.p, gl = glev;
    std::int64_t plen_a = plen, n = len;
    std::int32_t pad_a = pad;
    void* args[] = {&sgp, &gl, &plen_a, &pad_a, &n};
    launch_kernel(kernels.addsl, cqt_adjoint_grid(len), static_cast<std::uint32_t>(B),
                  kCqtAdjointBlock, 0, args, "wispen_cqtaddsl", c.stream);
  }
}

}  // namespace

std::vector<std::int32_t> cqt_row_owners(const std::vector<CqtOctave>& plan, std::int32_t n_levels,
                                         std::int32_t n_bins) {
  std::vector<std::int32_t> owner(static_cast<std::size_t>(std::max(n_bins, 0)), -1);
  for (std::int32_t level = 0; level < n_levels; ++level) {
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const CqtOctave& o = plan[i];
      if (o.level != level) continue;
      const std::int64_t lo = std::max<std::int64_t>(o.row_lo, 0);
      const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(o.row_lo) + o.rows,
                                                     static_cast<std::int64_t>(owner.size()));
      for (std::int64_t r = lo; r < hi; ++r) owner[r] = static_cast<std::int32_t>(i);
    }
  }
  return owner;
}

std::vector<std::int64_t> cqt_adjoint_check(std::int64_t batch, std::int64_t length,
                                            std::int32_t n_levels,
                                            const std::vector<CqtOctave>& plan, std::int32_t n_bins,
                                            std::int64_t frames, int kind) {
  std::vector<std::int64_t> lens =
      cqt_checked_levels(batch, length, n_levels, plan, n_bins, frames);
  bool top_octave = false;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const CqtOctave& o = plan[i];
    // The STFT adjoint takes the octave's frame count as a 32-bit value.
    check_arg(cqt_adjoint_octave_frames(o, lens[static_cast<std::size_t>(o.level)]) <=
                  std::numeric_limits<std::int32_t>::max(),
              "cqt: octave " + std::to_string(i) + ": more than 2147483647 frames on its level");
    top_octave = top_octave || o.level == n_levels - 1;
  }
  if (batch == 0 || length == 0 || frames == 0 || plan.empty()) return lens;
  // The first kernel of the call names the grid refusal, as it would if it were launched.
  const char* first = nullptr;
  if (kind != 0 && n_levels >= 2) {
    first = "wispen_hbdec";
  } else if (top_octave) {
    first = "wispen_cqtgc";
  } else {
    first = "wispen_hbadj";  // n_levels >= 2: the top level has no octave
  }
  check_arg<std::runtime_error>(batch <= kCqtAdjointMaxGridY,
                                std::string(first) + ": batch exceeds grid.y limit");
  return lens;
}

template <typename Real>
void cqt_adjoint_core(devptr_t x, devptr_t g, devptr_t gx, std::int64_t batch, std::int64_t length,
                      std::int32_t n_levels, const std::vector<CqtOctave>& plan, devptr_t taps,
                      std::int32_t n_bins, std::int64_t frames, std::string_view output, double eps,
                      std::int32_t device, stream_t stream) {
  constexpr std::size_t es = sizeof(Real);
  constexpr int P = static_cast<int>(kCqtAdjointPrec<Real>);
  const OutputKind kind_enum = codegen::parse_output_kind(output);
  const int kind = static_cast<int>(kind_enum);
  const std::vector<std::int64_t> lens =
      cqt_adjoint_check(batch, length, n_levels, plan, n_bins, frames, kind);
  if (batch == 0 || length == 0) return;
  const device_handle_t dev = ensure_device(device);
  const auto L = static_cast<std::size_t>(n_levels);
  if (frames == 0 || plan.empty()) {
    // No coefficient depends on the signal: the gradient is zero.
    check_gpu_result(memsetD8Async(gx, 0, static_cast<std::size_t>(batch * length) * es, stream),
                     kAdjointSource, kCqtAdjointTopFillLine,
                     "memsetD8Async(glp[l], 0, (size_t)B * lens[l] * sizeof(T), (stream_t)stream)",
                     nullptr);
    return;
  }

  // Forward level signals, for the kinds whose chain rule reads the coefficients.
  std::vector<DeviceBuffer> levels(L);
  std::vector<devptr_t> sig(L, 0);
  sig[0] = x;
  if (kind != 0 && n_levels >= 2) {
    const kernel_function_t hbdec = get_function(
        "cqt_hbdec_" + std::to_string(P) + "_" + std::to_string(P), dev,
        [] {
          return codegen::gen_hbdec_kernel(kCqtAdjointPrec<Real>, kCqtAdjointPrec<Real>,
                                           kernel_dialect())
              .source;
        },
        "wispen_hbdec");
    for (std::size_t l = 1; l < L; ++l) {
      levels[l] = cqt_adjoint_take(batch * lens[l], es, stream);
      sig[l] = levels[l].p;
      devptr_t in = sig[l - 1], out = sig[l], tp = taps;
      std::int64_t n = lens[l - 1], on = lens[l];
      void* args[] = {&in, &out, &tp, &n, &on};
      launch_kernel(hbdec, cqt_adjoint_grid(on), static_cast<std::uint32_t>(batch),
                    kCqtAdjointBlock, 0, args, "wispen_hbdec", stream);
    }
  }

  // Octaves by level, in plan order; which of their rows the forward kept.
  const std::vector<std::int32_t> owner = cqt_row_owners(plan, n_levels, n_bins);
  std::vector<std::vector<std::size_t>> by_level(L);
  std::vector<std::vector<char>> owned(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    by_level[static_cast<std::size_t>(plan[i].level)].push_back(i);
    owned[i].resize(static_cast<std::size_t>(plan[i].rows));
    for (std::int32_t k = 0; k < plan[i].rows; ++k) {
      owned[i][k] =
          owner[static_cast<std::size_t>(plan[i].row_lo + k)] == static_cast<std::int32_t>(i);
    }
  }

  CqtAdjointKernels kernels;
  std::string gc_key = "cqt_gc_" + std::to_string(P) + "_" + std::to_string(kind);
  if (kind_enum == OutputKind::kDb) gc_key += "_e" + double_bits_hex(eps);
  kernels.gc = get_function(
      gc_key, dev,
      [kind_enum] {
        return codegen::gen_cqtgc_kernel(kCqtAdjointPrec<Real>, kind_enum, kernel_dialect()).source;
      },
      "wispen_cqtgc");
  kernels.radj = get_function(
      "cqt_radj_" + std::to_string(P), dev,
      [] { return codegen::gen_cqtradj_kernel(kCqtAdjointPrec<Real>, kernel_dialect()).source; },
      "wispen_cqtradj");
  kernels.addsl = get_function(
      "cqt_addsl_" + std::to_string(P), dev,
      [] { return codegen::gen_cqtaddsl_kernel(kCqtAdjointPrec<Real>, kernel_dialect()).source; },
      "wispen_cqtaddsl");
  if (n_levels >= 2) {
    kernels.hbadj = get_function(
        "cqt_hbadj_" + std::to_string(P), dev,
        [] { return codegen::gen_hbadj_kernel(kCqtAdjointPrec<Real>, kernel_dialect()).source; },
        "wispen_hbadj");
  }

  std::vector<DeviceBuffer> grads(L);
  std::vector<devptr_t> glp(L, 0);
  glp[0] = gx;
  for (std::size_t l = 1; l < L; ++l) {
    grads[l] = cqt_adjoint_take(batch * lens[l], es, stream);
    glp[l] = grads[l].p;
  }

  const CqtAdjointCall call{batch, n_bins, frames, kind, eps, device, stream, g};
  for (std::size_t l = L; l-- > 0;) {
    if (l == L - 1) {
      check_gpu_result(
          memsetD8Async(glp[l], 0, static_cast<std::size_t>(batch * lens[l]) * es, stream),
          kAdjointSource, kCqtAdjointTopFillLine,
          "memsetD8Async(glp[l], 0, (size_t)B * lens[l] * sizeof(T), (stream_t)stream)", nullptr);
    } else {
      devptr_t gout = glp[l + 1], gin = glp[l], tp = taps;
      std::int64_t n = lens[l], on = lens[l + 1];
      void* args[] = {&gout, &gin, &tp, &n, &on};
      launch_kernel(kernels.hbadj, cqt_adjoint_grid(n), static_cast<std::uint32_t>(batch),
                    kCqtAdjointBlock, 0, args, "wispen_hbadj", stream);
    }
    for (const std::size_t i : by_level[l]) {
      cqt_adjoint_octave<Real>(call, kernels, plan[i], owned[i], sig[l], lens[l], glp[l]);
    }
  }
}

#define WISPEN_CQT_ADJOINT_INSTANCES(Real)                                                       \
  template void cqt_adjoint_core<Real>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t, \
                                       std::int32_t, const std::vector<CqtOctave>&, devptr_t,    \
                                       std::int32_t, std::int64_t, std::string_view, double,     \
                                       std::int32_t, stream_t);
WISPEN_CQT_ADJOINT_INSTANCES(double)
WISPEN_CQT_ADJOINT_INSTANCES(float)
#undef WISPEN_CQT_ADJOINT_INSTANCES

}  // namespace wispen
