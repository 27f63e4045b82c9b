// Random index-expression trees and their value under C semantics, shared by the printer tests
// and the compiler check of printed expressions.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "codegen/expr.h"

namespace wispen::codegen::test {

using i64 = std::int64_t;

inline Expr neg(Expr a) {
  return Expr::make_node(Expr::kNeg, 0, "", {std::move(a)});
}
inline Expr index(Expr a, Expr i) {
  return Expr::make_node(Expr::kIndex, 0, "", {std::move(a), std::move(i)});
}
inline Expr member(Expr a, const char* n) {
  return Expr::make_node(Expr::kMember, 0, n, {std::move(a)});
}

// The symbols of random trees and their values.
inline const std::map<std::string, i64>& symbol_values() {
  static const std::map<std::string, i64> values{
      {"a", 3}, {"b", -5}, {"c", 7}, {"d", 11}, {"e", -2}};
  return values;
}

// A random tree of the given depth over constants -9..9 and the symbols a..e. Arithmetic-only
// trees use kinds 0 to 7; others also index and member nodes. With fold the binary nodes go
// through Expr::binary (folding), else through make_node (kept as built).
inline Expr random_tree(std::mt19937_64& rng, int depth, bool arithmetic_only, bool fold) {
  std::uniform_int_distribution<int> pick(0, arithmetic_only ? 7 : 9);
  const int kind = depth == 0 ? static_cast<int>(rng() % 2) : pick(rng);
  switch (kind) {
    case Expr::kConstant:
      return Expr::constant(static_cast<i64>(rng() % 19) - 9);
    case Expr::kSymbol:
      return Expr::symbol(std::string(1, static_cast<char>('a' + rng() % 5)));
    case Expr::kNeg:
      return neg(random_tree(rng, depth - 1, arithmetic_only, fold));
    case Expr::kIndex:
      return index(random_tree(rng, depth - 1, false, fold),
                   random_tree(rng, depth - 1, false, fold));
    case Expr::kMember:
      return member(random_tree(rng, depth - 1, false, fold), rng() % 2 ? "x" : "y");
    default: {
      Expr l = random_tree(rng, depth - 1, arithmetic_only, fold);
      Expr r = random_tree(rng, depth - 1, arithmetic_only, fold);
      return fold ? Expr::binary(kind, l, r) : Expr::make_node(kind, 0, "", {l, r});
    }
  }
}

// Value of an arithmetic tree under C semantics; nullopt where C leaves it undefined.
inline std::optional<i64> eval(const Expr& e, const std::map<std::string, i64>& env) {
  constexpr i64 kMin = std::numeric_limits<i64>::min();
  const Expr::Node& n = *e.node();
  if (n.kind == Expr::kConstant) return n.value;
  if (n.kind == Expr::kSymbol) return env.at(n.name);
  const auto a = eval(n.children[0], env);
  if (!a) return std::nullopt;
  if (n.kind == Expr::kNeg) return *a == kMin ? std::nullopt : std::optional<i64>(-*a);
  const auto b = eval(n.children[1], env);
  if (!b) return std::nullopt;
  i64 r = 0;
  switch (n.kind) {
    case Expr::kAdd:
      return __builtin_add_overflow(*a, *b, &r) ? std::nullopt : std::optional(r);
    case Expr::kSub:
      return __builtin_sub_overflow(*a, *b, &r) ? std::nullopt : std::optional(r);
    case Expr::kMul:
      return __builtin_mul_overflow(*a, *b, &r) ? std::nullopt : std::optional(r);
    case Expr::kDiv:
      return *b == 0 || (*a == kMin && *b == -1) ? std::nullopt : std::optional(*a / *b);
    default:
      return *b == 0 || *b == -1 ? std::nullopt : std::optional(*a % *b);
  }
}

}  // namespace wispen::codegen::test
