// State that XLA's threads share, reached from many threads at once (the ThreadSanitizer
// build runs these): the mel and cepstra registries filled and read concurrently, and the FFI
// target table built on first use.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/framed/plan_registry.h"
#include "jax/ffi_target_table.h"

namespace wispen {
namespace {

constexpr int kThreads = 8;
constexpr int kKeys = 16;

std::string mel_key(int k) {
  return "concurrent_mel_" + std::to_string(k);
}
std::string cepstra_key(int k) {
  return "concurrent_cepstra_" + std::to_string(k);
}
std::int32_t bands_of(int k) {
  return 2 + k % 3;
}

TEST(ConcurrentAccess, RegistriesFilledAndReadFromManyThreads) {
  constexpr std::int32_t kBins = 4;
  std::vector<std::vector<const MelPlan*>> mel_seen(kThreads, std::vector<const MelPlan*>(kKeys));
  std::vector<std::vector<const CepstraPlan*>> cepstra_seen(kThreads,
                                                            std::vector<const CepstraPlan*>(kKeys));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread offers its own weights for the same keys; one offer per key wins.
      for (int i = 0; i < kKeys; ++i) {
        const int k = (i + 5 * t) % kKeys;
        const std::vector<double> weights(bands_of(k) * kBins, 1.0 + t);
        mel_registry_fill(mel_key(k), bands_of(k), kBins, weights.data());
        mel_seen[t][k] = &mel_registry_lookup(mel_key(k));
        cepstra_registry_fill(cepstra_key(k), mel_key(k), 1, 0.0);
        cepstra_seen[t][k] = &cepstra_registry_lookup(cepstra_key(k));
        EXPECT_GE(mel_registry_size(), 1u);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int k = 0; k < kKeys; ++k) {
    const MelPlan& mel = *mel_seen[0][k];
    ASSERT_EQ(mel.n_bands, bands_of(k));
    ASSERT_EQ(mel.weights.size(), static_cast<std::size_t>(bands_of(k) * kBins));
    // All weights from the one winning offer, never a mix of two.
    for (double w : mel.weights) EXPECT_EQ(w, mel.weights[0]) << mel_key(k);
    const CepstraPlan& cepstra = *cepstra_seen[0][k];
    EXPECT_EQ(cepstra.mel_key, mel_key(k));
    EXPECT_EQ(cepstra.n_out, 1);
    EXPECT_EQ(cepstra.bands_f64.size(), static_cast<std::size_t>(bands_of(k)));
    for (int t = 1; t < kThreads; ++t) {
      EXPECT_EQ(mel_seen[t][k], &mel) << mel_key(k);
      EXPECT_EQ(cepstra_seen[t][k], &cepstra) << cepstra_key(k);
    }
  }
}

TEST(ConcurrentAccess, TargetTableIsBuiltOnceForAllThreads) {
  std::vector<const std::vector<jax::FfiTargetRecord>*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] { seen[t] = &jax::ffi_target_table(); });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_FALSE(seen[0]->empty());
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t], seen[0]);
}

}  // namespace
}  // namespace wispen
