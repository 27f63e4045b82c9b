/*
 * Writes small DFTs as register statements, with all index arithmetic and trigonometric constants
 * settled on the host, so the generated text holds no loops. A dispatcher picks the form for a
 * radix; the composite form splits its radix into primes and hands each one back to the
 * dispatcher, and the Rader form turns P points into two composite transforms of P-1 points. That
 * recursion ends because each step works on a smaller radix. Results travel as variable names, so
 * the order in which statements are emitted is also the order of the computation.
 */
#include "codegen/kernels/radix_codelets.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/rader_tables.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

// 2*pi as every generator writes it.
constexpr double kTwoPi = 6.283185307179586;

using Values = std::vector<CplxValue>;

void check_values(const Values& x, int r, const char* what) {
  check_invariant(r >= 1 && x.size() == static_cast<std::size_t>(r), what);
}

// i*t written as cmk(-t.y, t.x).
CplxValue times_i(KernelBody& body, const CplxValue& t) {
  return body.cmk_var("-" + t.name + ".y", t.name + ".x");
}

// The closed radix-3 form (double bodies).
Values radix3_closed(KernelBody& body, const Values& x, bool inverse) {
  const CplxValue s = body.cadd(x[1], x[2]);
  const CplxValue d = body.csub(x[1], x[2]);
  const CplxValue y0 = body.cadd(x[0], s);
  // Both cosines of the radix-3 DFT are -1/2, which gives m = x0 - s/2, and the sines are +-0.866,
  // which gives t. Forward X1 is m - i*t and X2 is m + i*t; the inverse only swaps the two signs.
  const CplxValue m = body.csub(x[0], body.scale_real(s, 0.5));
  const CplxValue t = body.scale_real(d, 0.8660254037844386);
  const CplxValue rot = times_i(body, t);
  if (inverse) return {y0, body.cadd(m, rot), body.csub(m, rot)};
  return {y0, body.csub(m, rot), body.cadd(m, rot)};
}

// The closed radix-5 form (double bodies); sin 72 and sin 36 degrees, sqrt(5)/4.
Values radix5_closed(KernelBody& body, const Values& x, bool inverse) {
  const CplxValue s1 = body.cadd(x[1], x[4]);
  const CplxValue s2 = body.cadd(x[2], x[3]);
  const CplxValue d1 = body.csub(x[1], x[4]);
  const CplxValue d2 = body.csub(x[2], x[3]);
  const CplxValue s = body.cadd(s1, s2);
  const CplxValue y0 = body.cadd(x[0], s);
  // cos 72 is 0.559 - 0.25 and cos 144 is -0.559 - 0.25, so both cosine sums come from one shared
  // m and one t: a1 = m + t for outputs 1 and 4, a2 = m - t for outputs 2 and 3.
  const CplxValue m = body.csub(x[0], body.scale_real(s, 0.25));
  const CplxValue t = body.scale_real(body.csub(s1, s2), 0.5590169943749475);
  const CplxValue a1 = body.cadd(m, t);
  const CplxValue a2 = body.csub(m, t);
  const CplxValue b1 =
      body.cadd(body.scale_real(d1, 0.9510565162951535), body.scale_real(d2, 0.5877852522924732));
  // Output 2 needs sin 144 = sin 36 on d1 and sin 288 = -sin 72 on d2, hence the swapped constants
  // and the subtraction.
  const CplxValue b2 =
      body.csub(body.scale_real(d1, 0.5877852522924732), body.scale_real(d2, 0.9510565162951535));
  const CplxValue r1 = times_i(body, b1);
  const CplxValue r2 = times_i(body, b2);
  Values y(5);
  y[0] = y0;
  if (inverse) {
    y[1] = body.cadd(a1, r1);
    y[4] = body.csub(a1, r1);
    y[2] = body.cadd(a2, r2);
    y[3] = body.csub(a2, r2);
  } else {
    y[1] = body.csub(a1, r1);
    y[4] = body.cadd(a1, r1);
    y[2] = body.csub(a2, r2);
    y[3] = body.cadd(a2, r2);
  }
  return y;
}

// The direct DFT with constant twiddles (radix 3 and 5 in float and half bodies).
Values direct_dft(KernelBody& body, const Values& x, int r, bool inverse) {
  Values y(static_cast<std::size_t>(r));
  for (int k = 0; k < r; ++k) {
    CplxValue acc = x[0];
    for (int j = 1; j < r; ++j) {
      // The root repeats with period r, so j = 3, k = 4, r = 5 uses root 2. A zero index means a
      // factor of 1 and skips the multiplication, which makes y[0] a plain sum.
      const int m = (j * k) % r;
      const CplxValue term =
          m == 0 ? x[static_cast<std::size_t>(j)]
                 : body.cmul(body.twiddle_const(m, r, inverse), x[static_cast<std::size_t>(j)]);
      acc = body.cadd(acc, term);
    }
    y[static_cast<std::size_t>(k)] = acc;
  }
  return y;
}

}  // namespace

bool is_prime_radix(int r) {
  if (r < 2) return false;
  for (int b = 2; b * b <= r; ++b) {
    if (r % b == 0) return false;
  }
  return true;
}

std::vector<CplxValue> emit_radix_codelet(KernelBody& body, const std::vector<CplxValue>& x, int r,
                                          bool inverse) {
  check_values(x, r, "radix codelet: r >= 1 values of radix r");
  const bool dbl = body.precision() == Precision::kDouble;
  const bool prime = is_prime_radix(r);
  // The order of these tests matters. Large forward primes leave here, so the later r >= 7 case
  // receives 7, 11 and 13 in both directions and larger primes only when inverse. The direct DFT
  // is what remains: 3 and 5 in a body that is not double.
  if (r > 13 && prime && !inverse) return emit_rader_register(body, x, r);
  if (r == 2) return {body.cadd(x[0], x[1]), body.csub(x[0], x[1])};
  if (r == 3 && dbl) return radix3_closed(body, x, inverse);
  if (r == 5 && dbl) return radix5_closed(body, x, inverse);
  if (r < 2 || (r >= 4 && !prime)) return emit_composite_codelet(body, x, r, inverse);
  if (r >= 7) return emit_prime_codelet(body, x, r, inverse);
  return direct_dft(body, x, r, inverse);
}

std::vector<CplxValue> emit_prime_codelet(KernelBody& body, const std::vector<CplxValue>& x, int r,
                                          bool inverse) {
  check_values(x, r, "prime codelet: r values of radix r");
  check_invariant(r > 2 && is_prime_radix(r), "prime codelet: r must be an odd prime");
  const int h = (r - 1) / 2;
  const auto at = [&](int j) { return x[static_cast<std::size_t>(j)]; };
  Values a(static_cast<std::size_t>(h + 1));
  Values b(static_cast<std::size_t>(h + 1));
  // cos(2*pi*j*k/r) is equal for j and r-j while the sine changes sign, so each pair needs one
  // cosine product on its sum and one sine product on its difference. For r = 7 there are three
  // pairs: (1,6), (2,5) and (3,4). Slot 0 of a and b stays empty.
  for (int j = 1; j <= h; ++j) {
    a[static_cast<std::size_t>(j)] = body.cadd(at(j), at(r - j));
    b[static_cast<std::size_t>(j)] = body.csub(at(j), at(r - j));
  }
  Values y(static_cast<std::size_t>(r));
  CplxValue acc = x[0];
  for (int j = 1; j <= h; ++j) acc = body.cadd(acc, a[static_cast<std::size_t>(j)]);
  y[0] = acc;
  for (int k = 1; k <= h; ++k) {
    CplxValue c;
    CplxValue s;
    for (int j = 1; j <= h; ++j) {
      const double angle = kTwoPi * static_cast<double>(j * k) / r;
      const CplxValue ct = body.scale_real(a[static_cast<std::size_t>(j)], std::cos(angle));
      const CplxValue st = body.scale_real(b[static_cast<std::size_t>(j)], std::sin(angle));
      c = j == 1 ? ct : body.cadd(c, ct);
      s = j == 1 ? st : body.cadd(s, st);
    }
    const CplxValue big_a = body.cadd(x[0], c);
    const CplxValue rot = times_i(body, s);
    // Outputs k and r-k share the same two sums and differ only in the sign of i*s, so the loop
    // over k stops at h. Changing direction exchanges the two signs.
    if (inverse) {
      y[static_cast<std::size_t>(k)] = body.cadd(big_a, rot);
      y[static_cast<std::size_t>(r - k)] = body.csub(big_a, rot);
    } else {
      y[static_cast<std::size_t>(k)] = body.csub(big_a, rot);
      y[static_cast<std::size_t>(r - k)] = body.cadd(big_a, rot);
    }
  }
  return y;
}

std::vector<CplxValue> emit_composite_codelet(KernelBody& body, const std::vector<CplxValue>& x,
                                              int r, bool inverse) {
  check_values(x, r, "composite codelet: r >= 1 values of radix r");
  int leftover = 1;
  const std::vector<int> factors = prime_factorize(r, leftover);
  Values v = x;
  int e = 1;
  // e is the length already transformed and f the length after this factor. For r = 6 taken as 3
  // then 2, the second pass has a = 3, e = 3, f = 6: g = 1 reads v[1] and v[4], turns the second
  // by -2*pi/6 when forward, and writes w[1] and w[4]. Writing to a separate w keeps v intact for
  // the remaining groups.
  for (const int p : factors) {
    const int a = r / p;
    const int f = e * p;
    Values w(static_cast<std::size_t>(r));
    for (int g = 0; g < a; ++g) {
      const int h = g % e;
      const int l = g / e;
      Values sub(static_cast<std::size_t>(p));
      for (int i = 0; i < p; ++i)
        sub[static_cast<std::size_t>(i)] = v[static_cast<std::size_t>(g + i * a)];
      for (int i = 1; i < p; ++i) {
        const int m = h * i;
        // h is 0 throughout the first pass, where e = 1, so that pass emits no twiddle products.
        if (m == 0) continue;
        const double theta = (inverse ? kTwoPi : -kTwoPi) * static_cast<double>(m) / f;
        sub[static_cast<std::size_t>(i)] = body.cmul(
            body.complex_const(std::cos(theta), std::sin(theta)), sub[static_cast<std::size_t>(i)]);
      }
      const Values out = emit_radix_codelet(body, sub, p, inverse);
      for (int k = 0; k < p; ++k) {
        w[static_cast<std::size_t>(h + l * f + k * e)] = out[static_cast<std::size_t>(k)];
      }
    }
    v = std::move(w);
    e = f;
  }
  // The factor codelets are prime and leave their inverse unscaled, so the single division by r
  // belongs here; scaling inside the loop as well would apply it twice.
  if (inverse) {
    for (CplxValue& value : v) value = body.scale_real(value, 1.0 / r);
  }
  return v;
}

std::vector<CplxValue> emit_rader_register(KernelBody& body, const std::vector<CplxValue>& x,
                                           int p) {
  check_values(x, p, "register Rader codelet: P values of radix P");
  check_invariant(p > 13 && is_prime_radix(p),
                  "register Rader codelet: P must be a prime above 13");
  const int n = p - 1;
  const int g = primitive_root(p);
  // By Fermat g^(p-2) is the inverse of g: for p = 17, g = 3 it is 6, and 3 * 6 = 18 leaves 1.
  const int g_inv = mod_pow(g, p - 2, p);
  CplxValue dc = x[0];
  for (int j = 1; j < p; ++j) dc = body.cadd(dc, x[static_cast<std::size_t>(j)]);
  Values a(static_cast<std::size_t>(n));
  for (int m = 0; m < n; ++m) {
    // The powers of g visit each index from 1 to p-1 once, so x[0] never enters the convolution.
    // For p = 17, g = 3 the order starts 1, 3, 9, 10, 13.
    a[static_cast<std::size_t>(m)] = x[static_cast<std::size_t>(mod_pow(g, m, p))];
  }
  const Values spectrum = emit_composite_codelet(body, a, n, false);
  const RaderSpectrum k = rader_tables(p, g);
  Values c(static_cast<std::size_t>(n));
  for (int m = 0; m < n; ++m) {
    const auto i = static_cast<std::size_t>(m);
    c[i] = body.cmul(spectrum[i], body.complex_const(k.re[i], k.im[i]));
  }
  // The product of the two spectra needs one factor 1/n to become the cyclic convolution. The
  // inverse composite codelet supplies it, which is why K is left unscaled. When n has a prime
  // factor above 13, the forward pass nests another Rader codelet, while this inverse pass uses
  // the symmetric prime form.
  const Values conv = emit_composite_codelet(body, c, n, true);
  Values y(static_cast<std::size_t>(p));
  y[0] = dc;
  for (int m = 0; m < n; ++m) {
    // Convolution element m belongs to output g^-m, the reverse of the input order, and still
    // lacks x[0]. These indices are never 0, so y[0] keeps the plain sum.
    y[static_cast<std::size_t>(mod_pow(g_inv, m, p))] =
        body.cadd(x[0], conv[static_cast<std::size_t>(m)]);
  }
  return y;
}

}  // namespace wispen::codegen
