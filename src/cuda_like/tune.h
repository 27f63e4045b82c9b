// Tuning state and candidate timing. Launch configurations pinned from Python (shape hints) are
// kept in one table keyed by the call's shape; every change of that table advances the shape
// epoch, which the launch and plan caches mix into their keys so entries planned under older
// hints are no longer found. The launch cache remembers a finished STFT or mel launch per shape;
// the NOLA set remembers which window and hop pairs passed the inverse STFT's check. The timing
// half measures a candidate's launches between events after clearing an L2-sized buffer, and
// lists the candidates of the frame tuners. All maps live for the process and are guarded by
// the runtime mutex; the epoch is read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "gpu_backend.h"

namespace wispen {

// A launch configuration; 0 in a field means automatic.
struct ShapeHint {
  std::int32_t ept = 0;   // elements per thread
  std::int32_t fpb = 0;   // frames per block
  std::int32_t tpf = 0;   // threads per frame
  std::int32_t core = 0;  // kernel family
  std::int32_t var = 0;   // variant bits
  bool operator==(const ShapeHint&) const = default;
};

// The key of a hint for op (stft 1, istft 2, mel 3, fft 4, rfft 5, cqt 6), precision code and
// output code (complex 0, magnitude 1, power 2, db 3) as the callers pass them: the fields packed
// in 32-bit signed arithmetic ((((device << 8 | prec) << 4 | output) << 1 | center) << 4 | op),
// sign-extended, hashed from the seed 0x5a9d, then n_fft, hop and extra, each sign-extended. Fields
// are not masked. Pure.
std::uint64_t shape_hint_key(std::int32_t op, std::int32_t n_fft, std::int32_t hop, bool center,
                             std::int32_t prec, std::int32_t output, std::int32_t extra,
                             std::int32_t device);

// Copies the hint stored under `key` into `out` and returns true, or returns false.
bool find_shape_hint(std::uint64_t key, ShapeHint& out);
// Stores (or overwrites) a hint, then advances the shape epoch.
void store_shape_hint(std::uint64_t key, const ShapeHint& hint);
// Empties the hint table, then advances the shape epoch.
void clear_shape_hints();
// The shape epoch: 0 at load, one more after every store or clear of hints.
std::uint64_t shape_epoch() noexcept;

// A finished launch of an STFT or mel core, stored and returned whole.
struct LaunchCacheEntry {
  kernel_function_t function = nullptr;
  std::int32_t grid_x = 0;
  std::int32_t threads = 0;
  std::int32_t shared_bytes = 0;
  std::int32_t core_value = 0;
  devptr_t window = 0;
  devptr_t twiddles = 0;
  std::int32_t frames = 0;
  bool staged_four_step = false;  // the shape runs the staged four-step route
};

bool launch_cache_get(std::uint64_t key, LaunchCacheEntry& out);
void launch_cache_put(std::uint64_t key, const LaunchCacheEntry& entry);

// Window and hop pairs that passed the inverse STFT's NOLA test (kept across hint clears).
bool is_nola_verified(std::uint64_t key);
void mark_nola_verified(std::uint64_t key);

// The L2 flush buffer of a device: as large as its L2 cache (64 MiB when the device reports no
// size), made at its first request and kept for the process.
struct L2Flush {
  std::unique_ptr<DeviceBuffer> buf;  // null until the first request
  std::uint64_t bytes = 0;
};
L2Flush& l2_flush_buffer(int dev);

// n timing events, destroyed with the vector. Creation is checked with src/cuda_like/tune
// line 111; a failure destroys the events already made.
class EventVector {
 public:
  explicit EventVector(int n);
  ~EventVector();
  EventVector(const EventVector&) = delete;
  EventVector& operator=(const EventVector&) = delete;

  std::vector<event_t> v;
};

// One measurement: the device's flush buffer and a callable that enqueues one launch of the
// candidate on the default stream.
struct TimedRun {
  L2Flush& fl;
  std::function<void()> run;
};

// The fastest of `iters` runs in milliseconds, each run timed between two events after a flush
// of the L2 buffer, all enqueued before one synchronisation; 1e30 when iters <= 0. An exception
// of the run passes through after the events are destroyed.
float time_candidate_ms(const TimedRun& t, int iters);

// Candidates of the STFT and mel tuners for power-of-two frame lengths: automatic, ept 8 and 16
// with 1, 2, 4 (and 8 when n_fft <= 512) frames per block, then variants 240 and 48.
std::vector<ShapeHint> frame_tune_candidates(std::int32_t n_fft);

}  // namespace wispen
