// Kernel key pieces: each number is written followed by "_" and the last "_" is removed again.
#include "cuda_like/ops/kernel_keys.h"

#include <initializer_list>

namespace wispen {
namespace {

std::string join_numbers(std::initializer_list<std::int32_t> numbers) {
  std::string text;
  for (const std::int32_t n : numbers) text += std::to_string(n) + "_";
  // Removes the trailing separator, so {1024, 256, 2} ends as "1024_256_2". pop_back on an empty
  // string is undefined, so the list must hold at least one number, as every caller here ensures.
  text.pop_back();
  return text;
}

}  // namespace

std::string key_part1(std::int32_t a) {
  return join_numbers({a});
}

// Position alone tells the numbers apart: swapping two unequal arguments yields a different key,
// and so a separate cache entry.
std::string key_parts3(std::int32_t a, std::int32_t b, std::int32_t c) {
  return join_numbers({a, b, c});
}

std::string key_parts4(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return join_numbers({a, b, c, d});
}

std::string key_parts5(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                       std::int32_t e) {
  return join_numbers({a, b, c, d, e});
}

std::string key_parts6(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                       std::int32_t e, std::int32_t f) {
  return join_numbers({a, b, c, d, e, f});
}

}  // namespace wispen
