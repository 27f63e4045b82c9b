// Lane gather and scatter. Both directions are the same transposition: the interleaved values
// of a few consecutive positions of 4 (double) or 8 (float) rows form a square of 256-bit
// vectors whose transpose is those positions' real-part and imaginary-part lane vectors.
// Rows are only element-aligned, so streaming stores are used only where a store's address
// is 32-byte aligned; every other store of a streaming scatter is an ordinary one.

#include "engine/simd/lanes.h"

#include <immintrin.h>

#include <cstdint>

namespace wispen {

std::atomic<bool> large_transform_flag{false};

namespace {

// Transpose of the 4×4 doubles a, b, c, d (in place).
inline void transpose4(__m256d& a, __m256d& b, __m256d& c, __m256d& d) {
  // The unpacks work inside each 128-bit half: t0 = a0 b0 a2 b2 and t1 = a1 b1 a3 b3, with t2 and
  // t3 the same for c and d.
  __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
  __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
  // 0x20 joins the two low halves, giving a0 b0 c0 d0; 0x31 joins the two high halves, giving a2
  // b2 c2 d2.
  a = _mm256_permute2f128_pd(t0, t2, 0x20);
  b = _mm256_permute2f128_pd(t1, t3, 0x20);
  c = _mm256_permute2f128_pd(t0, t2, 0x31);
  d = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Transpose of the 8×8 floats v[0..7] (in place).
inline void transpose8(__m256* v) {
  __m256 t[8], u[8];
  // Pairs neighbouring rows: t[0] = v0[0] v1[0] v0[1] v1[1] in the low half, and the same for
  // elements 4 and 5 in the high half.
  for (int k = 0; k < 8; k += 2) {
    t[k] = _mm256_unpacklo_ps(v[k], v[k + 1]);
    t[k + 1] = _mm256_unpackhi_ps(v[k], v[k + 1]);
  }
  // Widens the pairs to four rows: u[k + i] holds element i of rows k .. k + 3 in its low half and
  // element i + 4 in its high half.
  for (int k = 0; k < 8; k += 4) {
    u[k] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 1] = _mm256_shuffle_ps(t[k], t[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  // Rows 0..3 are in u[0..3] and rows 4..7 in u[4..7], so joining low halves gives column k and
  // joining high halves gives column k + 4.
  for (int k = 0; k < 4; ++k) {
    v[k] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x20);
    v[k + 4] = _mm256_permute2f128_ps(u[k], u[k + 4], 0x31);
  }
}

inline bool aligned32(const void* p) {
  return (reinterpret_cast<uintptr_t>(p) & 31) == 0;
}

inline void store_row(double* p, __m256d v, bool stream) {
  // The streaming instruction faults on an address that is not 32-byte aligned. The block loops
  // advance a row by 32 bytes a step, so a given row is streamed at every step or at none.
  if (stream && aligned32(p)) {
    _mm256_stream_pd(p, v);
  } else {
    _mm256_storeu_pd(p, v);
  }
}
inline void store_row(float* p, __m256 v, bool stream) {
  if (stream && aligned32(p)) {
    _mm256_stream_ps(p, v);
  } else {
    _mm256_storeu_ps(p, v);
  }
}

void gather(const std::complex<double>* base, int64_t first_row, int count, int len, double* re,
            double* im) {
  const double* rows[8];
  for (int j = 0; j < 8; ++j) {
    // Lanes past count point at the last row, so all eight hold real input and nothing beyond that
    // row is read: with count 5, lanes 5..7 read row first_row + 4. A count of 0 would select the
    // row before first_row.
    int64_t row = first_row + (j < count ? j : count - 1);
    rows[j] = reinterpret_cast<const double*>(base + row * len);
  }
  int t = 0;
  // Each load takes two complex values, so the bound keeps it inside the row; the last row may end
  // the buffer.
  for (; t + 2 <= len; t += 2) {
    for (int q = 0; q < 8; q += 4) {
      __m256d a = _mm256_loadu_pd(rows[q] + 2 * t), b = _mm256_loadu_pd(rows[q + 1] + 2 * t);
      __m256d c = _mm256_loadu_pd(rows[q + 2] + 2 * t), d = _mm256_loadu_pd(rows[q + 3] + 2 * t);
      transpose4(a, b, c, d);
      // The transpose turns four rows of (re t, im t, re t+1, im t+1) into one vector per column.
      // For t = 2 and q = 4, a goes to re[20..23], which is lanes 4..7 of position 2.
      _mm256_storeu_pd(re + t * 8 + q, a);
      _mm256_storeu_pd(im + t * 8 + q, b);
      _mm256_storeu_pd(re + (t + 1) * 8 + q, c);
      _mm256_storeu_pd(im + (t + 1) * 8 + q, d);
    }
  }
  // An odd len leaves one position, copied value by value.
  for (; t < len; ++t) {
    for (int j = 0; j < 8; ++j) {
      re[t * 8 + j] = rows[j][2 * t];
      im[t * 8 + j] = rows[j][2 * t + 1];
    }
  }
}

void gather(const std::complex<float>* base, int64_t first_row, int count, int len, float* re,
            float* im) {
  const float* rows[16];
  for (int j = 0; j < 16; ++j) {
    int64_t row = first_row + (j < count ? j : count - 1);
    rows[j] = reinterpret_cast<const float*>(base + row * len);
  }
  int t = 0;
  for (; t + 4 <= len; t += 4) {
    for (int q = 0; q < 16; q += 8) {
      __m256 v[8];
      for (int k = 0; k < 8; ++k) v[k] = _mm256_loadu_ps(rows[q + k] + 2 * t);
      transpose8(v);
      // The even columns are real parts and the odd ones imaginary parts of positions t .. t + 3.
      for (int k = 0; k < 4; ++k) {
        _mm256_storeu_ps(re + (t + k) * 16 + q, v[2 * k]);
        _mm256_storeu_ps(im + (t + k) * 16 + q, v[2 * k + 1]);
      }
    }
  }
  // Up to three positions remain: with len 7 the vector loop covers 0..3 and this one 4..6.
  for (; t < len; ++t) {
    for (int j = 0; j < 16; ++j) {
      re[t * 16 + j] = rows[j][2 * t];
      im[t * 16 + j] = rows[j][2 * t + 1];
    }
  }
}

void scatter(const double* re, const double* im, std::complex<double>* out, int64_t first_row,
             int count, int len, double scale) {
  // Read once, so the choice of stores and the closing fence agree even if the flag changes during
  // the call.
  const bool stream = large_transform_flag.load(std::memory_order_relaxed);
  const bool scaled = scale != 1.0;  // a NaN scale is applied like any other value
  const __m256d s = _mm256_set1_pd(scale);
  double* rows[8];
  // Only the first count pointers are set; the store loops below must not touch the others.
  for (int j = 0; j < count; ++j) rows[j] = reinterpret_cast<double*>(out + (first_row + j) * len);
  int t = 0;
  for (; t + 2 <= len; t += 2) {
    for (int q = 0; q < count; q += 4) {
      __m256d a = _mm256_loadu_pd(re + t * 8 + q), b = _mm256_loadu_pd(im + t * 8 + q);
      __m256d c = _mm256_loadu_pd(re + (t + 1) * 8 + q), d = _mm256_loadu_pd(im + (t + 1) * 8 + q);
      if (scaled) {
        a = _mm256_mul_pd(a, s), b = _mm256_mul_pd(b, s);
        c = _mm256_mul_pd(c, s), d = _mm256_mul_pd(d, s);
      }
      // A transpose is its own inverse, so feeding the columns in the order re t, im t, re t+1, im
      // t+1 gives back one interleaved row per vector.
      transpose4(a, b, c, d);
      const __m256d v[4] = {a, b, c, d};
      // The last group may be partial: with count 5, the group at q = 4 loads and transposes lanes
      // 4..7 but stores lane 4 alone.
      for (int k = 0; k < 4 && q + k < count; ++k) store_row(rows[q + k] + 2 * t, v[k], stream);
    }
  }
  for (; t < len; ++t) {
    for (int j = 0; j < count; ++j) {
      double r = re[t * 8 + j], i = im[t * 8 + j];
      rows[j][2 * t] = scaled ? r * scale : r;
      rows[j][2 * t + 1] = scaled ? i * scale : i;
    }
  }
  // Streaming stores are weakly ordered. The fence puts them before any later store, so a thread
  // that is told the output is ready cannot see the signal ahead of the data.
  if (stream) _mm_sfence();
}

void scatter(const float* re, const float* im, std::complex<float>* out, int64_t first_row,
             int count, int len, float scale) {
  const bool stream = large_transform_flag.load(std::memory_order_relaxed);
  const bool scaled = scale != 1.0f;
  const __m256 s = _mm256_set1_ps(scale);
  float* rows[16];
  for (int j = 0; j < count; ++j) rows[j] = reinterpret_cast<float*>(out + (first_row + j) * len);
  int t = 0;
  for (; t + 4 <= len; t += 4) {
    for (int q = 0; q < count; q += 8) {
      __m256 v[8];
      // Scaling happens while the values are still split by part, before the transpose interleaves
      // them; real and imaginary parts take the same factor.
      for (int k = 0; k < 4; ++k) {
        v[2 * k] = _mm256_loadu_ps(re + (t + k) * 16 + q);
        v[2 * k + 1] = _mm256_loadu_ps(im + (t + k) * 16 + q);
        if (scaled) {
          v[2 * k] = _mm256_mul_ps(v[2 * k], s);
          v[2 * k + 1] = _mm256_mul_ps(v[2 * k + 1], s);
        }
      }
      transpose8(v);
      // With count 11, the group at q = 8 writes rows 8..10 and drops the other five vectors.
      for (int k = 0; k < 8 && q + k < count; ++k) store_row(rows[q + k] + 2 * t, v[k], stream);
    }
  }
  for (; t < len; ++t) {
    for (int j = 0; j < count; ++j) {
      float r = re[t * 16 + j], i = im[t * 16 + j];
      rows[j][2 * t] = scaled ? r * scale : r;
      rows[j][2 * t + 1] = scaled ? i * scale : i;
    }
  }
  if (stream) _mm_sfence();
}

}  // namespace

template <class Real>
void gather_lanes(const std::complex<Real>* base, int64_t first_row, int count, int len, Real* re,
                  Real* im) {
  // The pointer types select the double or float overload above.
  gather(base, first_row, count, len, re, im);
}
template <class Real>
void scatter_lanes(const Real* re, const Real* im, std::complex<Real>* out, int64_t first_row,
                   int count, int len, Real scale) {
  scatter(re, im, out, first_row, count, len, scale);
}
// The template bodies are visible in this file alone, so callers elsewhere link against these
// instantiations; another element type would need its own overloads and entries here.
template void gather_lanes<double>(const std::complex<double>*, int64_t, int, int, double*,
                                   double*);
template void gather_lanes<float>(const std::complex<float>*, int64_t, int, int, float*, float*);
template void scatter_lanes<double>(const double*, const double*, std::complex<double>*, int64_t,
                                    int, int, double);
template void scatter_lanes<float>(const float*, const float*, std::complex<float>*, int64_t, int,
                                   int, float);

}  // namespace wispen
