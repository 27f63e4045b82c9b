// Named window table and the window builder. The cosine sums are evaluated in double in one
// fixed order (see window_value) so that every module produces bit-identical tables.
#include "engine/framed/windows.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace wispen {
namespace {

// Turns a window name into a numeric code and a window specification into n_fft samples. The
// builder validates the length, then either copies the caller's samples or evaluates the cosine or
// triangular formula per sample, and centres the result between zeros. The name table is searched
// in order with exact, case-sensitive matches.
struct WindowName {
  std::string_view name;
  WindowCode code;
};

constexpr std::array<WindowName, 8> kWindowNames{{
    {"hann", WindowCode::kHann},
    {"hamming", WindowCode::kHamming},
    {"blackman", WindowCode::kBlackman},
    {"blackmanharris", WindowCode::kBlackmanHarris},
    {"nuttall", WindowCode::kNuttall},
    {"bartlett", WindowCode::kBartlett},
    {"boxcar", WindowCode::kBoxcar},
    {"rect", WindowCode::kBoxcar},
}};

constexpr double kTwoPi = 6.283185307179586;

// Sample i of the periodic window of the given code and length; inv = 1 / length.
double window_value(std::int32_t code, std::int32_t i, double inv) {
  // Dividing by the length rather than length - 1 makes the window periodic: a Hann window of 4 is
  // 0, 0.5, 1, 0.5. The grouping of the operations below affects rounding, so regrouping them can
  // change the last bits.
  const double a1 = inv * kTwoPi;
  const double a2 = a1 + a1;
  const double a3 = a1 * 3.0;
  const double c1 = std::cos(i * a1);
  const double c2 = std::cos(i * a2);
  const double c3 = std::cos(i * a3);
  switch (static_cast<WindowCode>(code)) {
    case WindowCode::kHann:
      return 0.5 - c1 * 0.5;
    case WindowCode::kHamming:
      return 0.54 - c1 * 0.46;
    case WindowCode::kBlackman:
      return (0.42 - c1 * 0.5) + c2 * 0.08;
    case WindowCode::kBlackmanHarris:
      return ((0.35875 - c1 * 0.48829) + c2 * 0.14128) - c3 * 0.01168;
    case WindowCode::kNuttall:
      return ((0.3635819 - c1 * 0.4891775) + c2 * 0.1365995) - c3 * 0.0106411;
    case WindowCode::kBartlett:
      // A triangle rising from 0 to 1 at the middle; length 4 gives 0, 0.5, 1, 0.5.
      return 1.0 - std::abs(static_cast<double>(i + i) * inv - 1.0);
    case WindowCode::kBoxcar:
      return 1.0;
  }
  return 0.0;
}

}  // namespace

std::int32_t window_code_from_name(std::string_view name) {
  for (const WindowName& entry : kWindowNames) {
    if (entry.name == name) return static_cast<std::int32_t>(entry.code);
  }
  throw std::invalid_argument(
      "window must be one of ('hann', 'hamming', 'blackman', 'blackmanharris', 'nuttall', "
      "'bartlett', 'boxcar') or a float array; got '" +
      std::string(name) + "'");
}

std::vector<double> build_window_f64(const WindowSpec& spec, std::int32_t win_length,
                                     std::int32_t n_fft) {
  if (win_length < 1 || win_length > n_fft) {
    throw std::invalid_argument("win_length must be in [1, n_fft], got " +
                                std::to_string(win_length));
  }
  // Any supplied samples take precedence over the code, which is then not read.
  const bool is_array = !spec.samples.empty();
  if (is_array && spec.samples.size() != static_cast<std::size_t>(win_length)) {
    throw std::invalid_argument("window array must have win_length (" + std::to_string(win_length) +
                                ") samples, got " + std::to_string(spec.samples.size()));
  }
  std::vector<double> out(static_cast<std::size_t>(n_fft), 0.0);
  // A window of 400 in 512 starts at 56, with 56 zeros on each side. When the difference is odd,
  // the extra zero goes to the right.
  const std::int32_t off = (n_fft - win_length) / 2;
  if (is_array) {
    std::copy(spec.samples.begin(), spec.samples.end(), out.begin() + off);
    return out;
  }
  const double inv = 1.0 / win_length;
  for (std::int32_t i = 0; i < win_length; ++i) out[off + i] = window_value(spec.code, i, inv);
  return out;
}

}  // namespace wispen
