// Mel and cepstra registries and their table builders. A plan is built in a local value and
// moved into its entry only when complete, so an allocation failure halfway leaves the entry
// unfilled for a later registration instead of half-filled.
#include "engine/framed/plan_registry.h"

#include <cmath>
#include <numbers>
#include <stdexcept>

namespace wispen {
namespace {

// Keeps filterbank and cepstra plans in two mutex-guarded maps and computes the tables that go
// into them. A mel plan has to be registered before a cepstra plan can be derived from it, because
// the cepstra fill looks up the dense weights by key and turns them into sparse bands and a DCT
// matrix. Fills and lookups of one registry take the same mutex, and lookups return references
// into the map.
template <typename Plan>
const Plan& lookup(PlanRegistry<Plan>& registry, std::string_view plan_key) {
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto it = registry.plans.find(std::string(plan_key));
  if (it == registry.plans.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
  // The reference is used after the lock is gone; that works because unordered_map keeps its
  // elements in place even when an insertion rehashes it.
  return it->second;
}

template <typename T>
std::vector<SparseBand<T>> sparse_bands(const double* weights, std::int32_t n_bands,
                                        std::int32_t n_bins) {
  std::vector<SparseBand<T>> bands(n_bands > 0 ? static_cast<std::size_t>(n_bands) : 0);
  for (std::int32_t b = 0; b < n_bands; ++b) {
    const double* row = weights + static_cast<std::int64_t>(b) * n_bins;
    std::int32_t first = -1, last = -1;
    for (std::int32_t k = 0; k < n_bins; ++k) {
      // Only the ends of the range are trimmed; zeros between them stay. The row 0, 0, 0.5, 0, 1,
      // 0 gives lo 2 and weights 0.5, 0, 1.
      if (row[k] != 0.0 && !std::isnan(row[k])) {
        if (first < 0) first = k;
        last = k;
      }
    }
    // A row with no usable weight keeps lo 0 and an empty list, so the band keeps its index and
    // sums to 0.
    if (first < 0) continue;
    bands[b].lo = first;
    bands[b].weights.assign(row + first, row + last + 1);
  }
  return bands;
}

template <typename T>
std::vector<T> dct_matrix(std::int32_t n_out, std::int32_t n_bands, double lifter) {
  const std::size_t rows = n_out > 0 ? static_cast<std::size_t>(n_out) : 0;
  const std::size_t cols = n_bands > 0 ? static_cast<std::size_t>(n_bands) : 0;
  std::vector<T> values(rows * cols, T(0));
  const double n = static_cast<double>(n_bands);
  for (std::int32_t k = 0; k < n_out; ++k) {
    // With lifter 22, row k = 10 gets 1 + 11 sin(pi / 2) = 12. A lifter of 0 or less leaves rows
    // unscaled and avoids the division.
    const double lift =
        lifter > 0.0 ? 1.0 + (lifter / 2.0) * std::sin(std::numbers::pi * (k + 1) / lifter) : 1.0;
    // Doubled below, this gives sqrt(1/n) for row 0 and sqrt(2/n) for the others, the orthonormal
    // scaling: 0.5 and about 0.707 for 4 bands.
    const double s = k == 0 ? std::sqrt(1.0 / (4.0 * n)) : std::sqrt(1.0 / (2.0 * n));
    const double row_factor = (2.0 * s) * lift;
    for (std::int32_t m = 0; m < n_bands; ++m) {
      const double a = 2.0 * m + 1.0;
      const double b = a * (k * std::numbers::pi);
      // Equals pi k (2m + 1) / (2n); for k = 1, m = 0 and 4 bands that is pi / 8.
      const double angle = b * (0.5 / n);
      values[static_cast<std::size_t>(k) * cols + m] = static_cast<T>(std::cos(angle) * row_factor);
    }
  }
  return values;
}

}  // namespace

PlanRegistry<MelPlan>& mel_registry() {
  // Initialisation of a local static is thread-safe, and since the object is never deleted,
  // references to plans also survive static destruction at exit.
  static auto* registry = new PlanRegistry<MelPlan>();
  return *registry;
}

PlanRegistry<CepstraPlan>& cepstra_registry() {
  static auto* registry = new PlanRegistry<CepstraPlan>();
  return *registry;
}

const MelPlan& mel_registry_lookup(std::string_view plan_key) {
  return lookup(mel_registry(), plan_key);
}

const CepstraPlan& cepstra_registry_lookup(std::string_view plan_key) {
  return lookup(cepstra_registry(), plan_key);
}

std::size_t mel_registry_size() {
  auto& registry = mel_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.plans.size();
}

void mel_registry_fill(const std::string& plan_key, std::int32_t n_bands, std::int32_t n_bins,
                       const double* weights) {
  auto& registry = mel_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // Inserts an empty entry when the key is new; n_bands then tells a fresh entry from a filled
  // one.
  MelPlan& entry = registry.plans[plan_key];
  if (entry.n_bands != 0) return;
  MelPlan filled;
  filled.n_bands = n_bands;
  filled.n_bins = n_bins;
  filled.weights.assign(weights, weights + static_cast<std::int64_t>(n_bands) * n_bins);
  entry = std::move(filled);
}

void cepstra_registry_fill(const std::string& plan_key, const std::string& mel_key,
                           std::int32_t n_out, double lifter) {
  // The lookup releases the mel mutex before the cepstra mutex is taken, so the two are never held
  // together here and no lock order arises.
  const MelPlan& mel = mel_registry_lookup(mel_key);
  // Checked before the map is touched, so a rejected n_out inserts nothing. The lower bound also
  // keeps 0 free as the unfilled marker.
  if (n_out < 1 || n_out > mel.n_bands) {
    throw std::invalid_argument("cepstra: n_out must be in [1, n_bands]");
  }
  auto& registry = cepstra_registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  CepstraPlan& entry = registry.plans[plan_key];
  if (entry.n_out != 0) return;
  CepstraPlan filled;
  filled.mel_key = mel_key;
  filled.n_out = n_out;
  filled.lifter = lifter;
  filled.bands_f32 = sparse_bands_f32(mel.weights.data(), mel.n_bands, mel.n_bins);
  filled.bands_f64 = sparse_bands_f64(mel.weights.data(), mel.n_bands, mel.n_bins);
  filled.dct_f32 = dct_matrix_f32(n_out, mel.n_bands, lifter);
  filled.dct_f64 = dct_matrix_f64(n_out, mel.n_bands, lifter);
  entry = std::move(filled);
}

std::vector<SparseBand<float>> sparse_bands_f32(const double* weights, std::int32_t n_bands,
                                                std::int32_t n_bins) {
  return sparse_bands<float>(weights, n_bands, n_bins);
}

std::vector<SparseBand<double>> sparse_bands_f64(const double* weights, std::int32_t n_bands,
                                                 std::int32_t n_bins) {
  return sparse_bands<double>(weights, n_bands, n_bins);
}

std::vector<float> dct_matrix_f32(std::int32_t n_out, std::int32_t n_bands, double lifter) {
  return dct_matrix<float>(n_out, n_bands, lifter);
}

std::vector<double> dct_matrix_f64(std::int32_t n_out, std::int32_t n_bands, double lifter) {
  return dct_matrix<double>(n_out, n_bands, lifter);
}

}  // namespace wispen
