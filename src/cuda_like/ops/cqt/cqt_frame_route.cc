#include "cuda_like/ops/cqt/cqt_frame_route.h"

namespace wispen {

// Until the fused kernel exists every octave takes the STFT route.
bool cqt_frame_launch_f64(devptr_t, devptr_t, std::int64_t, std::int64_t, const CqtOctave&,
                          std::int64_t, std::int32_t, int, double, int, std::int32_t, stream_t) {
  return false;
}
bool cqt_frame_launch_f32(devptr_t, devptr_t, std::int64_t, std::int64_t, const CqtOctave&,
                          std::int64_t, std::int32_t, int, double, int, std::int32_t, stream_t) {
  return false;
}

}  // namespace wispen
