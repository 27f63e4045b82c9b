/*
 * Measures peak, RMS, integrated loudness and loudness range of float32 samples. Peak and RMS come
 * from sums of squares gathered in float lanes and collected in double, split over tasks for long
 * inputs. The loudness measures filter each channel, store its energy per hop and build
 * overlapping blocks from those sums. Block loudness decides what passes a gate, but the averages
 * use block energies, so both vectors must match index for index.
 */
#include "audio/levels.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/parallel_loops.h"
#include "common/thread_settings.h"

namespace wispen::audio {

namespace {

// A multiple of 8, so a full block is 1024 whole groups and each float lane adds 1024 squares
// before the sum moves to double.
constexpr std::int64_t kEnergyBlock = 8192;
constexpr std::uint64_t kParallelSamples = 4194304;
// Half of kParallelSamples, so an input at the threshold asks for two tasks.
constexpr std::uint64_t kTaskSamples = 2097152;
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// Sum of squares of 8-sample groups, in eight float32 lanes reduced pairwise.
float lane_sum_of_squares(const float* x, std::int64_t groups) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (std::int64_t g = 0; g < groups; ++g) {
    for (int j = 0; j < 8; ++j) s[j] = x[8 * g + j] * x[8 * g + j] + s[j];
  }
  return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

double block_loudness(double z) {
  return z > 0 ? 10.0 * std::log10(z) - 0.691 : kMinusInfinity;
}

// One biquad in transposed direct form II over y, in place.
void run_biquad(std::vector<double>& y, double b0, double b1, double b2, double a1, double a2) {
  double z1 = 0;
  double z2 = 0;
  for (double& v : y) {
    const double x = v;
    const double out = b0 * x + z1;
    // z1 needs z2 from the previous sample, so it must be updated first.
    z1 = b1 * x - a1 * out + z2;
    z2 = b2 * x - a2 * out;
    v = out;
  }
}

// The BS.1770 two-stage K-weighting filter designed at fs.
void k_weight(std::vector<double>& y, double fs) {
  {
    // High shelf with coefficients computed from fs: the gain is 1 at 0 Hz and vh, about 1.585 or
    // 4 dB, at half the sample rate.
    const double k = std::tan(5284.078578647624 / fs);
    const double vh = std::pow(10.0, 0.1999921926985);
    const double vb = std::pow(vh, 0.499666774155);
    const double q = 0.7071752369554193;
    const double a0 = 1 + k / q + k * k;
    run_biquad(y, (vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0,
               (vh - vb * k / q + k * k) / a0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0);
  }
  const double k = std::tan(119.8061151453059 / fs);
  const double q = 0.5003270373238773;
  const double a0 = 1 + k / q + k * k;
  // High pass on the shelf's output. The numerator 1, -2, 1 sums to zero, which removes a constant
  // offset.
  run_biquad(y, 1.0, -2.0, 1.0, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0);
}

}  // namespace

void peak_energy_block(const float* x, std::int64_t n, float& peak, double& energy) {
  energy = 0;
  std::int64_t i = 0;
  // With n = 8205 this loop takes one block of 8192, the next call one group of 8, and the last 5
  // samples are added in double.
  for (; i + kEnergyBlock <= n; i += kEnergyBlock) {
    energy += static_cast<double>(lane_sum_of_squares(x + i, kEnergyBlock / 8));
  }
  const std::int64_t groups = (n - i) / 8;
  if (groups > 0) energy += static_cast<double>(lane_sum_of_squares(x + i, groups));
  for (i += 8 * groups; i < n; ++i) energy += static_cast<double>(x[i]) * static_cast<double>(x[i]);
  float p = 0;
  for (std::int64_t k = 0; k < n; ++k) p = std::max(p, std::fabs(x[k]));
  peak = p;
}

void peak_and_rms(const float* x, std::uint64_t n, double& peak, double& rms) {
  peak = 0;
  rms = 0;
  if (n < 1) return;
  const std::int32_t threads = effective_thread_count();
  const std::uint64_t wanted = n >= kParallelSamples ? n / kTaskSamples : 1;
  const auto tasks = static_cast<std::int64_t>(std::min<std::uint64_t>(threads, wanted));
  float top = 0;
  double energy = 0;
  if (tasks > 1) {
    // Each task writes its own slots, so no lock is needed, and adding them in index order makes
    // the sum independent of finishing order.
    std::vector<float> peaks(static_cast<std::size_t>(tasks), 0.0f);
    std::vector<double> energies(static_cast<std::size_t>(tasks), 0.0);
    parallel_for_range(tasks, 1, threads, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t t = begin; t < end; ++t) {
        // Both bounds use the same formula, so the ranges meet without gap or overlap and end at
        // n: 5000001 samples in 2 tasks split at 2500000.
        const std::uint64_t lo =
            static_cast<std::uint64_t>(t) * n / static_cast<std::uint64_t>(tasks);
        const std::uint64_t hi =
            static_cast<std::uint64_t>(t + 1) * n / static_cast<std::uint64_t>(tasks);
        peak_energy_block(x + lo, static_cast<std::int64_t>(hi - lo), peaks[t], energies[t]);
      }
    });
    for (std::int64_t t = 0; t < tasks; ++t) {
      top = std::max(top, peaks[t]);
      energy += energies[t];
    }
  } else {
    peak_energy_block(x, static_cast<std::int64_t>(n), top, energy);
  }
  peak = top;
  rms = std::sqrt(energy / static_cast<double>(n));
}

KWeightedEnergy::KWeightedEnergy(const float* planar, std::int64_t frames, std::int32_t channels,
                                 std::int32_t samplerate) {
  hop = std::llround(0.1 * samplerate);
  // A rate below 5 rounds to a hop of 0. Returning here avoids a division by zero and leaves hops
  // empty, which gating_block_loudness checks for.
  if (hop <= 0) {
    hop = 0;
    return;
  }
  hop_count = frames / hop;
  weights.assign(static_cast<std::size_t>(channels), 1.0);
  // With six channels, index 3 is the low-frequency channel, which BS.1770 leaves out. Counts
  // other than five and six keep 1.0 throughout.
  if (channels == 5) {
    weights[3] = weights[4] = 1.41;
  } else if (channels == 6) {
    weights[3] = 0.0;
    weights[4] = weights[5] = 1.41;
  }
  std::vector<double> y(static_cast<std::size_t>(frames));
  hops.resize(static_cast<std::size_t>(channels));
  for (std::int32_t c = 0; c < channels; ++c) {
    const float* in = planar + static_cast<std::size_t>(c) * static_cast<std::size_t>(frames);
    std::copy(in, in + frames, y.begin());
    // The whole channel is filtered in one run, so the filter state carries over from hop to hop.
    k_weight(y, static_cast<double>(samplerate));
    std::vector<double>& out = hops[static_cast<std::size_t>(c)];
    out.resize(static_cast<std::size_t>(hop_count));
    for (std::int64_t j = 0; j < hop_count; ++j) {
      double sum = 0;
      for (std::int64_t k = j * hop; k < (j + 1) * hop; ++k) sum += y[k] * y[k];
      out[static_cast<std::size_t>(j)] = sum;
    }
  }
}

std::vector<double> gating_block_loudness(const KWeightedEnergy& energy,
                                          std::int32_t hops_per_block,
                                          std::vector<double>* energies) {
  std::vector<double> result;
  // Ten hops with 4 per block give 7 blocks, starting at hops 0 to 6. Too few hops leave energies
  // untouched.
  const std::int64_t blocks = energy.hop_count + 1 - hops_per_block;
  if (blocks <= 0 || energy.hops.empty()) return result;
  result.resize(static_cast<std::size_t>(blocks));
  if (energies != nullptr) energies->resize(static_cast<std::size_t>(blocks));
  const double block_samples =
      static_cast<double>(hops_per_block) * static_cast<double>(energy.hop);
  for (std::int64_t k = 0; k < blocks; ++k) {
    double z = 0;
    for (std::size_t c = 0; c < energy.hops.size(); ++c) {
      double sum = 0;
      for (std::int64_t j = k; j < k + hops_per_block; ++j) sum += energy.hops[c][j];
      z += sum / block_samples * energy.weights[c];
    }
    if (energies != nullptr) (*energies)[k] = z;
    result[k] = block_loudness(z);
  }
  return result;
}

double gated_mean_loudness(const std::vector<double>& loudness, const std::vector<double>& energies,
                           double gate) {
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t k = 0; k < loudness.size(); ++k) {
    if (loudness[k] > gate) {
      // Averaging energy differs from averaging decibels: energies 1.0 and 0.1 have mean 0.55, or
      // about -3.29, while their loudness values average -5.691.
      sum += energies[k];
      ++count;
    }
  }
  if (count == 0) return kMinusInfinity;
  return 10.0 * std::log10(sum / static_cast<double>(count)) - 0.691;
}

double integrated_loudness(const float* planar, std::int64_t frames, std::int32_t channels,
                           std::int32_t samplerate) {
  const KWeightedEnergy energy(planar, frames, channels, samplerate);
  std::vector<double> z;
  const std::vector<double> loudness = gating_block_loudness(energy, 4, &z);
  if (loudness.empty()) return kMinusInfinity;
  const double absolute = gated_mean_loudness(loudness, z, -70.0);
  // Without this return the second gate would be minus infinity too, and blocks at or below -70
  // that hold some energy would pass it.
  if (absolute == kMinusInfinity) return kMinusInfinity;
  return gated_mean_loudness(loudness, z, absolute - 10.0);
}

double loudness_range_lu(const float* planar, std::int64_t frames, std::int32_t channels,
                         std::int32_t samplerate) {
  const KWeightedEnergy energy(planar, frames, channels, samplerate);
  std::vector<double> z;
  const std::vector<double> loudness = gating_block_loudness(energy, 30, &z);
  if (loudness.empty()) return 0.0;
  const double gate = gated_mean_loudness(loudness, z, -70.0);
  if (gate == kMinusInfinity) return 0.0;
  std::vector<double> kept;
  for (const double l : loudness) {
    // The -70 test is repeated because the relative gate can fall below it: a mean of -60 puts
    // that gate at -80.
    if (l > gate - 20.0 && l > -70.0) kept.push_back(l);
  }
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  return sorted_percentile(kept, 0.95) - sorted_percentile(kept, 0.10);
}

double sorted_percentile(const std::vector<double>& sorted, double p) {
  const std::size_t n = sorted.size();
  const double x = p * static_cast<double>(n - 1);
  const auto i = static_cast<std::size_t>(std::floor(x));
  const double f = x - static_cast<double>(i);
  // Five values at p = 0.95 give x = 3.8, so the result is 0.2 of sorted[3] plus 0.8 of sorted[4].
  // At p = 1 the last value is returned. The vector must not be empty, since n - 1 would wrap
  // around.
  return i + 1 < n ? (1 - f) * sorted[i] + f * sorted[i + 1] : sorted[i];
}

}  // namespace wispen::audio
