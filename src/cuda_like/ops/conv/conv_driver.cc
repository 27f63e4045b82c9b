/*
 * Computes convolutions and their gradients as products of spectra, with the steps enqueued on the
 * caller's stream. A forward call pads both operands to nf, transforms them, multiplies the
 * spectra in place, transforms back and cuts out the requested window; real and complex data have
 * separate entry points. The adjoint follows the same path with one operand reversed, and can add
 * the rows of the result together. Work buffers are tied to the stream and given up when the call
 * returns, so the steps rely on running in stream order.
 */
#include "cuda_like/ops/conv/conv_driver.h"

#include <cstddef>
#include <stdexcept>
#include <string>

#include "codegen/kernels/conv_kernels.h"
#include "common/checks.h"
#include "cuda_like/error_sources.h"
#include "cuda_like/ops/fft/fft_c2c_driver.h"
#include "cuda_like/ops/fft/rfft_driver.h"
#include "cuda_like/ops/real_precision.h"
#include "kernel_dialect.h"

namespace wispen {
namespace {

// Launches one of the row kernels over `rows` rows of `len` values (grid y = rows; the checked
// launch refuses more than the grid.y limit).
void launch_rows(kernel_function_t fn, std::int64_t len, std::int64_t rows, void** args,
                 const char* name, stream_t stream) {
  if (rows == 0 || len == 0) return;
  // Clamping keeps the cast to 32 bits from wrapping: 2^32 + 1 rows would otherwise turn into a
  // launch over 1 row and pass as valid.
  WISPEN_CHECK_GPU_NAMED(
      kConvSource, __LINE__, name,
      launch_kernel(fn, codegen::conv_blocks(len),
                    static_cast<std::uint32_t>(rows > 0xffffffffLL ? 0xffffffffLL : rows), 256, 0,
                    args, name, stream));
}

// p is the type of the padded work rows and s that of the caller's rows; both enter the key, so a
// kernel is looked up per pair.
kernel_function_t pad_kernel(device_handle_t dev, Precision p, Precision s) {
  return get_function(
      codegen::convpad_key(p, s), dev,
      [&] { return codegen::gen_convpad_kernel(p, s, kernel_dialect()).source; }, "wispen_convpad");
}

kernel_function_t mul_kernel(device_handle_t dev, Precision p) {
  return get_function(
      codegen::convmul_key(p), dev,
      [&] { return codegen::gen_convmul_kernel(p, kernel_dialect()).source; }, "wispen_convmul");
}

kernel_function_t slice_kernel(device_handle_t dev, Precision p, Precision s) {
  return get_function(
      codegen::convslice_key(p, s), dev,
      [&] { return codegen::gen_convslice_kernel(p, s, kernel_dialect()).source; },
      "wispen_convslice");
}

// The launch spans plen, the output length, because the positions after the n input values have to
// be written as well: the work rows are not cleared beforehand.
void pad(kernel_function_t fn, devptr_t x, devptr_t out, std::int64_t rows, std::int64_t n,
         std::int64_t plen, stream_t stream) {
  void* args[] = {&x, &out, &n, &plen};
  launch_rows(fn, plen, rows, args, "wispen_convpad", stream);
}

// The product lands in z, where the callers pick it up for the inverse transform. bstride is the
// row step through w: 1 pairs row r of w with row r of z, while 0 stays on the first row, so that
// one row of w serves every row of z.
void multiply(kernel_function_t fn, devptr_t w, devptr_t z, std::int64_t rows, std::int64_t nb,
              bool own_rows, stream_t stream) {
  int bstride = own_rows ? 1 : 0;
  void* args[] = {&w, &z, &nb, &bstride};
  launch_rows(fn, nb, rows, args, "wispen_convmul", stream);
}

void slice(kernel_function_t fn, devptr_t x, devptr_t y, std::int64_t rows, std::int64_t nf,
           std::int64_t start, std::int64_t outlen, stream_t stream) {
  void* args[] = {&x, &y, &nf, &start, &outlen};
  launch_rows(fn, outlen, rows, args, "wispen_convslice", stream);
}

// The window start .. start + outlen - 1 of every complex work row of nf values, copied to y.
void copy_window(devptr_t work, devptr_t y, std::int64_t rows, std::int64_t nf, std::int64_t start,
                 std::int64_t outlen, std::size_t es, stream_t stream) {
  if (rows == 0 || outlen == 0) return;
  copy2d_t c{};
  c.srcMemoryType = kDeviceMemoryType;
  c.srcDevice = work;
  // With nf = 8, start = 2, outlen = 5 and es = 16, the source pitch is 128 bytes and each row
  // gives 80 bytes from offset 32. Row 1 is therefore read at byte 160 and written at byte 80,
  // since the rows of y follow each other without gaps.
  c.srcXInBytes = static_cast<std::size_t>(start) * es;
  c.srcPitch = static_cast<std::size_t>(nf) * es;
  c.dstMemoryType = kDeviceMemoryType;
  c.dstDevice = y;
  c.dstPitch = static_cast<std::size_t>(outlen) * es;
  c.WidthInBytes = static_cast<std::size_t>(outlen) * es;
  c.Height = static_cast<std::size_t>(rows);
  check_gpu_result(memcpy2DAsync(&c, stream), kConvSource, 138,
                   "memcpy2DAsync(&c, (stream_t)stream)", nullptr);
}

std::size_t bytes_of(std::int64_t rows, std::int64_t len, std::size_t es) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(len) * es;
}

// The stream goes to both the acquisition and the owner, since work enqueued on it may still be
// pending when the buffer goes out of scope.
DeviceBuffer take(std::int64_t rows, std::int64_t len, std::size_t es, stream_t stream) {
  return DeviceBuffer(device_acquire(bytes_of(rows, len, es), stream), stream);
}

// Both forward routes run this before any device work and before their early return, so bad
// arguments are refused even when there are no rows.
void check_forward(std::int64_t rows, std::int64_t rows_b, std::int64_t n, std::int64_t m,
                   std::int64_t nf, std::int64_t start, std::int64_t outlen) {
  check_arg<std::invalid_argument>(rows >= 0 && rows_b >= 0,
                                   "conv: row counts must be non-negative");
  check_arg<std::invalid_argument>(rows == 0 || rows_b >= 1, "conv: b needs at least one row");
  check_arg<std::invalid_argument>(n >= 0 && m >= 0, "conv: lengths must be non-negative");
  // The transforms take their length as a 32-bit integer, and the cores narrow nf on the strength
  // of this bound.
  check_arg<std::invalid_argument>(nf >= 1 && nf <= INT32_MAX,
                                   "conv: nf must be between 1 and 2^31 - 1");
  check_arg<std::invalid_argument>(start >= 0, "conv: start must be non-negative");
  check_arg<std::invalid_argument>(outlen >= 0, "conv: outlen must be non-negative");
  check_arg<std::invalid_argument>(start + outlen <= nf, "conv: start + outlen exceeds nf");
}

}  // namespace

template <typename Real>
void conv_fft_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                   std::int64_t n, std::int64_t m, std::int64_t nf, std::int64_t start,
                   std::int64_t outlen, bool half, std::int32_t device, stream_t stream) {
  check_forward(rows, rows_b, n, m, nf, start, outlen);
  const Precision p = compute_precision<Real>();
  // half describes how a, b and y are stored and counts only with float arithmetic; for double it
  // is ignored. Padding converts from s and slicing converts back to it, so the work in between
  // stays in p.
  const Precision s = (p == Precision::kFloat && half) ? Precision::kHalf : p;
  const device_handle_t dev = ensure_device(device);
  if (rows == 0) return;
  // A real row has a conjugate-symmetric spectrum, so nf / 2 + 1 bins hold all of it: 5 for nf = 8
  // and also 5 for nf = 9.
  const std::int64_t bins = nf / 2 + 1;
  const auto n32 = static_cast<std::int32_t>(nf);
  DeviceBuffer pa = take(rows, nf, sizeof(Real), stream);
  DeviceBuffer pb = take(rows_b, nf, sizeof(Real), stream);
  const kernel_function_t fpad = pad_kernel(dev, p, s);
  pad(fpad, a, pa.p, rows, n, nf, stream);
  pad(fpad, b, pb.p, rows_b, m, nf, stream);
  DeviceBuffer A = take(rows, bins, 2 * sizeof(Real), stream);
  DeviceBuffer B = take(rows_b, bins, 2 * sizeof(Real), stream);
  rfft_enqueue<Real>(pa.p, A.p, static_cast<std::uint64_t>(rows), n32, false, false, device, stream,
                     nullptr);
  rfft_enqueue<Real>(pb.p, B.p, static_cast<std::uint64_t>(rows_b), n32, false, false, device,
                     stream, nullptr);
  // Selects the device again after the transform calls, so the kernel lookup and the launch do not
  // depend on which device those calls left current.
  ensure_device(device);
  multiply(mul_kernel(dev, p), B.p, A.p, rows, bins, rows == rows_b, stream);
  // pa can receive the inverse transform because the forward transform that reads it was enqueued
  // earlier on the same stream.
  rfft_enqueue<Real>(A.p, pa.p, static_cast<std::uint64_t>(rows), n32, true, false, device, stream,
                     nullptr);
  ensure_device(device);
  slice(slice_kernel(dev, p, s), pa.p, y, rows, nf, start, outlen, stream);
}

// Follows the sequence of conv_fft_core, but a complex row has no spectral symmetry to exploit: it
// keeps all nf bins, and each element is a pair of Real. Storage and arithmetic share one
// precision here, so a plain memory copy can cut out the window at the end.
template <typename Real>
void conv_cplx_core(devptr_t a, devptr_t b, devptr_t y, std::int64_t rows, std::int64_t rows_b,
                    std::int64_t n, std::int64_t m, std::int64_t nf, std::int64_t start,
                    std::int64_t outlen, std::int32_t device, stream_t stream) {
  check_forward(rows, rows_b, n, m, nf, start, outlen);
  const Precision p = compute_precision<Real>();
  const device_handle_t dev = ensure_device(device);
  if (rows == 0) return;
  const std::size_t es = 2 * sizeof(Real);
  const auto n32 = static_cast<std::int32_t>(nf);
  DeviceBuffer pa = take(rows, nf, es, stream);
  DeviceBuffer pb = take(rows_b, nf, es, stream);
  // Complex rows pad as real rows of twice the length (interleaved parts).
  const kernel_function_t fpad = pad_kernel(dev, p, p);
  pad(fpad, a, pa.p, rows, 2 * n, 2 * nf, stream);
  pad(fpad, b, pb.p, rows_b, 2 * m, 2 * nf, stream);
  DeviceBuffer A = take(rows, nf, es, stream);
  DeviceBuffer B = take(rows_b, nf, es, stream);
  fft_c2c_enqueue<Real>(pa.p, A.p, static_cast<std::uint64_t>(rows), n32, false, false, device,
                        stream, nullptr, false);
  fft_c2c_enqueue<Real>(pb.p, B.p, static_cast<std::uint64_t>(rows_b), n32, false, false, device,
                        stream, nullptr, false);
  ensure_device(device);
  multiply(mul_kernel(dev, p), B.p, A.p, rows, nf, rows == rows_b, stream);
  fft_c2c_enqueue<Real>(A.p, pa.p, static_cast<std::uint64_t>(rows), n32, true, false, device,
                        stream, nullptr, false);
  ensure_device(device);
  copy_window(pa.p, y, rows, nf, start, outlen, es, stream);
}

// Forms the gradient for one operand from gy, the gradient of the output, and w, the other
// operand. Reversing w in time, with conjugation for complex data, turns the convolution into the
// correlation that an adjoint needs; sl_start and sl_len then choose the part of the result that
// belongs to the wanted operand.
template <typename Real>
void conv_adjoint_core(devptr_t gy, devptr_t w, devptr_t out, std::int64_t rows,
                       std::int64_t rows_w, std::int64_t len_g, std::int64_t len_w, std::int64_t nf,
                       std::int64_t off, std::int64_t sl_start, std::int64_t sl_len, bool sum_rows,
                       bool cplx, bool half, std::int32_t device, stream_t stream) {
  check_arg<std::invalid_argument>(rows >= 0 && rows_w >= 0,
                                   "conv: row counts must be non-negative");
  check_arg<std::invalid_argument>(rows == 0 || rows_w >= 1, "conv: w needs at least one row");
  check_arg<std::invalid_argument>(len_g >= 0 && len_w >= 0 && sl_len >= 0,
                                   "conv: lengths must be non-negative");
  check_arg<std::invalid_argument>(nf >= 1 && nf <= INT32_MAX,
                                   "conv: nf must be between 1 and 2^31 - 1");
  check_arg<std::invalid_argument>(off >= 0 && sl_start >= 0,
                                   "conv: off and sl_start must be non-negative");
  // gy is placed in its work row from position off: nf = 8, off = 2 and len_g = 5 fill positions 2
  // to 6. A larger sum would run past the end of the row.
  check_arg<std::invalid_argument>(off + len_g <= nf, "conv: off + len_g exceeds nf");
  check_arg<std::invalid_argument>(len_w <= nf, "conv: len_w exceeds nf");
  check_arg<std::invalid_argument>(sl_start + sl_len <= nf, "conv: sl_start + sl_len exceeds nf");
  const Precision p = compute_precision<Real>();
  const Precision s = (p == Precision::kFloat && half && !cplx) ? Precision::kHalf : p;
  const device_handle_t dev = ensure_device(device);
  if (rows == 0) return;
  const std::size_t es = cplx ? 2 * sizeof(Real) : sizeof(Real);
  const std::int64_t bins = cplx ? nf : nf / 2 + 1;
  const auto n32 = static_cast<std::int32_t>(nf);
  const std::int64_t R = rows, Rw = rows_w;
  DeviceBuffer pg = take(rows, nf, es, stream);
  DeviceBuffer pw = take(rows_w, nf, es, stream);
  // The stage launches below span only the len values they place, unlike the padding launches, so
  // the rest of each row must be zeroed first. An operand of length 0 gets no launch and stays all
  // zero.
  check_gpu_result(memsetD8Async(pg.p, 0, (size_t)R * nf * es, (stream_t)stream), kConvSource, 169,
                   "memsetD8Async(pg.p, 0, (size_t)R * nf * es, (stream_t)stream)", nullptr);
  check_gpu_result(memsetD8Async(pw.p, 0, (size_t)Rw * nf * es, (stream_t)stream), kConvSource, 170,
                   "memsetD8Async(pw.p, 0, (size_t)Rw * nf * es, (stream_t)stream)", nullptr);
  const auto stage = [&](devptr_t x, devptr_t dst, std::int64_t nrows, std::int64_t len,
                         std::int64_t offset, bool reverse) {
    const bool conj = reverse && cplx;
    const kernel_function_t fn = get_function(
        codegen::convstage_key(p, s, cplx, reverse, conj), dev,
        [&] {
          return codegen::gen_convstage_kernel(p, s, cplx, reverse, conj, kernel_dialect()).source;
        },
        "wispen_convstage");
    void* args[] = {&x, &dst, &len, &nf, &offset};
    launch_rows(fn, len, nrows, args, "wispen_convstage", stream);
  };
  stage(gy, pg.p, rows, len_g, off, false);
  stage(w, pw.p, rows_w, len_w, 0, true);
  DeviceBuffer GS = take(rows, bins, 2 * sizeof(Real), stream);
  DeviceBuffer WS = take(rows_w, bins, 2 * sizeof(Real), stream);
  if (cplx) {
    fft_c2c_enqueue<Real>(pg.p, GS.p, static_cast<std::uint64_t>(rows), n32, false, false, device,
                          stream, nullptr, false);
    fft_c2c_enqueue<Real>(pw.p, WS.p, static_cast<std::uint64_t>(rows_w), n32, false, false, device,
                          stream, nullptr, false);
  } else {
    rfft_enqueue<Real>(pg.p, GS.p, static_cast<std::uint64_t>(rows), n32, false, false, device,
                       stream, nullptr);
    rfft_enqueue<Real>(pw.p, WS.p, static_cast<std::uint64_t>(rows_w), n32, false, false, device,
                       stream, nullptr);
  }
  ensure_device(device);
  multiply(mul_kernel(dev, p), WS.p, GS.p, rows, bins, rows == rows_w, stream);
  DeviceBuffer full = take(rows, nf, es, stream);
  if (cplx) {
    fft_c2c_enqueue<Real>(GS.p, full.p, static_cast<std::uint64_t>(rows), n32, true, false, device,
                          stream, nullptr, false);
  } else {
    rfft_enqueue<Real>(GS.p, full.p, static_cast<std::uint64_t>(rows), n32, true, false, device,
                       stream, nullptr);
  }
  ensure_device(device);
  // written is the element type of dst and matters only for real data; the complex copy keeps the
  // type of full.
  const auto window = [&](devptr_t dst, Precision written) {
    if (cplx) {
      copy_window(full.p, dst, rows, nf, sl_start, sl_len, es, stream);
    } else {
      slice(slice_kernel(dev, p, written), full.p, dst, rows, nf, sl_start, sl_len, stream);
    }
  };
  if (!sum_rows) {
    window(out, s);
    return;
  }
  // When one row of an operand served several rows, its gradient is the sum over them. The window
  // is kept in p here, so with half storage the addends are not rounded one by one and only the
  // sum is converted.
  DeviceBuffer tmp = take(rows, sl_len, es, stream);
  window(tmp.p, p);
  const kernel_function_t fsum = get_function(
      codegen::convrowsum_key(p, s, cplx), dev,
      [&] { return codegen::gen_convrowsum_kernel(p, s, cplx, kernel_dialect()).source; },
      "wispen_convrowsum");
  std::int64_t nrows = rows, len = sl_len;
  devptr_t x = tmp.p;
  void* args[] = {&x, &out, &nrows, &len};
  // Uses one grid row, because the output is a single row of sl_len values; the number of rows to
  // add travels as a kernel argument.
  launch_rows(fsum, sl_len, 1, args, "wispen_convrowsum", stream);
}

template void conv_fft_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                    std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                    std::int64_t, bool, std::int32_t, stream_t);
template void conv_fft_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                   std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                   std::int64_t, bool, std::int32_t, stream_t);
template void conv_cplx_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                     std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                     std::int64_t, std::int32_t, stream_t);
template void conv_cplx_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                    std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                    std::int64_t, std::int32_t, stream_t);
template void conv_adjoint_core<double>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                        std::int64_t, std::int64_t, bool, bool, bool, std::int32_t,
                                        stream_t);
template void conv_adjoint_core<float>(devptr_t, devptr_t, devptr_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                                       std::int64_t, std::int64_t, bool, bool, bool, std::int32_t,
                                       stream_t);

}  // namespace wispen
