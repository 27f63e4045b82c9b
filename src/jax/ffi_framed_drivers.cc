/*
 * Turns decoded buffers into raw-pointer calls on the engine kernels, once per precision. Each
 * exported f64 or f32 function forwards to one template in the unnamed namespace, which copies the
 * window into a local vector, takes the sizes from the buffer dimensions and casts the untyped
 * data pointers to Real or std::complex<Real>. Those casts are unchecked, so a caller must pick
 * the suffix from the element type it has already verified. The mel drivers also derive sparse
 * bands from the plan on each call, while the cepstra drivers borrow bands and DCT tables that the
 * plan already holds in both precisions.
 */
#include "jax/ffi_framed_drivers.h"

#include <complex>
#include <vector>

#include "engine/framed/backproject.h"
#include "engine/framed/cepstra.h"
#include "engine/framed/griffinlim.h"
#include "engine/framed/istft.h"
#include "engine/framed/mel.h"
#include "jax/ffi_typed_drivers.h"

namespace wispen {
namespace {

// Picks the window loader by the size of Real, so the window is delivered in the kernel's
// precision whatever type its buffer has. The caller owns the returned vector and must keep it
// alive while a kernel reads w.data().
template <typename Real>
std::vector<Real> load_window(const BufferView& window, std::int32_t n) {
  // The choice has to be if constexpr: the two loaders return vectors of different element types,
  // so a plain if would leave a return statement that does not compile for either Real.
  if constexpr (sizeof(Real) == 8) {
    return load_window_f64(window, n);
  } else {
    return load_window_f32(window, n);
  }
}

// Inverse transform of a bins-major spectrum. The frame count is read from the last dimension,
// whereas out_len comes from the caller and must match the row length of the result buffer.
template <typename Real>
void istft_typed(const BufferView& spectrum, const BufferView& window, const BufferView& result,
                 std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t out_len) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  const std::int64_t frames = spectrum.dims[2];
  // The three values after out_len describe the spectrum layout as element steps between batches,
  // bins and frames. With 257 bins and 10 frames they are 2570, 10 and 1, so bin k of frame t in
  // batch b sits at b * 2570 + k * 10 + t.
  istft_kernel<Real>(static_cast<const std::complex<Real>*>(spectrum.data), spectrum.dims[0],
                     frames, w.data(), n_fft, hop, center, static_cast<Real*>(result.data), out_len,
                     spectrum.dims[1] * frames, frames, 1, nullptr, nullptr);
}

// Works in the opposite direction to istft_typed: the signal length is read from g.dims[1], and
// the frame count nf has to be passed in because a real signal gradient does not reveal it. The
// result must hold nf frames per batch.
template <typename Real>
void istft_adjoint_typed(const BufferView& g, const BufferView& window, const BufferView& result,
                         std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t nf) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  istft_adjoint_kernel<Real>(static_cast<const Real*>(g.data), g.dims[0], nf, w.data(), n_fft, hop,
                             center, g.dims[1], static_cast<std::complex<Real>*>(result.data));
}

// The frame count comes from the cotangent's last dimension, but the signal length is an argument,
// since the same number of frames can arise from several lengths. No signal is needed here, unlike
// in the mode variant below.
template <typename Real>
void stft_adjoint_typed(const BufferView& cot, const BufferView& window, const BufferView& out,
                        std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t length) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  stft_adjoint_kernel<Real>(cot.dims[0], cot.dims[2], w.data(), n_fft, hop, center, length,
                            static_cast<Real*>(out.data),
                            static_cast<const std::complex<Real>*>(cot.data));
}

// Adjoint for the real-valued output kinds. It takes the original signal x as well as the
// cotangent, and x supplies the batch count and length while g supplies the frame count, so both
// buffers must agree on the batch.
template <typename Real>
void stft_adjoint_mode_typed(const BufferView& g, const BufferView& x, const BufferView& window,
                             const BufferView& out, std::int32_t n_fft, std::int32_t hop,
                             bool center, OutputKind kind, double eps) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  // eps is narrowed to Real here. In the float driver a value too small for float, such as 1e-50,
  // rounds to 0 before the kernel sees it.
  stft_adjoint_mode_kernel<Real>(static_cast<const Real*>(x.data), x.dims[0], g.dims[2], w.data(),
                                 n_fft, hop, center, x.dims[1], static_cast<Real*>(out.data),
                                 static_cast<const Real*>(g.data), kind, static_cast<Real>(eps));
}

// Magnitude and phase are frame-major, so the frame count is dims[1] here and not dims[2] as in
// the STFT and iSTFT drivers above.
template <typename Real>
void griffinlim_typed(const BufferView& s, const BufferView& phase, const BufferView& window,
                      const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                      std::int32_t n_iter, double momentum, std::int64_t length) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  const std::int64_t frames = s.dims[1];
  // The row length is derived again from the framing and the requested length instead of being
  // read from the result buffer. The buffer must therefore have been sized with the same
  // griffinlim_out_len, or the kernel's idea of a row would differ from the allocation.
  const std::int64_t out_len = griffinlim_out_len(frames, n_fft, hop, center, length);
  griffinlim_kernel<Real>(static_cast<const Real*>(s.data),
                          static_cast<const std::complex<Real>*>(phase.data), w.data(), s.dims[0],
                          frames, n_fft, hop, center, n_iter, momentum, out_len,
                          static_cast<Real*>(out.data));
}

// Builds the sparse form of the plan's weight matrix in the requested precision. The vector is new
// on every call, so its cost recurs with each mel execution and the caller has to keep it alive
// for the kernel.
template <typename Real>
std::vector<SparseBand<Real>> bands_of(const MelPlan& plan) {
  if constexpr (sizeof(Real) == 8) {
    return sparse_bands_f64(plan.weights.data(), plan.n_bands, plan.n_bins);
  } else {
    return sparse_bands_f32(plan.weights.data(), plan.n_bands, plan.n_bins);
  }
}

// Forward mel driver. The kernel learns of the output kind through a single flag, so every kind
// other than kDb takes the same path; power and eps stay double in both precisions.
template <typename Real>
void mel_typed(const BufferView& x, const BufferView& window, const MelPlan& plan,
               const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
               OutputKind kind, double power, double eps) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  const std::vector<SparseBand<Real>> bands = bands_of<Real>(plan);
  mel_kernel<Real>(static_cast<const Real*>(x.data), x.dims[0], x.dims[1], w.data(), bands, n_fft,
                   hop, center, kind == OutputKind::kDb, power, eps, static_cast<Real*>(out.data));
}

// Mel adjoint driver. The cotangent is band-major, the transpose of the frame-major layout the
// forward driver writes, so its layout is described to the kernel through explicit strides in a
// view.
template <typename Real>
void mel_adjoint_typed(const BufferView& g, const BufferView& x, const BufferView& window,
                       const MelPlan& plan, const BufferView& out, std::int32_t n_fft,
                       std::int32_t hop, bool center, OutputKind kind, double power, double eps) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  const std::vector<SparseBand<Real>> bands = bands_of<Real>(plan);
  MelCotangentView<Real> view;
  view.n_bins = n_fft / 2 + 1;
  // Exact comparison is enough because the checks admit just the powers 1 and 2; power 2 leaves
  // the flag false.
  view.magnitude = power == 1.0;
  view.frames = g.dims[2];
  // The view borrows both the local band vector and the cotangent buffer, so it must not outlive
  // this call.
  view.bands = &bands;
  view.cotangent = static_cast<const Real*>(g.data);
  // The cast widens the band count before the multiplication, keeping the product in 64 bits. With
  // 80 bands and 100 frames the batch stride is 8000 and the band stride 100, so band 3, frame 7
  // of batch 1 is element 8000 + 300 + 7 = 8307.
  view.batch_stride = static_cast<std::int64_t>(bands.size()) * view.frames;
  view.band_stride = view.frames;
  view.frame_stride = 1;
  view.is_db = kind == OutputKind::kDb;
  view.eps = static_cast<Real>(eps);
  mel_adjoint_kernel<Real>(static_cast<const Real*>(x.data), x.dims[0], w.data(), n_fft, hop,
                           center, x.dims[1], static_cast<Real*>(out.data), view);
}

// Returns a reference into the plan, not a copy, so the plan must stay alive and unchanged until
// the kernel returns.
template <typename Real>
const std::vector<SparseBand<Real>>& cepstra_bands(const CepstraPlan& plan) {
  if constexpr (sizeof(Real) == 8) {
    return plan.bands_f64;
  } else {
    return plan.bands_f32;
  }
}

// Borrowed pointer to the plan's DCT table in the matching precision, under the same lifetime rule
// as the bands.
template <typename Real>
const Real* cepstra_dct(const CepstraPlan& plan) {
  if constexpr (sizeof(Real) == 8) {
    return plan.dct_f64.data();
  } else {
    return plan.dct_f32.data();
  }
}

// Forward cepstra driver. The window is the one table loaded per call; n_out is taken from the
// plan, so the result buffer must have been shaped for that same plan.
template <typename Real>
void cepstra_typed(const BufferView& x, const BufferView& window, const CepstraPlan& plan,
                   const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                   double top_db, double eps) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  cepstra_kernel<Real>(static_cast<const Real*>(x.data), x.dims[0], x.dims[1], w.data(),
                       cepstra_bands<Real>(plan), n_fft, hop, center, cepstra_dct<Real>(plan),
                       plan.n_out, top_db, eps, static_cast<Real*>(out.data));
}

// Batch count and signal length come from x, and no frame count is passed to the kernel. The
// cotangent's frame dimension must therefore agree with the framing implied by x, n_fft, hop and
// center.
template <typename Real>
void cepstra_adjoint_typed(const BufferView& gc, const BufferView& x, const BufferView& window,
                           const CepstraPlan& plan, const BufferView& out, std::int32_t n_fft,
                           std::int32_t hop, bool center, double top_db, double eps) {
  const std::vector<Real> w = load_window<Real>(window, n_fft);
  cepstra_adjoint_kernel<Real>(static_cast<const Real*>(gc.data), static_cast<const Real*>(x.data),
                               x.dims[0], x.dims[1], w.data(), cepstra_bands<Real>(plan), n_fft,
                               hop, center, cepstra_dct<Real>(plan), plan.n_out, top_db, eps,
                               static_cast<Real*>(out.data));
}

}  // namespace

// The templates have internal linkage, so these plain functions are what other translation units
// link against. A change to a template's parameters has to be repeated in both of its wrappers and
// in the header.
void cepstra_typed_f64(const BufferView& x, const BufferView& window, const CepstraPlan& plan,
                       const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                       double top_db, double eps) {
  cepstra_typed<double>(x, window, plan, out, n_fft, hop, center, top_db, eps);
}
void cepstra_typed_f32(const BufferView& x, const BufferView& window, const CepstraPlan& plan,
                       const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                       double top_db, double eps) {
  cepstra_typed<float>(x, window, plan, out, n_fft, hop, center, top_db, eps);
}
void cepstra_adjoint_typed_f64(const BufferView& gc, const BufferView& x, const BufferView& window,
                               const CepstraPlan& plan, const BufferView& out, std::int32_t n_fft,
                               std::int32_t hop, bool center, double top_db, double eps) {
  cepstra_adjoint_typed<double>(gc, x, window, plan, out, n_fft, hop, center, top_db, eps);
}
void cepstra_adjoint_typed_f32(const BufferView& gc, const BufferView& x, const BufferView& window,
                               const CepstraPlan& plan, const BufferView& out, std::int32_t n_fft,
                               std::int32_t hop, bool center, double top_db, double eps) {
  cepstra_adjoint_typed<float>(gc, x, window, plan, out, n_fft, hop, center, top_db, eps);
}

// For mel, kind and power are independent inputs: power selects magnitude or power bands, and kind
// decides whether decibel handling applies on top.
void mel_typed_f64(const BufferView& x, const BufferView& window, const MelPlan& plan,
                   const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                   OutputKind kind, double power, double eps) {
  mel_typed<double>(x, window, plan, out, n_fft, hop, center, kind, power, eps);
}
void mel_typed_f32(const BufferView& x, const BufferView& window, const MelPlan& plan,
                   const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                   OutputKind kind, double power, double eps) {
  mel_typed<float>(x, window, plan, out, n_fft, hop, center, kind, power, eps);
}
void mel_adjoint_typed_f64(const BufferView& g, const BufferView& x, const BufferView& window,
                           const MelPlan& plan, const BufferView& out, std::int32_t n_fft,
                           std::int32_t hop, bool center, OutputKind kind, double power,
                           double eps) {
  mel_adjoint_typed<double>(g, x, window, plan, out, n_fft, hop, center, kind, power, eps);
}
void mel_adjoint_typed_f32(const BufferView& g, const BufferView& x, const BufferView& window,
                           const MelPlan& plan, const BufferView& out, std::int32_t n_fft,
                           std::int32_t hop, bool center, OutputKind kind, double power,
                           double eps) {
  mel_adjoint_typed<float>(g, x, window, plan, out, n_fft, hop, center, kind, power, eps);
}

// The length argument is forwarded as given, and the template resolves it to the actual row
// length.
void griffinlim_typed_f64(const BufferView& s, const BufferView& phase, const BufferView& window,
                          const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                          std::int32_t n_iter, double momentum, std::int64_t length) {
  griffinlim_typed<double>(s, phase, window, out, n_fft, hop, center, n_iter, momentum, length);
}
void griffinlim_typed_f32(const BufferView& s, const BufferView& phase, const BufferView& window,
                          const BufferView& out, std::int32_t n_fft, std::int32_t hop, bool center,
                          std::int32_t n_iter, double momentum, std::int64_t length) {
  griffinlim_typed<float>(s, phase, window, out, n_fft, hop, center, n_iter, momentum, length);
}

void stft_adjoint_typed_f64(const BufferView& cot, const BufferView& window, const BufferView& out,
                            std::int32_t n_fft, std::int32_t hop, bool center,
                            std::int64_t length) {
  stft_adjoint_typed<double>(cot, window, out, n_fft, hop, center, length);
}
void stft_adjoint_typed_f32(const BufferView& cot, const BufferView& window, const BufferView& out,
                            std::int32_t n_fft, std::int32_t hop, bool center,
                            std::int64_t length) {
  stft_adjoint_typed<float>(cot, window, out, n_fft, hop, center, length);
}
// Both variants accept eps as double so that callers need no precision-specific argument; the
// template does the narrowing.
void stft_adjoint_mode_typed_f64(const BufferView& g, const BufferView& x, const BufferView& window,
                                 const BufferView& out, std::int32_t n_fft, std::int32_t hop,
                                 bool center, OutputKind kind, double eps) {
  stft_adjoint_mode_typed<double>(g, x, window, out, n_fft, hop, center, kind, eps);
}
void stft_adjoint_mode_typed_f32(const BufferView& g, const BufferView& x, const BufferView& window,
                                 const BufferView& out, std::int32_t n_fft, std::int32_t hop,
                                 bool center, OutputKind kind, double eps) {
  stft_adjoint_mode_typed<float>(g, x, window, out, n_fft, hop, center, kind, eps);
}

void istft_typed_f64(const BufferView& spectrum, const BufferView& window, const BufferView& result,
                     std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t out_len) {
  istft_typed<double>(spectrum, window, result, n_fft, hop, center, out_len);
}
void istft_typed_f32(const BufferView& spectrum, const BufferView& window, const BufferView& result,
                     std::int32_t n_fft, std::int32_t hop, bool center, std::int64_t out_len) {
  istft_typed<float>(spectrum, window, result, n_fft, hop, center, out_len);
}
// Pass the frame count of the result buffer as nf, because the driver does not compare it with
// result.dims.
void istft_adjoint_typed_f64(const BufferView& g, const BufferView& window,
                             const BufferView& result, std::int32_t n_fft, std::int32_t hop,
                             bool center, std::int64_t nf) {
  istft_adjoint_typed<double>(g, window, result, n_fft, hop, center, nf);
}
void istft_adjoint_typed_f32(const BufferView& g, const BufferView& window,
                             const BufferView& result, std::int32_t n_fft, std::int32_t hop,
                             bool center, std::int64_t nf) {
  istft_adjoint_typed<float>(g, window, result, n_fft, hop, center, nf);
}

}  // namespace wispen
