// Integer index expressions built at generation time and printed as C text.
//
// Generators that compute index arithmetic while they write a kernel (the register and lane FFT
// building blocks) build each index as a small tree instead of a string. An operation whose two
// operands are known numbers is folded into one number as the tree is built, so the kernel text
// carries the fewest operations; the printer writes only the parentheses that C precedence
// needs. Nodes are immutable and shared: copying an `Expr` copies a reference, and sub-trees are
// reused freely.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wispen::codegen {

class Expr {
 public:
  // Node kinds; the numbers are part of the interface (generators pass them as ints).
  enum Kind : int {
    kConstant = 0,
    kSymbol = 1,
    kAdd = 2,
    kSub = 3,
    kMul = 4,
    kDiv = 5,
    kRem = 6,
    kNeg = 7,     // unary minus
    kIndex = 8,   // a[b]
    kMember = 9,  // a.name
  };

  struct Node;

  // An absent expression; building on it is allowed, printing it is a logic error.
  Expr() = default;

  // The node this expression refers to, or null when absent.
  const Node* node() const { return node_.get(); }
  // Whether an expression is present.
  explicit operator bool() const { return node_ != nullptr; }

  // A constant.
  static Expr constant(std::int64_t v);
  // A name the generator has declared in the kernel (variable, macro, parameter).
  static Expr symbol(std::string name);
  // The general maker; name and children are taken over. Nothing is folded.
  static Expr make_node(int kind, std::int64_t value, std::string name, std::vector<Expr> children);
  // + - * / % (kinds 2 to 6); two constants fold into one when the C result is defined.
  static Expr binary(int kind, Expr left, Expr right);

  // The C text of a tree. Throws std::logic_error for an absent or malformed tree.
  static std::string to_string(const Expr& e);
  // The text of e as an operand of a node of parent_kind, bracketed where precedence needs it.
  static std::string to_string_operand(const Expr& e, int parent_kind, bool is_right);

 private:
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Expr::Node {
  int kind = kConstant;
  std::int64_t value = 0;      // the number of a constant
  std::string name;            // the text of a symbol, the member name of a member access
  std::vector<Expr> children;  // two for kinds 2-6 and 8, one for 7 and 9, none otherwise
};

}  // namespace wispen::codegen
