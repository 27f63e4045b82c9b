/*
 * Works out on the host the constants Rader's algorithm needs for a prime p, and records which
 * twiddle tables a double kernel reads. The modular power drives the number theory: the root
 * search tests candidates with it, and the spectrum walks the powers of g with it. The g given to
 * rader_tables must be the one the caller permutes its inputs by, or the spectrum belongs to
 * another ordering.
 */
#include "codegen/kernels/rader_tables.h"

#include <cmath>
#include <cstdint>

#include "common/checks.h"

namespace wispen {

int mod_pow(int a, int e, int m) {
  check_invariant(m > 0, "modular power with a modulus below 1");
  std::int64_t base = a % m;
  if (base < 0) base += m;
  std::int64_t result = 1 % m;
  if (e <= 0) return 1;
  for (; e > 0; e >>= 1) {
    if (e & 1) result = result * base % m;
    base = base * base % m;
  }
  return static_cast<int>(result);
}

int primitive_root(int p) {
  std::vector<int> factors;
  int rest = p - 1;
  for (std::int64_t b = 2; b * b <= rest; ++b) {
    if (rest % b == 0) {
      factors.push_back(static_cast<int>(b));
      while (rest % b == 0) rest /= static_cast<int>(b);
    }
  }
  if (rest > 1) factors.push_back(rest);
  if (factors.empty()) return 2;
  // g generates the group exactly when g^((p-1)/q) differs from 1 for each prime q dividing p-1.
  // For p = 17 the one factor is 2: 2^8 mod 17 is 1, so 2 fails; 3^8 mod 17 is 16, so 3 is
  // returned.
  for (int g = 2; g < p; ++g) {
    bool generator = true;
    for (const int q : factors) {
      if (mod_pow(g, (p - 1) / q, p) == 1) {
        generator = false;
        break;
      }
    }
    if (generator) return g;
  }
  return 2;
}

RaderSpectrum rader_tables(int p, int g) {
  const int n = p - 1;
  RaderSpectrum out;
  if (n <= 0) return out;
  std::vector<double> c(n), s(n);
  for (int m = 0; m < n; ++m) {
    const double theta = mod_pow(g, m, p) * (-6.283185307179586) * (1.0 / p);
    c[m] = std::cos(theta);
    s[m] = std::sin(theta);
  }
  std::vector<double> br(n), bi(n);
  for (int m = 0; m < n; ++m) {
    // g^-m equals g^(n-m) mod p, so the inverse powers reuse the same cosines; % n sends m = 0
    // back to entry 0.
    br[m] = c[(n - m) % n];
    bi[m] = s[(n - m) % n];
  }
  // The roots exp(-2 pi i j/N) once; term (k, m) reads root (k m mod N), the same angle the
  // sum would form from the reduced product.
  std::vector<double> wr(n), wi(n);
  for (int j = 0; j < n; ++j) {
    const double theta = -6.283185307179586 * static_cast<double>(j) / n;
    wr[j] = std::cos(theta);
    wi[j] = std::sin(theta);
  }
  out.re.assign(n, 0.0);
  out.im.assign(n, 0.0);
  for (int k = 0; k < n; ++k) {
    double acc_re = 0.0;
    double acc_im = 0.0;
    int j = 0;  // k * m mod N, stepped by k
    for (int m = 0; m < n; ++m) {
      acc_re += wr[j] * br[m] - wi[j] * bi[m];
      acc_im += wr[j] * bi[m] + wi[j] * br[m];
      j += k;
      // j and k are both below n, so one subtraction is enough: with n = 16 and k = 5, 14 steps to
      // 19, then 3.
      if (j >= n) j -= n;
    }
    out.re[k] = acc_re;
    out.im[k] = acc_im;
  }
  return out;
}

void register_fft_twiddle_tables(codegen::KernelBody& body, Precision prec, int n,
                                 const std::string& name, const RadixList& radices) {
  if (prec != Precision::kDouble) return;
  body.tables.push_back({n, name});
  for (const int r : radices) {
    if (r > 13 && largest_rader_prime(r) == r) {
      // With n = 272 and r = 17 this adds period 16 at name + 272. The return leaves later primes
      // without a sub-table.
      body.tables.push_back({r - 1, "(" + name + " + " + std::to_string(n) + ")"});
      return;
    }
  }
}

}  // namespace wispen
