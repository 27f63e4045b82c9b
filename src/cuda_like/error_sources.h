// The source folders that the GPU operations' error messages name as the place of a failed
// call ("<folder>:<line>: ..."), one per operation family. The texts are part of the messages
// callers see, so each is spelled once, here.
#pragma once

namespace wispen {

inline constexpr const char* kAdjointSource = "src/cuda_like/ops/adjoint";
inline constexpr const char* kCepstraSource = "src/cuda_like/ops/cepstra";
inline constexpr const char* kConvSource = "src/cuda_like/ops/conv";
inline constexpr const char* kCqtSource = "src/cuda_like/ops/cqt";
inline constexpr const char* kFeaturesSource = "src/cuda_like/ops/features";
inline constexpr const char* kFftSource = "src/cuda_like/ops/fft";
inline constexpr const char* kIstftSource = "src/cuda_like/ops/istft";
inline constexpr const char* kLfilterSource = "src/cuda_like/ops/lfilter";
inline constexpr const char* kMelSource = "src/cuda_like/ops/mel";
inline constexpr const char* kReconstructSource = "src/cuda_like/ops/reconstruct";
inline constexpr const char* kSpectralSource = "src/cuda_like/ops/spectral";
inline constexpr const char* kStftSource = "src/cuda_like/ops/stft";
inline constexpr const char* kTablesSource = "src/cuda_like/tables";
inline constexpr const char* kTuneSource = "src/cuda_like/tune";

}  // namespace wispen
