// Level measurements: peak and RMS of any float32 block, integrated loudness after ITU-R
// BS.1770-4 (K-weighting, 400 ms blocks at 100 ms steps, absolute gate -70 LUFS, relative gate
// -10 LU) and loudness range after EBU Tech 3342 (3 s blocks, gates -70 LUFS and -20 LU, the
// 10th to 95th percentile spread). Both loudness measures share one K-weighting and per-hop
// energy stage; samples are planar (channel c at c*frames).
#pragma once

#include <cstdint>
#include <vector>

namespace wispen::audio {

// peak = max |x|, energy = sum of x^2 over n samples (float32 partial sums in 8192-sample
// blocks, double across blocks).
void peak_energy_block(const float* x, std::int64_t n, float& peak, double& energy);

// Peak and RMS of n samples; inputs of 4194304 samples or more are split over the worker pool.
void peak_and_rms(const float* x, std::uint64_t n, double& peak, double& rms);

// K-weighted energy of each 100 ms hop of each channel (the samples after the last whole hop
// count for nothing), with the BS.1770 channel weights.
struct KWeightedEnergy {
  KWeightedEnergy(const float* planar, std::int64_t frames, std::int32_t channels,
                  std::int32_t samplerate);

  std::vector<std::vector<double>> hops;
  std::vector<double> weights;
  std::int64_t hop = 0;
  std::int64_t hop_count = 0;
};

// Loudness of every block of hops_per_block hops starting at each hop; the block energies go
// to `energies` when given.
std::vector<double> gating_block_loudness(const KWeightedEnergy& energy,
                                          std::int32_t hops_per_block,
                                          std::vector<double>* energies);

// Loudness of the mean energy of the blocks louder than `gate` (strictly); -inf when none.
double gated_mean_loudness(const std::vector<double>& loudness, const std::vector<double>& energies,
                           double gate);

// Integrated loudness in LUFS (-inf for silence or nothing above the absolute gate).
double integrated_loudness(const float* planar, std::int64_t frames, std::int32_t channels,
                           std::int32_t samplerate);

// Loudness range in LU (0 when fewer than two blocks pass the gates).
double loudness_range_lu(const float* planar, std::int64_t frames, std::int32_t channels,
                         std::int32_t samplerate);

// Linear interpolation at p (0..1) in ascending values.
double sorted_percentile(const std::vector<double>& sorted, double p);

}  // namespace wispen::audio
