// Window tables. The samples come from the engine's window builder (one set of formulas for
// every module); this file adds the float rounding, the content-named upload and the keyed
// cache. An array window must hold exactly n_fft samples: an empty array is refused like any
// other wrong length, never taken for a named window.
#include "cuda_like/ops/window_tables.h"

#include <cstdio>
#include <string>

#include "common/checks.h"
#include "cuda_like/tables.h"

namespace wispen {

std::uint64_t window_name_tag(WindowKind kind) {
  return static_cast<std::uint64_t>(static_cast<std::int32_t>(kind)) + 1000;
}

std::uint64_t window_samples_tag(std::span<const double> samples) {
  return fnv1a64(samples.data(), samples.size_bytes());
}

std::int32_t float_window_mode(const WindowArg& arg) {
  if (!arg.kind) return 0;
  switch (*arg.kind) {
    case WindowKind::kHann:
      return 1;
    case WindowKind::kHamming:
      return 2;
    case WindowKind::kBlackman:
      return 3;
    default:
      return 0;
  }
}

WindowSpec window_arg_resolve(const WindowArg& arg) {
  if (arg.kind) return WindowSpec{*arg.kind, {}};
  return arg.read_samples();
}

std::vector<float> build_window_f32(const WindowSpec& spec, std::int32_t win_length,
                                    std::int32_t n_fft) {
  const std::vector<double> wide = build_window_f64(spec, win_length, n_fft);
  return std::vector<float>(wide.begin(), wide.end());
}

devptr_t upload_window_elements(const void* data, std::size_t count, std::size_t element_size) {
  const std::size_t bytes = count * element_size;
  char key[64];
  std::snprintf(key, sizeof key, "win_%016llx_%zu_%zu",
                static_cast<unsigned long long>(fnv1a64(data, bytes)), count, element_size);
  return named_device_table(key, data, bytes);
}

devptr_t upload_window_f64(std::span<const double> samples) {
  return upload_window_elements(samples.data(), samples.size(), sizeof(double));
}

devptr_t upload_window_f32(std::span<const float> samples) {
  return upload_window_elements(samples.data(), samples.size(), sizeof(float));
}

template <typename Real>
devptr_t window_table(const WindowArg& arg, std::int32_t n_fft) {
  std::uint64_t key = 0x77;
  key = hash_combine(key, arg.tag);
  key = hash_combine(key, static_cast<std::uint64_t>(static_cast<std::int64_t>(n_fft)));
  key = hash_combine(key, sizeof(Real));
  return keyed_device_table(key, [&arg, n_fft] {
    const WindowSpec spec = window_arg_resolve(arg);
    if (!arg.kind && n_fft >= 1) {
      check_arg(spec.samples.size() == static_cast<std::size_t>(n_fft),
                "window array must have win_length (" + std::to_string(n_fft) + ") samples, got " +
                    std::to_string(spec.samples.size()));
    }
    if constexpr (sizeof(Real) == 8) {
      return upload_window_f64(build_window_f64(spec, n_fft, n_fft));
    } else {
      return upload_window_f32(build_window_f32(spec, n_fft, n_fft));
    }
  });
}

template devptr_t window_table<double>(const WindowArg&, std::int32_t);
template devptr_t window_table<float>(const WindowArg&, std::int32_t);

}  // namespace wispen
