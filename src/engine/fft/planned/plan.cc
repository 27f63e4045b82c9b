// Radix lists, step schedules and the cached plans of the planned transform. Angles are formed
// in double in a fixed order (j·σ2π, times k, times the stage's reciprocal 1/(p·m)) so that the
// forward and inverse plans hold exactly mirrored values; float plans round each double result.
//
// The schedule cuts passes over memory: equal radix pairs (4·4, 3·3, 5·5, 7·7) and some
// distinct odd pairs (3·5, 3·7, 5·7, 7·11) run as one fused step, a leading 4, 2 as one 8-point
// pass, 32, 64 and 128 take exactly two passes, double 8192 and 131072 end with a radix-8
// stage after the 64-point first pass and radix-16 stages, rows of twice an odd number start
// with one 2p-point pass of an odd prime p and the 2 or with a radix-2 pass, and every step
// alternates between the two scratch rows until the last one writes the output. The radix-2
// stage leaves the last m mod W columns to the direct-sum remainder kernel; the odd kernels
// finish theirs themselves. A few short lengths (24, 30, 32, 60, 64, 120, 128, 256, 512, and
// 1024 in float) skip the schedule for one call with all steps fixed at compile time
// (small_composite_passes.cc).
#include "engine/fft/planned/plan.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <type_traits>

#include "common/os/cpu_caches.h"
#include "engine/base/table_cache.h"
#include "engine/fft/length_predicates.h"
#include "engine/fft/planned/kernels.h"
#include "engine/simd/complex_lanes.h"
#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

constexpr double kTwoPi = 6.283185307179586;
void append_repeated(std::vector<int>& list, int radix, int count) {
  for (int i = 0; i < count; ++i) list.push_back(radix);
}

// Whether the odd number `odd` is two radices up to 7 (9, 15, 21, 25, 35, 49), which the
// schedule after a radix-2 pass runs as one fused step (a square or an odd pair).
bool one_fused_odd_step(int odd) {
  for (int p : {3, 5, 7}) {
    for (int q : {3, 5, 7}) {
      if (p * q == odd) return true;
    }
  }
  return false;
}

// Whether the list starts with an odd prime that the schedule runs as a first pass of its own
// (not the first of an equal pair of 3s, 5s or 7s, which run as one fused pass) and ends in 2.
bool leads_single_odd_prime(const std::vector<int>& list) {
  if (list.size() < 2 || list.back() != 2 || list[0] == 2 || odd_fast_prime_slot(list[0]) < 0) {
    return false;
  }
  const bool square = list.size() >= 3 && list[1] == list[0] && list[0] <= 7;
  return !square;
}

}  // namespace

std::vector<int> plan_radices(int n) {
  std::vector<int> list;
  if (n < 1) return list;
  int twos = 0;
  for (int r = n; r % 2 == 0; r /= 2) ++twos;
  int r = n;
  int count[kOddFastPrimes] = {};
  if (twos % 2 == 1 && twos >= 5) {
    list.push_back(8);
    r /= 8;
  }
  while (r % 4 == 0) {
    list.push_back(4);
    r /= 4;
  }
  while (r % 2 == 0) {
    list.push_back(2);
    r /= 2;
  }
  for (int p : kFastPrimes) {
    if (p == 2) continue;
    while (r % p == 0) {
      list.push_back(p);
      ++count[odd_fast_prime_slot(p)];
      r /= p;
    }
  }
  if (twos >= 2) return list;

  // Odd n or twice an odd number: lead with a pair of equal radices or the largest prime, so
  // the first pass can be a fused 9-, 25- or 49-point pass or the widest butterfly.
  int square = 0;
  for (int p : {7, 5, 3}) {
    if (count[odd_fast_prime_slot(p)] >= 2) {
      square = p;
      break;
    }
  }
  int big = 0;
  for (int p : {13, 11, 7, 5}) {
    if (count[odd_fast_prime_slot(p)] >= 1) {
      big = p;
      break;
    }
  }
  std::vector<int> rebuilt;
  if (square != 0 && square * square >= big) {
    append_repeated(rebuilt, square, count[odd_fast_prime_slot(square)]);
    for (int p : {3, 5, 7}) {
      if (p != square) append_repeated(rebuilt, p, count[odd_fast_prime_slot(p)]);
    }
    append_repeated(rebuilt, 11, count[odd_fast_prime_slot(11)]);
    append_repeated(rebuilt, 13, count[odd_fast_prime_slot(13)]);
  } else if (big != 0) {
    rebuilt.push_back(big);
    for (int p : kFastPrimes) {
      if (p == 2) continue;
      append_repeated(rebuilt, p, count[odd_fast_prime_slot(p)] - (p == big ? 1 : 0));
    }
  } else {
    return list;
  }
  if (twos == 1) rebuilt.push_back(2);
  return rebuilt;
}

// Double rows of 8192 and 131072 (8 and an odd number of 4s) run the 4s first, as the
// 64-point first pass and radix-16 stages, and the 8 as a last twiddled radix-8 stage: one pass
// over memory fewer than the 8 first, after which one 4 is left to a radix-4 stage of its own.
// Rows of twice an odd number whose list starts with a single odd prime p (not an equal pair of
// 3s, 5s or 7s) take the 2 second, and the schedule runs p, 2 as one 2p-point first pass: one pass
// over the row fewer than with the 2 first or last, every later span still even. Medians of
// interleaved calls, one thread at 512 bits, µs, old order → p, 2: float (2 last) 210 1.77 →
// 1.28, 2310 15.7 → 12.2, 4290 28.1 → 23.8, 10010 65.4 → 55.7, 30030 221 → 196 (eight threads
// 78 → 64), 66 −6 %, 154 level; double (2 first) 22 0.27 → 0.19, 154 1.15 → 0.91, 2310 19.2 →
// 18.2, 10010 99 → 78, 30030 438 → 399 (eight threads 120 → 92), 110 −22 %, 66 −6 %; at 256 bits
// float 210 −26 %, 2310 −18 %, 30030 level, double 2310 −8 %, 10010 −17 %, 154 unclear
// (−5 % to +20 %).
//
// Other double rows of twice an odd number run a radix-2 first pass and then the odd radices in
// ascending order: every later stage then has an even span, a whole number of 256-bit vectors
// of columns, where the 2 last left the odd stages' last column to their remainder loops and
// the radix-2 stage's half row to the direct-sum remainder kernel. Float vectors hold four
// columns, so a single odd stage after the 2 leaves two columns of each group to its remainder
// loop (90, 126, 150 and 66 measured up to twice slower with direct sums there, and 66, 90 and
// 126 still 2.3-2.9 times with one-value lanes); float takes the 2 first only where the odd part
// is one fused step, whose kernel runs those columns in vectors. There the old order started with
// a fused 9-, 25- or 49-point pass over 2 groups, on scalar lanes: 18, 50 and 98 run 2 to 4 times
// faster, 42 and 70 some 20 %, 30 a few %. In both precisions those lengths keep the 2 first
// (30, 42, 70 and 98 measured level in double with p, 2).
template <class Real>
std::vector<int> plan_radices_of(int n) {
  std::vector<int> list = plan_radices(n);
  if (std::is_same_v<Real, double> && (n == 8192 || n == 131072)) {
    list.erase(list.begin());
    list.push_back(8);
  } else if (n >= 18 && n % 4 == 2) {
    const bool fused_odd = one_fused_odd_step(n / 2);
    if (!fused_odd && leads_single_odd_prime(list)) {
      list.pop_back();
      list.insert(list.begin() + 1, 2);
    } else if (std::is_same_v<Real, double> || fused_odd) {
      list.erase(std::find(list.begin(), list.end(), 2));
      std::sort(list.begin(), list.end());
      list.insert(list.begin(), 2);
    }
  }
  return list;
}
template std::vector<int> plan_radices_of<double>(int);
template std::vector<int> plan_radices_of<float>(int);

namespace {

// The radix-16 stages read pre-duplicated twiddles while the two blocks (60·m reals) are
// small enough to stay in the L1 cache beside the data; past that the twice-larger table costs
// more in cache misses than the shuffles it saves.
template <class Real>
bool uses_duplicated_twiddles(int m) {
  return 60 * static_cast<std::int64_t>(m) * sizeof(Real) <= 8 * 1024;
}

// Radix-16 stages that run on tiles of whole cache lines (see pow2_tiled_stages.cc), by the
// ways of the level-1 data cache, whose sets fill with the lines of the stage's strided streams.
// Every form gives the same bits; only the memory traffic differs.
//
// With 12 ways or more (the rule measured on such a processor, and kept where the ways are not
// known): double stages whose output stride is a multiple of 2 KiB (m >= 128) on rows from
// 64 KiB (larger than L1, where the streams evict each other's lines) up to the L2 cache; from
// there on the rows stream from memory, where reading all sixteen input streams at once
// measured faster. In float the tiles measured slower at some lengths (16384) and are not used.
//
// With 8 ways, a set holds the lines of eight streams: a stage whose input streams lie a
// multiple of 2 KiB apart (n/16 values) puts all sixteen of them into one or two sets, beside
// its output and twiddle streams, and fetches every input line twice. Tiled there, one thread,
// on a 32 KiB 8-way L1 with 512 KiB of L2, µs, untiled → tiled: double 4096 14.6 → 12.9,
// 8192 34.3 → 29.7, 16384 79 → 71, 2^17 912 → 805, 2^18 1991 → 1815; float 8192 14.0 → 12.3,
// 16384 41.5 → 32.0, 32768 83 → 49 ... 71, 65536 194 → 155, 2^19 1871 → 1625. Stages whose
// output streams lie 256 KiB apart or more, and rows of 8 MiB or more, which stream from
// memory, were level or slower tiled (double 2^19: 4180 → 4180-4950).
template <class Real>
bool uses_tiled_radix16(int n, int m, std::int64_t row_bytes, int l1_ways) {
  if (m % radix16_tile_columns<Real>() != 0) return false;
  constexpr std::int64_t kValue = 2 * sizeof(Real);
  if (l1_ways > 0 && l1_ways <= 8) {
    return (n / 16) * kValue % 2048 == 0 && m * kValue < (256 << 10) && row_bytes < (8 << 20);
  }
  if constexpr (std::is_same_v<Real, double>) {
    return m * kValue % 2048 == 0 && row_bytes >= (64 << 10) && row_bytes < (2 << 20);
  } else {
    return false;
  }
}

// The 16- and 64-point first passes whose 256-bit build reads two vectors of a stream in turn
// (a whole cache line) on an 8-way L1: their sixteen streams of a block lie n/16 values apart,
// and a multiple of 2 KiB puts them all into one or two sets, so that each line was fetched
// twice, once per vector. One thread, µs, the pass alone: double 8192 13.5 → 11.1, 16384
// 37.3 → 23.5, 2^18 515 → 437; float 16384 14.6 → 11.2, 2^18 263 → 225. Reading line pairs
// where the streams do not collide cost a few % (double and float 1024).
template <class Real>
bool first_pass_reads_whole_lines(int n, std::int64_t row_bytes, int l1_ways) {
  constexpr std::int64_t kValue = 2 * sizeof(Real);
  return l1_ways > 0 && l1_ways <= 8 && (n / 16) * kValue % 2048 == 0 && row_bytes < (8 << 20);
}

// The steps of the general schedule of radix list p.
template <class Real>
std::vector<PlannedStep> general_steps(int n, const std::vector<std::int32_t>& p, int l1_ways) {
  using K = PlannedKernel;
  constexpr int V = simd::kWidth<Real>;
  std::vector<PlannedStep> steps;
  const int stages = static_cast<int>(p.size());
  if (stages == 0) return steps;
  // How the first step starts. A leading 8 stays a radix-8 pass of its own, also for n = 512
  // (8, 4, 4, 4): there the fused 8 × 4 first pass measured slower than the radix-8 pass, a
  // radix-16 stage and a radix-4 stage, since its 32-point block spills heavily while all
  // three rows stay in L1.
  bool only_fours = true;
  for (int radix : p) only_fours = only_fours && radix == 4;
  const bool all_fours = only_fours && stages >= 2 && stages % 2 == 0;
  // Mixed lists fuse their leading power-of-two stages too: 4, 4 (followed by odd radices) as
  // the radix-16 first pass, and 4, 2 (n = 8·odd) as the 8-point first pass, which is the
  // same two stages computed as one 8-point DFT per group. Below 64 the 8-point pass would
  // run mostly on scalar lanes, so short lengths keep the two single stages.
  const bool lead_16 = !only_fours && stages >= 3 && p[0] == 4 && p[1] == 4;
  const bool lead_8 = stages >= 3 && p[0] == 4 && p[1] == 2 && n >= 64;
  // An odd number (5 or more) of 4s starts with the three-stage 64-point pass, so that
  // radix-16 stages finish the rest with one pass fewer than after a radix-4 first pass. Its 64
  // input streams lie n/64 values apart and share a few L1 sets while the row sits in L2, but
  // the saved pass still wins there: 16384 measured 14 % faster at 512 bits in both precisions
  // and 1-6 % at 256 bits.
  const std::int64_t row_bytes = static_cast<std::int64_t>(n) * 2 * sizeof(Real);
  // A list ending in 8 after the 4s (plan_radices_of) starts with it whatever the row size.
  const bool last_8 = stages >= 4 && p.back() == 8;
  const bool lead_64 =
      (only_fours && stages >= 5 && stages % 2 == 1) || (last_8 && stages % 2 == 0);
  // An odd prime and 2 first (twice an odd number, plan_radices_of) run as one 2p-point pass,
  // which never writes the intermediate row.
  const bool lead_odd_two = stages >= 2 && p[1] == 2 && p[0] != 2 && odd_fast_prime_slot(p[0]) >= 0;

  int m = 1;
  for (int s = 0; s < stages;) {
    const bool pair = s + 1 < stages && p[s] == p[s + 1];
    bool fused = false, mixed = false;
    if (s == 0) {
      fused = all_fours || lead_16 || lead_8 || lead_64 || lead_odd_two ||
              (pair && (p[0] == 3 || p[0] == 5 || p[0] == 7));
    } else {
      fused = pair && ((p[s] == 4 && m % V == 0) || p[s] == 3 || p[s] == 5 || p[s] == 7);
      // Two distinct odd radices (3, 5 in 3000) share a pass unless that would split a run of
      // equal radices that could pair up by themselves. On rows that stay in L1 the pass saved
      // is cheap and the single stages' leaner loops measured faster, except where m is not a
      // multiple of V, when the fused step also saves the single stages' two remainder sums.
      if (!fused && s + 1 < stages && (m % V != 0 || row_bytes >= (16 << 10)) &&
          odd_pair_fused(p[s], p[s + 1])) {
        int run = 1;
        while (s + 1 + run < stages && p[s + 1 + run] == p[s + 1]) ++run;
        mixed = fused = run % 2 == 1;
      }
    }
    const int last = s == 0 && lead_64 ? 2 : fused ? s + 1 : s;
    PlannedStep step;  // rows set below, once the steps are known
    step.stage = s;
    step.m = m;
    const int radix = p[s];
    step.radix = radix;

    if (s == 0) {
      if (fused) {
        if (lead_64) {
          step.kernel = K::kFirst64;
        } else if (all_fours || lead_16) {
          step.kernel = K::kFirst16;
        } else if (lead_8) {
          step.kernel = K::kFirst8;  // never the last step
        } else if (lead_odd_two) {
          step.kernel = K::kFirstOddTwo;
        } else if (radix == 3) {
          step.kernel = K::kFirst9;
        } else if (radix == 5) {
          step.kernel = K::kFirst25;
        } else {
          step.kernel = K::kFirst49;
        }
      } else if (radix == 8 || radix == 4 || radix == 2) {
        // A plan's single-stage power-of-two first pass never writes the output for the
        // callers' lengths (n >= 16).
        step.kernel = radix == 8 ? K::kFirst8 : radix == 4 ? K::kFirst4 : K::kFirst2;
      } else {
        step.kernel = K::kFirstOdd;
        if (odd_fast_prime_slot(radix) < 0) step.radix = kLargestFastPrime;
      }
    } else if (mixed) {
      step.kernel = K::kOddPair;
      step.radix2 = p[s + 1];
    } else if (fused) {
      if (radix == 4) {
        step.kernel = uses_tiled_radix16<Real>(n, m, row_bytes, l1_ways) ? K::kRadix16Tiled
                      : uses_duplicated_twiddles<Real>(m)                ? K::kRadix16Dup
                                                                         : K::kRadix16;
      } else {
        step.kernel = radix == 3 ? K::kRadix9 : radix == 5 ? K::kRadix25 : K::kRadix49;
      }
    } else {
      if (radix == 2) {
        step.kernel = K::kRadix2;
      } else if (radix == 4) {
        step.kernel = K::kRadix4;
      } else if (radix == 8) {
        step.kernel = K::kRadix8;
      } else {
        step.kernel = K::kOdd;
        if (odd_fast_prime_slot(radix) < 0) step.radix = kLargestFastPrime;
      }
      if (radix == 2 && m % V != 0) {
        step.columns_from = m - m % V;
      }
    }
    step.whole_lines = (step.kernel == K::kFirst16 || step.kernel == K::kFirst64) &&
                       first_pass_reads_whole_lines<Real>(n, row_bytes, l1_ways);
    steps.push_back(step);
    m *= last == s ? radix : last == s + 1 ? radix * p[s + 1] : 64;
    s = last + 1;
  }
  // The first step reads the input; the rows written alternate between the output row and
  // scratch row a, counted back from the last step (which writes the output): three rows in
  // all instead of four, so that long rows keep one row fewer in cache between passes.
  StepRow next = StepRow::kOutput;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    step->dst = next;
    next = next == StepRow::kOutput ? StepRow::kScratchA : StepRow::kOutput;
  }
  for (std::size_t i = 1; i < steps.size(); ++i) steps[i].src = steps[i - 1].dst;
  return steps;
}

// The steps of a plan: fixed schedules for 16 (one fused pass) and for 32, 64 and 128 (two
// passes), the general schedule otherwise.
template <class Real>
std::vector<PlannedStep> plan_steps(int n, const std::vector<std::int32_t>& p, int l1_ways) {
  using K = PlannedKernel;
  auto step = [](K kernel, StepRow src, StepRow dst, int radix, int stage, int m) {
    PlannedStep st;
    st.kernel = kernel;
    st.src = src;
    st.dst = dst;
    st.radix = radix;
    st.stage = stage;
    st.m = m;
    return st;
  };
  constexpr StepRow in = StepRow::kInput, a = StepRow::kScratchA, out = StepRow::kOutput;
  switch (n) {
    case 16:
      return {step(K::kFirst16, in, out, 4, 0, 1)};
    case 32:
      return {step(K::kFirst8, in, a, 8, 0, 1), step(K::kRadix4, a, out, 4, 1, 8)};
    case 64:
      return {step(K::kFirst4, in, a, 4, 0, 1), step(K::kRadix16Dup, a, out, 4, 1, 4)};
    case 128:
      return {step(K::kFirst8, in, a, 8, 0, 1), step(K::kRadix16Dup, a, out, 4, 1, 8)};
    default:
      return general_steps<Real>(n, p, l1_ways);
  }
}

}  // namespace

template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse, int l1_ways) {
  FftPlan<Real> plan;
  for (int p : plan_radices_of<Real>(n)) plan.radices.push_back(p);
  plan.steps = plan_steps<Real>(n, plan.radices, l1_ways);
  if constexpr (std::is_same_v<Real, double>) {
    plan.compile_time_call = small_composite_length_f64(n);
  } else {
    plan.compile_time_call = small_composite_length_f32(n);
  }
  plan.compile_time_call_512 =
      simd::wide_kernels_available() && small_composite_length<Real, 512>(n);
  const double signed_two_pi = inverse ? kTwoPi : -kTwoPi;
  int m = 1;
  for (std::size_t s = 0; s < plan.radices.size(); ++s) {
    const int p = plan.radices[s];
    plan.tw_dup_offsets.push_back(static_cast<std::int64_t>(plan.tw_dup.size()));
    plan.tw_cplx_offsets.push_back(static_cast<std::int64_t>(plan.tw_cplx.size()));
    plan.root_offsets.push_back(static_cast<std::int64_t>(plan.root_cos.size()));
    const double root_step = 1.0 / p;
    for (int q = 0; q < p; ++q) {
      const double theta = (q * signed_two_pi) * root_step;
      plan.root_cos.push_back(static_cast<Real>(std::cos(theta)));
      plan.root_sin.push_back(static_cast<Real>(std::sin(theta)));
    }
    if (s >= 1) {
      const double reciprocal = 1.0 / static_cast<std::int32_t>(p * m);
      for (int j = 1; j < p; ++j) {
        const double base = j * signed_two_pi;
        if (p == 2 || p == 4 || p == 8) {
          for (int k = 0; k < m; ++k) {
            const double theta = (k * base) * reciprocal;
            plan.tw_cplx.push_back(static_cast<Real>(std::cos(theta)));
            plan.tw_cplx.push_back(static_cast<Real>(std::sin(theta)));
          }
        }
        for (int k = 0; k < m; ++k) {
          const Real c = static_cast<Real>(std::cos((k * base) * reciprocal));
          plan.tw_dup.push_back(c);
          plan.tw_dup.push_back(c);
        }
        for (int k = 0; k < m; ++k) {
          const Real sn = static_cast<Real>(std::sin((k * base) * reciprocal));
          plan.tw_dup.push_back(sn);
          plan.tw_dup.push_back(sn);
        }
      }
    }
    m *= p;
  }
  return plan;
}

template <class Real>
FftPlan<Real> build_fft_plan(int n, bool inverse) {
  return build_fft_plan<Real>(n, inverse, os::level1_data_cache_ways());
}

template FftPlan<double> build_fft_plan<double>(int, bool, int);
template FftPlan<float> build_fft_plan<float>(int, bool, int);
template FftPlan<double> build_fft_plan<double>(int, bool);
template FftPlan<float> build_fft_plan<float>(int, bool);

namespace {

template <class Real>
const FftPlan<Real>* cached_plan(int n, bool inverse) {
  using Cache = TableCache<std::uint64_t, FftPlan<Real>>;
  static Cache* cache = new Cache([](const FftPlan<Real>& p) {
    return vector_bytes(p.radices, p.steps, p.tw_dup_offsets, p.tw_dup, p.tw_cplx_offsets,
                        p.tw_cplx, p.root_cos, p.root_sin, p.root_offsets);
  });  // never destroyed: plans outlive every thread
  thread_local LastHit<std::uint64_t, FftPlan<Real>> slot;
  const std::uint64_t key =
      static_cast<std::uint64_t>(static_cast<std::int64_t>(n)) * 2u + (inverse ? 1u : 0u);
  return cached_lookup(*cache, slot, key, [&] {
    return std::make_unique<FftPlan<Real>>(build_fft_plan<Real>(n, inverse));
  });
}

}  // namespace

template <class Real>
const FftPlan<Real>* fft_plan(int n, bool inverse) {
  return cached_plan<Real>(n, inverse);
}
template const FftPlan<double>* fft_plan<double>(int, bool);
template const FftPlan<float>* fft_plan<float>(int, bool);

}  // namespace wispen
