// Tonnetz. Sums over the twelve classes use one fixed grouping: with l_j = (v[4+j] + v[8+j]) +
// v[j], double forms (l2 + l3) + (l0 + l1) and float (l2 + l0) + (l3 + l1), matching the
// pairs-of-doubles and quadruples-of-floats vector layouts.
#include "engine/features/tonnetz.h"

#include <cmath>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"

namespace wispen {
namespace {

constexpr double kR3 = 0.8660254037844386;   // sqrt(3) / 2
constexpr double kR3h = 0.4330127018922193;  // sqrt(3) / 4

// Reads exactly twelve values. The forward uses it for both the chroma sum and the six
// projections, so regrouping would change the last bits of each.
template <typename Real>
Real grouped_sum(const Real* v) {
  Real l[4];
  for (int j = 0; j < 4; ++j) l[j] = (v[4 + j] + v[8 + j]) + v[j];
  if constexpr (sizeof(Real) == 8) {
    return (l[2] + l[3]) + (l[0] + l[1]);
  } else {
    return (l[2] + l[0]) + (l[3] + l[1]);
  }
}

// The basis in the instance's precision, converted once.
template <typename Real>
struct TypedBasis {
  Real t[6][12];
  TypedBasis() {
    for (int r = 0; r < 6; ++r) {
      for (int c = 0; c < 12; ++c) t[r][c] = static_cast<Real>(tonnetz_basis[r][c]);
    }
  }
};

// Built on the first call for each precision and only read afterwards; the language makes that
// first initialisation thread-safe.
template <typename Real>
const TypedBasis<Real>& typed_basis() {
  static const TypedBasis<Real> basis;
  return basis;
}

}  // namespace

// Column c holds sine and cosine of 7πc/6, 3πc/2 and 2πc/3, the last pair at radius 0.5. For c = 1
// the first pair is (-0.5, -kR3).
const double tonnetz_basis[6][12] = {
    {0, -0.5, kR3, -1, kR3, -0.5, 0, 0.5, -kR3, 1, -kR3, 0.5},
    {1, -kR3, 0.5, 0, -0.5, kR3, -1, kR3, -0.5, 0, 0.5, -kR3},
    {0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0, 1},
    {1, 0, -1, 0, 1, 0, -1, 0, 1, 0, -1, 0},
    {0, kR3h, -kR3h, 0, kR3h, -kR3h, 0, kR3h, -kR3h, 0, kR3h, -kR3h},
    {0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25, 0.5, -0.25, -0.25},
};

template <typename Real>
void tonnetz(const Real* x, std::int64_t frames, Real* y) {
  // Fetched before the loop, so the tasks share one finished table.
  const auto& T = typed_basis<Real>().t;
  parallel_for_range(frames, 3641, effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         const Real* v = x + 12 * i;
                         const Real S = grouped_sum(v);
                         for (int r = 0; r < 6; ++r) {
                           Real prod[12];
                           for (int c = 0; c < 12; ++c) prod[c] = T[r][c] * v[c];
                           // A zero, negative or NaN sum gives 0. With only class 0 set, to 2, S
                           // is 2 and the row is column 0 of the basis: (0, 1, 0, 1, 0, 0.5).
                           y[6 * i + r] = S > Real(0) ? grouped_sum(prod) / S : Real(0);
                         }
                       }
                     });
}

// Since y_r = (T x)_r / S, its derivative by x_c is (T[r][c] - y_r) / S. Weighted with g, the
// second part is the same for all classes, so dot is computed once per frame.
template <typename Real>
void tonnetz_adjoint(const Real* g, const Real* x, std::int64_t frames, Real* dx) {
  const auto& T = typed_basis<Real>().t;
  parallel_for_range(frames, 1821, effective_thread_count(),
                     [&](std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i) {
                         const Real* v = x + 12 * i;
                         const Real* gi = g + 6 * i;
                         Real* out = dx + 12 * i;
                         const Real S = grouped_sum(v);
                         // The same test as in the forward, where such a frame is the constant 0;
                         // its gradient must still be written, as dx is assigned, not accumulated.
                         if (!(S > Real(0))) {
                           for (int c = 0; c < 12; ++c) out[c] = Real(0);
                           continue;
                         }
                         const Real inv = Real(1) / S;
                         Real dot = 0;
                         for (int r = 0; r < 6; ++r) {
                           // The projection is summed here in plain class order with fused steps,
                           // not by grouped_sum, so p * inv may differ from the forward's y in the
                           // last bits.
                           Real p = T[r][0] * v[0];
                           for (int c = 1; c < 12; ++c) p = std::fma(T[r][c], v[c], p);
                           dot = std::fma(p * inv, gi[r], dot);
                         }
                         for (int c = 0; c < 12; ++c) {
                           Real a = T[0][c] * gi[0];
                           for (int r = 1; r < 6; ++r) a = std::fma(T[r][c], gi[r], a);
                           // With class 0 alone at 2 and g = 1 for coordinate 1 only, dot is 1:
                           // class 0 gets (1 - 1) / 2 = 0 and class 1 gets (-0.866 - 1) / 2 =
                           // -0.933.
                           out[c] = (a - dot) / S;
                         }
                       }
                     });
}

template void tonnetz<float>(const float*, std::int64_t, float*);
template void tonnetz<double>(const double*, std::int64_t, double*);
template void tonnetz_adjoint<float>(const float*, const float*, std::int64_t, float*);
template void tonnetz_adjoint<double>(const double*, const double*, std::int64_t, double*);

}  // namespace wispen
