// Tuning state and candidate timing. The maps are heap singletons never destroyed (tuning runs
// from Python until the interpreter is gone), except the NOLA set, which is a plain static.
#include "cuda_like/tune.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "cuda_like/error_sources.h"
#include "cuda_like/tables.h"

namespace wispen {
namespace {

// Holds process-wide tables keyed by 64-bit hashes and the tools for measuring one launch
// configuration. Each table sits behind an accessor, and the public functions take the runtime
// mutex before touching it. Changing the hints also advances an atomic counter. For a measurement,
// a caller pairs the buffer from l2_flush_buffer with a launch in a TimedRun, and
// time_candidate_ms brackets each launch with events owned by two EventVectors.
constexpr std::uint64_t kDefaultFlushBytes = 64ull << 20;

std::atomic<std::uint64_t> g_shape_epoch{0};

std::unordered_map<std::uint64_t, ShapeHint>& shape_hint_table() {
  static auto* table = new std::unordered_map<std::uint64_t, ShapeHint>();
  return *table;
}

std::unordered_map<std::uint64_t, LaunchCacheEntry>& launch_cache() {
  static auto* cache = new std::unordered_map<std::uint64_t, LaunchCacheEntry>();
  return *cache;
}

std::unordered_set<std::uint64_t>& nola_verified_keys() {
  static std::unordered_set<std::uint64_t> keys;
  return keys;
}

std::uint64_t widen(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

}  // namespace

std::uint64_t shape_hint_key(std::int32_t op, std::int32_t n_fft, std::int32_t hop, bool center,
                             std::int32_t prec, std::int32_t output, std::int32_t extra,
                             std::int32_t device) {
  // Shifts of unsigned values give the two's-complement result of the 32-bit signed packing
  // without its undefined overflow.
  std::uint32_t packed = static_cast<std::uint32_t>(device) << 8 | static_cast<std::uint32_t>(prec);
  packed = packed << 4 | static_cast<std::uint32_t>(output);
  packed = packed << 1 | (center ? 1u : 0u);
  packed = packed << 4;
  // With device 0, prec 1, output 2, center true and op 1, packed goes 1, 18, 37, 592, and the OR
  // with op gives 593. An output of 16 would spill into the precision bits: prec 0 with output 16
  // packs like prec 1 with output 0.
  const std::uint64_t wide = widen(static_cast<std::int32_t>(packed)) | widen(op);
  std::uint64_t h = hash_combine(0x5a9d, wide);
  h = hash_combine(h, widen(n_fft));
  h = hash_combine(h, widen(hop));
  return hash_combine(h, widen(extra));
}

bool find_shape_hint(std::uint64_t key, ShapeHint& out) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  auto& table = shape_hint_table();
  auto it = table.find(key);
  if (it == table.end()) return false;
  // Copied while the lock is held, so a later store or clear cannot change what the caller got. On
  // a miss `out` keeps its old contents.
  out = it->second;
  return true;
}

void store_shape_hint(std::uint64_t key, const ShapeHint& hint) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  shape_hint_table()[key] = hint;
  // The table write and this step share one lock, so a reader that has seen the new epoch and then
  // looks up the key waits for the new hint. Storing an identical hint advances the epoch too.
  g_shape_epoch.fetch_add(1);
}

void clear_shape_hints() {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  shape_hint_table().clear();
  // The counter moves on instead of returning to 0, because a repeated value would make cache
  // entries planned under older hints reachable again.
  g_shape_epoch.fetch_add(1);
}

std::uint64_t shape_epoch() noexcept {
  return g_shape_epoch.load();
}

bool launch_cache_get(std::uint64_t key, LaunchCacheEntry& out) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  auto& cache = launch_cache();
  auto it = cache.find(key);
  if (it == cache.end()) return false;
  out = it->second;
  return true;
}

void launch_cache_put(std::uint64_t key, const LaunchCacheEntry& entry) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  launch_cache()[key] = entry;
}

bool is_nola_verified(std::uint64_t key) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  return nola_verified_keys().count(key) != 0;
}

void mark_nola_verified(std::uint64_t key) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  nola_verified_keys().insert(key);
}

L2Flush& l2_flush_buffer(int dev) {
  std::lock_guard<std::recursive_mutex> lock(runtime_mutex());
  static auto* buffers = new std::unordered_map<int, std::unique_ptr<L2Flush>>();
  std::unique_ptr<L2Flush>& entry = (*buffers)[dev];
  if (!entry) entry = std::make_unique<L2Flush>();
  // Tests buf and not just the map entry: if the device setup or the allocation throws, the entry
  // stays with a null buf and the next request tries again.
  if (!entry->buf) {
    const device_handle_t handle = ensure_device(dev);
    int v = 0;
    (void)deviceL2CacheBytes(&v, handle);  // unchecked: no size means the default
    const std::uint64_t bytes = v > 0 ? static_cast<std::uint64_t>(v) : kDefaultFlushBytes;
    entry->buf = std::make_unique<DeviceBuffer>(device_acquire(bytes, nullptr), nullptr);
    entry->bytes = bytes;
  }
  // The reference is used after the lock is released. That works because the L2Flush lives on the
  // heap and nothing here removes or replaces it.
  return *entry;
}

namespace {

void destroy_events(const std::vector<event_t>& events) noexcept {
  for (event_t ev : events) {
    if (ev != nullptr) (void)eventDestroy(ev);
  }
}

}  // namespace

EventVector::EventVector(int n) {
  // A negative n would turn into a huge size when cast, hence the clamp. Reserving up front also
  // means push_back never reallocates, so it cannot throw between creating an event and storing
  // it.
  v.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  // The destructor does not run for an object whose constructor throws, so the events made so far
  // have to be destroyed here.
  try {
    for (int i = 0; i < n; ++i) {
      event_t ev = nullptr;
      WISPEN_CHECK_GPU(kTuneSource, 111, eventCreate(&ev));
      v.push_back(ev);
    }
  } catch (...) {
    destroy_events(v);  // a failure halfway leaves no event behind
    throw;
  }
}

EventVector::~EventVector() {
  destroy_events(v);
}

float time_candidate_ms(const TimedRun& t, int iters) {
  EventVector se(iters);
  EventVector ee(iters);
  const L2Flush& fl = t.fl;
  for (int i = 0; i < iters; ++i) {
    // Enqueued before the start event, so the fill displaces cached data without counting towards
    // the measured time.
    WISPEN_CHECK_GPU(kTuneSource, 121, memsetD8Async(fl.buf->p, 0, fl.bytes, nullptr));
    WISPEN_CHECK_GPU(kTuneSource, 122, eventRecord(se.v[i], nullptr));
    t.run();
    WISPEN_CHECK_GPU(kTuneSource, 124, eventRecord(ee.v[i], nullptr));
  }
  // The elapsed time of an event pair can be read only once both events have completed, so the
  // wait has to come before the second loop.
  WISPEN_CHECK_GPU(kTuneSource, 126, streamSynchronize(nullptr));
  float best = 1e30f;
  for (int i = 0; i < iters; ++i) {
    float ms = 0.0f;
    WISPEN_CHECK_GPU(kTuneSource, 130, eventElapsedTime(&ms, se.v[i], ee.v[i]));
    if (ms < best) best = ms;
  }
  return best;
}

// An n_fft of 512 gives 1 + 2 × 4 + 2 = 11 candidates, and 1024 gives 9. The automatic hint comes
// first, so it wins a tie in tune_candidates.
std::vector<ShapeHint> frame_tune_candidates(std::int32_t n_fft) {
  std::vector<ShapeHint> out{ShapeHint{}};
  std::vector<std::int32_t> fpbs{1, 2, 4};
  if (n_fft <= 512) fpbs.push_back(8);
  for (const std::int32_t ept : {8, 16}) {
    for (const std::int32_t fpb : fpbs) out.push_back(ShapeHint{ept, fpb, 0, 0, 0});
  }
  out.push_back(ShapeHint{0, 0, 0, 0, 240});
  out.push_back(ShapeHint{0, 0, 0, 0, 48});
  return out;
}

}  // namespace wispen
