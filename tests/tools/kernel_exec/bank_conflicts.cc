// Warp-wide shared accesses and their wavefronts (see bank_conflicts.h).
#include "bank_conflicts.h"

#include <algorithm>
#include <tuple>

namespace wispen::kernel_exec {
namespace {

constexpr unsigned kBanks = 32;
constexpr unsigned kWordBytes = 4;

// Wavefronts of one phase, and the fewest its distinct words need.
std::pair<std::uint64_t, std::uint64_t> phase_wavefronts(std::vector<std::uint64_t>& words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  unsigned per_bank[kBanks] = {};
  for (auto w : words) ++per_bank[w % kBanks];
  const std::uint64_t most = *std::max_element(per_bank, per_bank + kBanks);
  const std::uint64_t fewest = (words.size() + kBanks - 1) / kBanks;
  return {most, std::max<std::uint64_t>(fewest, 1)};
}

// One warp-wide access: the accesses of distinct lanes at [first, last), sorted by lane.
void tally_access(const SharedAccess* first, const SharedAccess* last, SharedCounts* out) {
  std::uint32_t widest = 0;
  for (auto* a = first; a != last; ++a) widest = std::max(widest, a->bytes);
  const std::uint32_t lanes_per_phase =
      widest <= kWordBytes ? 32 : std::max<std::uint32_t>(1, 128 / widest);
  std::vector<std::uint64_t> words;
  ++out->warp_accesses;
  for (auto* a = first; a != last;) {
    const std::uint32_t phase = a->lane / lanes_per_phase;
    words.clear();
    for (; a != last && a->lane / lanes_per_phase == phase; ++a)
      for (std::uint64_t w = a->offset / kWordBytes; w <= (a->offset + a->bytes - 1) / kWordBytes;
           ++w)
        words.push_back(w);
    const auto [needed, fewest] = phase_wavefronts(words);
    out->wavefronts += needed;
    out->conflicts += needed - fewest;
    out->max_ways = std::max(out->max_ways, static_cast<unsigned>((needed + fewest - 1) / fewest));
  }
}

}  // namespace

void tally_bank_conflicts(std::vector<SharedAccess>& log, SharedCounts* out) {
  auto instruction = [](const SharedAccess& a) { return std::tie(a.warp, a.epoch, a.site); };
  std::sort(log.begin(), log.end(), [&](const SharedAccess& a, const SharedAccess& b) {
    return std::tie(a.warp, a.epoch, a.site, a.lane, a.seq) <
           std::tie(b.warp, b.epoch, b.site, b.lane, b.seq);
  });
  // Within one instruction's group, the k-th access of each lane meet: number them by k (kept
  // in `seq`), then order by k and lane.
  for (std::size_t g = 0; g < log.size();) {
    std::size_t end = g;
    while (end < log.size() && instruction(log[end]) == instruction(log[g])) ++end;
    std::uint32_t k = 0;
    for (std::size_t i = g; i < end; ++i) {
      k = i > g && log[i].lane == log[i - 1].lane ? k + 1 : 0;
      log[i].seq = k;
    }
    std::sort(log.begin() + static_cast<std::ptrdiff_t>(g),
              log.begin() + static_cast<std::ptrdiff_t>(end),
              [](const SharedAccess& a, const SharedAccess& b) {
                return std::tie(a.seq, a.lane) < std::tie(b.seq, b.lane);
              });
    for (std::size_t i = g; i < end;) {
      std::size_t j = i;
      while (j < end && log[j].seq == log[i].seq) ++j;
      tally_access(&log[i], &log[j], out);
      i = j;
    }
    g = end;
  }
}

}  // namespace wispen::kernel_exec
