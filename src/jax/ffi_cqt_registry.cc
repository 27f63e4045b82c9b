// The map and its mutex live for the process. Float banks flush values below the smallest
// normal float to +0.0 and take their row limits from their own stored values, so the float
// and double banks may differ in their limits.
#include "jax/ffi_cqt_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/checks.h"

namespace wispen::jax {
namespace {

// Builds the two halves of a constant-Q plan from registered arguments and keeps them in a
// process-wide map by key. The make functions check the arguments and convert the tables to float
// and double without touching the map. The install functions then publish a finished half under
// the mutex, and a lookup copies both shared pointers out under the same mutex. Published halves
// are const and are not replaced, so readers need no lock once they hold one. An entry may
// therefore hold neither, one or both halves.
struct Entry {
  std::shared_ptr<const CqtForward> forward;
  std::shared_ptr<const CqtInverse> inverse;
};

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, Entry> plans;
};

// Initialisation of a function-local static is thread-safe, and the object is deliberately not
// destroyed, so a thread still running at process exit does not meet a dead mutex or map.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// A double such as 1e-39 is subnormal as a float and becomes 0.0f, while the double bank keeps it;
// that entry then counts as non-zero in one precision only. The comparison is false for NaN, so a
// NaN is stored as it is.
template <class Real>
Real stored_value(double v) {
  if constexpr (sizeof(Real) == 8) {
    return v;
  } else {
    const auto f = static_cast<float>(v);
    return std::fabs(f) < std::numeric_limits<float>::min() ? 0.0f : f;
  }
}

template <class Real>
void fill_banks(CqtBankSet<Real>& set, const std::vector<CqtOctaveArgs>& octaves,
                const std::vector<double>& taps) {
  set.taps.resize(taps.size());
  std::transform(taps.begin(), taps.end(), set.taps.begin(), stored_value<Real>);
  const std::size_t n = octaves.size();
  set.kernel_re.resize(n);
  set.kernel_im.resize(n);
  set.row_lo.resize(n);
  set.row_hi.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const CqtOctaveArgs& o = octaves[i];
    const auto rows = static_cast<std::int32_t>(o.n_rows);
    const auto cols = static_cast<std::int32_t>(o.n_cols);
    // The product is formed in 64 bits. The real kernel is taken to hold n_rows × n_cols values,
    // as CqtOctaveArgs states, and the equal-size check carries that over to the imaginary one.
    const std::size_t count = static_cast<std::size_t>(o.n_rows * o.n_cols);
    std::vector<Real>& re = set.kernel_re[i];
    std::vector<Real>& im = set.kernel_im[i];
    re.resize(count);
    im.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
      re[j] = stored_value<Real>(o.re[j]);
      im[j] = stored_value<Real>(o.im[j]);
    }
    // The starting values describe an empty row, with the first column past the last, so a loop
    // from row_lo to row_hi does nothing. With 5 columns, a row 0, 0, 3, 0, 5 ends with limits 2
    // and 4, and a row of zeros keeps 5 and -1.
    set.row_lo[i].assign(static_cast<std::size_t>(rows), cols);
    set.row_hi[i].assign(static_cast<std::size_t>(rows), -1);
    for (std::int32_t r = 0; r < rows; ++r) {
      for (std::int32_t c = 0; c < cols; ++c) {
        // The row is widened before multiplying, since rows times columns may exceed 32 bits even
        // when each factor fits.
        const std::size_t at = static_cast<std::size_t>(r) * cols + c;
        // A NaN counts as zero.
        const bool nonzero = re[at] > 0 || re[at] < 0 || im[at] > 0 || im[at] < 0;
        if (!nonzero) continue;
        // row_lo still equal to cols means nothing was found yet, so only the first hit sets it,
        // whereas row_hi moves with each hit. A column counts when either its real or its
        // imaginary part is non-zero.
        if (set.row_lo[i][r] == cols) set.row_lo[i][r] = c;
        set.row_hi[i][r] = c;
      }
    }
  }
  // The records point into vectors that keep their sizes from here on.
  set.octaves.resize(n);
  // The raw pointers tie the records to this very bank set. Copying a filled set would leave the
  // copy's records pointing into the original's vectors.
  for (std::size_t i = 0; i < n; ++i) {
    const CqtOctaveArgs& o = octaves[i];
    set.octaves[i] = {o.level,
                      o.hop,
                      o.n_fft,
                      o.bin0,
                      static_cast<std::int32_t>(o.n_rows),
                      set.kernel_re[i].data(),
                      set.kernel_im[i].data(),
                      set.row_lo[i].data(),
                      set.row_hi[i].data()};
  }
}

// Runs before fill_banks, which sizes its vectors and narrows the row and column counts on the
// strength of these tests.
void check_forward_octave(const CqtOctaveArgs& o, std::int32_t n_levels, std::size_t i) {
  const std::string at = "cqt_register: octave " + std::to_string(i) + ": ";
  check_arg(o.level >= 0 && o.level < n_levels,
            at + "level must be in [0, n_levels), got " + std::to_string(o.level));
  check_arg(o.hop >= 1, at + "hop must be at least 1, got " + std::to_string(o.hop));
  check_arg(o.n_fft >= 1, at + "n_fft must be at least 1, got " + std::to_string(o.n_fft));
  check_arg(o.bin0 >= 0, at + "bin0 must not be negative, got " + std::to_string(o.bin0));
  check_arg(o.n_rows >= 1 && o.n_rows <= kInt32Max,
            at + "kernel must have at least 1 row, got " + std::to_string(o.n_rows));
  // This is the number of non-negative frequency bins of a real transform: n_fft 512 needs 257
  // columns. Because n_fft is 32-bit, the test also bounds n_cols for the later cast.
  check_arg(o.n_cols == o.n_fft / 2 + 1,
            at + "kernel rows must have n_fft/2+1 = " + std::to_string(o.n_fft / 2 + 1) +
                " values, got " + std::to_string(o.n_cols));
  // n_rows is 64-bit, so the sum is formed in 64 bits and cannot wrap before it is compared.
  check_arg(o.bin0 + o.n_rows <= kInt32Max, at + "bin0 + n_rows exceeds int32");
  check_arg(o.im.size() == o.re.size(), at + "imaginary kernel must have the real kernel's " +
                                            std::to_string(o.re.size()) + " values, got " +
                                            std::to_string(o.im.size()));
}

}  // namespace

std::shared_ptr<const CqtForward> make_cqt_forward(std::int32_t n_levels,
                                                   const std::vector<CqtOctaveArgs>& octaves,
                                                   const std::vector<double>& taps,
                                                   const std::vector<std::int64_t>* classes,
                                                   std::int32_t n_chroma) {
  check_arg(n_levels >= 1,
            "cqt_register: n_levels must be at least 1, got " + std::to_string(n_levels));
  check_arg(taps.size() >= 64,
            "cqt_register: taps must hold at least 64 values, got " + std::to_string(taps.size()));
  auto plan = std::make_shared<CqtForward>();
  // An empty octave list is accepted and leaves bins_needed at 0; unlike the inverse, it still
  // yields a filled half.
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    check_forward_octave(octaves[i], n_levels, i);
    plan->bins_needed = std::max(plan->bins_needed, octaves[i].bin0 + octaves[i].n_rows);
  }
  // Without classes the n_chroma argument is ignored and the plan keeps 0, which the chroma checks
  // later refuse. The coverage test needs the final bins_needed, so it has to follow the octave
  // loop.
  if (classes != nullptr) {
    check_arg(n_chroma >= 1, "cqt_register: n_chroma must be at least 1 with classes, got " +
                                 std::to_string(n_chroma));
    check_arg(static_cast<std::int64_t>(classes->size()) >= plan->bins_needed,
              "cqt_register: classes must cover every octave's bins (" +
                  std::to_string(plan->bins_needed) + "), got " + std::to_string(classes->size()));
    for (std::int64_t c : *classes) {
      check_arg(c >= 0 && c < n_chroma,
                "cqt_register: classes must be in [0, n_chroma), got " + std::to_string(c));
    }
    plan->classes = *classes;
    plan->n_chroma = n_chroma;
  }
  // Both precisions are filled now, from the same doubles, so a call in either one only has to
  // pick its bank and the half can be published as const.
  fill_banks(plan->banks_f32, octaves, taps);
  fill_banks(plan->banks_f64, octaves, taps);
  plan->n_levels = n_levels;
  return plan;
}

// The list is new on each call, but its records point into this half's tables, so the half must
// outlive the list. Only the two instantiations below are available to other source files, because
// the definition is here and not in the header.
template <class Real>
std::vector<IcqtOctaveTable<Real>> CqtInverse::octave_tables() const {
  std::vector<IcqtOctaveTable<Real>> list(octaves.size());
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    const IcqtOctave& o = octaves[i];
    const std::complex<Real>* data;
    if constexpr (sizeof(Real) == 8) {
      data = tables_f64[i].data();
    } else {
      data = tables_f32[i].data();
    }
    list[i] = {o.level, o.n_fft, o.bin0, o.n_rows, data};
  }
  return list;
}
template std::vector<IcqtOctaveTable<double>> CqtInverse::octave_tables<double>() const;
template std::vector<IcqtOctaveTable<float>> CqtInverse::octave_tables<float>() const;

std::shared_ptr<const CqtInverse> make_cqt_inverse(std::vector<IcqtOctaveArgs> octaves) {
  // Null tells cqt_install_inverse to do nothing, so registering no octaves does not use up the
  // key's single fill.
  if (octaves.empty()) return nullptr;
  auto plan = std::make_shared<CqtInverse>();
  for (std::size_t i = 0; i < octaves.size(); ++i) {
    IcqtOctaveArgs& o = octaves[i];
    const std::string at = "icqt_register: octave " + std::to_string(i) + ": ";
    check_arg(o.level >= 0 && o.level < 31,
              at + "level must be in [0, 31), got " + std::to_string(o.level));
    check_arg(o.n_fft >= 1, at + "n_fft must be at least 1, got " + std::to_string(o.n_fft));
    // The shift is done in 64 bits so that it cannot overflow first: n_fft 1024 passes at level
    // 20, giving 2^30, and fails at level 21, where 2^31 is one above the limit.
    check_arg((static_cast<std::int64_t>(o.n_fft) << o.level) <= kInt32Max,
              at + "n_fft * 2^level exceeds int32");
    check_arg(o.bin0 >= 0, at + "bin0 must not be negative, got " + std::to_string(o.bin0));
    check_arg(o.n_rows >= 1, at + "n_rows must be at least 1, got " + std::to_string(o.n_rows));
    check_arg(static_cast<std::int64_t>(o.bin0) + o.n_rows <= kInt32Max,
              at + "bin0 + n_rows exceeds int32");
    // With 12 rows and n_fft 512, the table must hold 12 × 257 = 3084 values.
    const std::int64_t want = static_cast<std::int64_t>(o.n_rows) * (o.n_fft / 2 + 1);
    check_arg(static_cast<std::int64_t>(o.table.size()) == want,
              at + "table must hold n_rows * (n_fft/2+1) = " + std::to_string(want) +
                  " values, got " + std::to_string(o.table.size()));
    plan->bins_needed = std::max<std::int64_t>(plan->bins_needed, o.bin0 + o.n_rows);
  }
  // Conversion waits until all octaves have passed. Each narrow table is made before its double
  // table is moved away, and the three lists grow together, so one index addresses the same octave
  // in each.
  for (IcqtOctaveArgs& o : octaves) {
    std::vector<std::complex<float>> narrow(o.table.size());
    for (std::size_t j = 0; j < o.table.size(); ++j) {
      narrow[j] = {static_cast<float>(o.table[j].real()), static_cast<float>(o.table[j].imag())};
    }
    plan->tables_f32.push_back(std::move(narrow));
    plan->tables_f64.push_back(std::move(o.table));
    plan->octaves.push_back({o.level, o.n_fft, o.bin0, o.n_rows});
  }
  return plan;
}

// The subscript inserts a missing key. After this query a lookup of the key no longer throws but
// returns null halves, which the checks then refuse with their own message.
bool cqt_forward_filled(const std::string& plan_key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.plans[plan_key].forward != nullptr;
}

bool cqt_inverse_filled(const std::string& plan_key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.plans[plan_key].inverse != nullptr;
}

// A half that loses to an earlier fill is dropped. It is still owned by the parameter, which
// outlives the lock, so its tables are not freed under the mutex.
void cqt_install_forward(const std::string& plan_key, std::shared_ptr<const CqtForward> half) {
  if (!half) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Entry& entry = r.plans[plan_key];
  if (!entry.forward) entry.forward = std::move(half);
}

// The null test precedes the subscript, so an empty registration does not create a key either.
void cqt_install_inverse(const std::string& plan_key, std::shared_ptr<const CqtInverse> half) {
  if (!half) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  Entry& entry = r.plans[plan_key];
  if (!entry.inverse) entry.inverse = std::move(half);
}

// Uses find rather than the subscript, so an unknown key is reported and not added. Both pointers
// are copied while the lock is held, since an install may be writing one of them.
CqtPlan cqt_registry_lookup(std::string_view plan_key) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.plans.find(std::string(plan_key));
  if (it == r.plans.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  return {it->second.forward, it->second.inverse};
}

// Keys created merely by asking whether a half is filled are counted too.
std::size_t cqt_registry_size() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.plans.size();
}

}  // namespace wispen::jax
