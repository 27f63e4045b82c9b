// The name tables of the modes (precision, output kind, window kind) and the lookups every
// binding edge uses on them. Each mode has exactly one table: it is the list of accepted
// spellings, the source of the names in messages, and the range of valid integer codes, so the
// three can never disagree. A mode may have several spellings; the first is its own name and
// the only one that messages list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wispen {

// One accepted spelling of a mode.
template <typename Mode>
struct ModeName {
  std::string_view name;
  Mode mode;
};

// The integer code of a mode: the number that plan records, attributes and bindings carry.
template <typename Mode>
constexpr std::int32_t mode_code(Mode mode) {
  return static_cast<std::int32_t>(mode);
}

// The mode spelt exactly `name` (same length, same bytes, case-sensitive), or nothing.
template <typename Mode, std::size_t N>
constexpr std::optional<Mode> find_mode(const std::array<ModeName<Mode>, N>& table,
                                        std::string_view name) {
  for (const ModeName<Mode>& entry : table) {
    if (entry.name == name) return entry.mode;
  }
  return std::nullopt;
}

// The mode whose integer code is `code`, or nothing.
template <typename Mode, std::size_t N>
constexpr std::optional<Mode> find_mode_code(const std::array<ModeName<Mode>, N>& table,
                                             std::int32_t code) {
  for (const ModeName<Mode>& entry : table) {
    if (mode_code(entry.mode) == code) return entry.mode;
  }
  return std::nullopt;
}

// The first spelling of `mode` in the table.
template <typename Mode, std::size_t N>
constexpr std::string_view mode_name(const std::array<ModeName<Mode>, N>& table, Mode mode) {
  for (const ModeName<Mode>& entry : table) {
    if (entry.mode == mode) return entry.name;
  }
  return {};
}

// Whether `i` is the first entry of its mode (aliases come after their mode's own name).
template <typename Mode, std::size_t N>
constexpr bool is_own_name(const std::array<ModeName<Mode>, N>& table, std::size_t i) {
  for (std::size_t j = 0; j < i; ++j) {
    if (table[j].mode == table[i].mode) return false;
  }
  return true;
}

// "('a', 'b', ...)": every mode's own name in table order, aliases left out.
template <typename Mode, std::size_t N>
std::string quoted_mode_names(const std::array<ModeName<Mode>, N>& table) {
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) {
    if (!is_own_name(table, i)) continue;
    if (out.size() > 1) out += ", ";
    out.append("'").append(table[i].name).append("'");
  }
  return out + ")";
}

// "(0 'a', 1 'b', ...)": every mode's code and own name in table order.
template <typename Mode, std::size_t N>
std::string coded_mode_names(const std::array<ModeName<Mode>, N>& table) {
  std::string out = "(";
  for (std::size_t i = 0; i < N; ++i) {
    if (!is_own_name(table, i)) continue;
    if (out.size() > 1) out += ", ";
    out.append(std::to_string(mode_code(table[i].mode))).append(" '").append(table[i].name);
    out += "'";
  }
  return out + ")";
}

}  // namespace wispen
