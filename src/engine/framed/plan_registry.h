// Tables that the mel and cepstra operations look up by a string key: the dense mel filterbank
// (MelPlan) and the cepstra plan built from it (CepstraPlan: sparse mel bands and the liftered
// DCT-II matrix, in float and double). Python registers them once per key; the operations read
// them on any thread without the interpreter lock.
//
// Each registry is a process-wide map behind its own plain mutex. An entry is inserted and
// filled under one holding of the mutex and never changes, moves or disappears afterwards, so
// the reference a lookup returns stays valid after the mutex is released. The first
// registration that fills a key wins; later ones change nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wispen {

// Dense mel filterbank, n_bands rows of n_bins weights, row-major. n_bands 0: not filled yet.
struct MelPlan {
  std::int32_t n_bands = 0;
  std::int32_t n_bins = 0;
  std::vector<double> weights;
};

// One filterbank row in sparse form: the weights from the first to the last non-zero bin.
template <typename T>
struct SparseBand {
  std::int32_t lo = 0;
  std::vector<T> weights;
};

// Cepstra tables of one mel plan. n_out 0: not filled yet.
struct CepstraPlan {
  std::string mel_key;
  std::int32_t n_out = 0;
  double lifter = 0.0;
  std::vector<SparseBand<float>> bands_f32;
  std::vector<SparseBand<double>> bands_f64;
  std::vector<float> dct_f32;   // n_out x n_bands, row-major
  std::vector<double> dct_f64;  // n_out x n_bands, row-major
};

// A process-wide registry: the map and the mutex that guards it.
template <typename Plan>
struct PlanRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, Plan> plans;
};

// The registries, created on first use and never destroyed.
PlanRegistry<MelPlan>& mel_registry();
PlanRegistry<CepstraPlan>& cepstra_registry();

// The plan of a key; std::out_of_range "invalid unordered_map<K, T> key" when absent.
const MelPlan& mel_registry_lookup(std::string_view plan_key);
const CepstraPlan& cepstra_registry_lookup(std::string_view plan_key);

// Number of keys in the mel registry, read under its mutex.
std::size_t mel_registry_size();

// Stores a filterbank of n_bands x n_bins values under plan_key unless the key is filled.
void mel_registry_fill(const std::string& plan_key, std::int32_t n_bands, std::int32_t n_bins,
                       const double* weights);

// Builds the cepstra plan of mel_key under plan_key unless the key is filled. Throws
// std::out_of_range for an unknown mel_key and std::invalid_argument when n_out is outside
// [1, n_bands], also when plan_key is already filled.
void cepstra_registry_fill(const std::string& plan_key, const std::string& mel_key,
                           std::int32_t n_out, double lifter);

// One sparse band per filterbank row (weights row-major, n_bands x n_bins).
std::vector<SparseBand<float>> sparse_bands_f32(const double* weights, std::int32_t n_bands,
                                                std::int32_t n_bins);
std::vector<SparseBand<double>> sparse_bands_f64(const double* weights, std::int32_t n_bands,
                                                 std::int32_t n_bins);

// Orthonormal DCT-II over n_bands inputs, n_out rows, each row k scaled by the sine lifter
// 1 + (L/2) sin(pi (k+1) / L) when L > 0. Computed in double; the float form is rounded.
std::vector<float> dct_matrix_f32(std::int32_t n_out, std::int32_t n_bands, double lifter);
std::vector<double> dct_matrix_f64(std::int32_t n_out, std::int32_t n_bands, double lifter);

}  // namespace wispen
