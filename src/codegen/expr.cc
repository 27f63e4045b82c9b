// Construction, constant folding and printing of index expressions.
//
// Folding follows C's signed 64-bit semantics (division truncates toward zero, the remainder
// takes the dividend's sign), but only where C defines the result: a sum, difference or product
// that overflows, a division or remainder by zero and INT64_MIN / -1 stay unfolded, so building a
// tree never traps and the printed text is the arithmetic the generator asked for. x % -1 is 0
// for every x and folds to 0.
#include "codegen/expr.h"

#include <limits>
#include <stdexcept>
#include <utility>

#include "codegen/text_cat.h"

namespace wispen::codegen {
namespace {

using i64 = std::int64_t;

// Folds two constants; false when C leaves the result undefined.
bool fold(int kind, i64 a, i64 b, i64* out) {
  switch (kind) {
    case Expr::kAdd:
      return !__builtin_add_overflow(a, b, out);
    case Expr::kSub:
      return !__builtin_sub_overflow(a, b, out);
    case Expr::kMul:
      return !__builtin_mul_overflow(a, b, out);
    case Expr::kDiv:
      if (b == 0 || (a == std::numeric_limits<i64>::min() && b == -1)) return false;
      *out = a / b;
      return true;
    case Expr::kRem:
      if (b == 0) return false;
      *out = b == -1 ? 0 : a % b;
      return true;
    default:
      return false;
  }
}

// Precedence level: 1 additive, 2 multiplicative, 3 unary minus, 4 primary and postfix.
int level(int kind) {
  switch (kind) {
    case Expr::kAdd:
    case Expr::kSub:
      return 1;
    case Expr::kMul:
    case Expr::kDiv:
    case Expr::kRem:
      return 2;
    case Expr::kNeg:
      return 3;
    default:
      return 4;
  }
}

std::size_t child_count(int kind) {
  switch (kind) {
    case Expr::kConstant:
    case Expr::kSymbol:
      return 0;
    case Expr::kNeg:
    case Expr::kMember:
      return 1;
    default:
      return 2;
  }
}

const char* binary_operator(int kind) {
  switch (kind) {
    case Expr::kAdd:
      return " + ";
    case Expr::kSub:
      return " - ";
    case Expr::kMul:
      return " * ";
    case Expr::kDiv:
      return " / ";
    default:
      return " % ";
  }
}

// "(" + text + ")".
std::string bracketed(const std::string& text) {
  return cat({"(", text, ")"});
}

// The node of e, checked so that printing never reads past a node's children.
const Expr::Node& checked_node(const Expr& e) {
  const Expr::Node* n = e.node();
  if (n == nullptr) throw std::logic_error("codegen expr: empty expression");
  if (n->kind < Expr::kConstant || n->kind > Expr::kMember ||
      n->children.size() != child_count(n->kind)) {
    throw std::logic_error("codegen expr: malformed node of kind " + std::to_string(n->kind));
  }
  return *n;
}

}  // namespace

Expr Expr::constant(i64 v) {
  return make_node(kConstant, v, std::string(), {});
}

Expr Expr::symbol(std::string name) {
  return make_node(kSymbol, 0, std::move(name), {});
}

Expr Expr::make_node(int kind, i64 value, std::string name, std::vector<Expr> children) {
  return Expr(
      std::make_shared<const Node>(Node{kind, value, std::move(name), std::move(children)}));
}

Expr Expr::binary(int kind, Expr left, Expr right) {
  const Node* l = left.node();
  const Node* r = right.node();
  i64 folded = 0;
  if (l != nullptr && r != nullptr && l->kind == kConstant && r->kind == kConstant &&
      fold(kind, l->value, r->value, &folded)) {
    return constant(folded);
  }
  std::vector<Expr> children;
  children.reserve(2);
  children.push_back(std::move(left));
  children.push_back(std::move(right));
  return make_node(kind, 0, std::string(), std::move(children));
}

std::string Expr::to_string_operand(const Expr& e, int parent_kind, bool is_right) {
  const Node& n = checked_node(e);
  // A negative constant prints with a leading minus and so binds like a unary minus: bracketed
  // as the base of an index or member and as the operand of a unary minus ("--3" would read as
  // a decrement, "-3[i]" as -(3[i])).
  const int kind = n.kind == kConstant && n.value < 0 ? kNeg : n.kind;
  const int c = level(kind);
  const int p = level(parent_kind);
  const bool brackets = p == 4 ? c < 4 : (c < p || (c == p && (is_right || kind != parent_kind)));
  return brackets ? bracketed(to_string(e)) : to_string(e);
}

std::string Expr::to_string(const Expr& e) {
  const Node& n = checked_node(e);
  switch (n.kind) {
    case kConstant:
      return std::to_string(n.value);
    case kSymbol:
      return n.name;
    case kNeg:
      return cat({"-", to_string_operand(n.children[0], kNeg, true)});
    case kIndex:
      return to_string_operand(n.children[0], kIndex, false) + "[" + to_string(n.children[1]) + "]";
    case kMember:
      return to_string_operand(n.children[0], kMember, false) + "." + n.name;
    default:
      return to_string_operand(n.children[0], n.kind, false) + binary_operator(n.kind) +
             to_string_operand(n.children[1], n.kind, true);
  }
}

}  // namespace wispen::codegen
