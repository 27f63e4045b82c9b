// Index expressions: folding, printing with minimal parentheses, and random trees whose
// printed text is read back by an independent parser of C's expression grammar.
#include "codegen/expr.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "codegen/random_expr.h"

namespace wispen::codegen {
namespace {

using i64 = std::int64_t;
// Checks index expression trees in two ways. Hand-written tables fix what is folded when a tree is
// built and which parentheses appear when it is printed. Random trees are then printed, read back
// by a small parser written here, and compared with the original by canonical shape or by value.
// The parser builds raw nodes without folding, so the tree it returns mirrors the text and a
// misplaced parenthesis shows up as a different tree.
constexpr i64 kMin = std::numeric_limits<i64>::min();
constexpr i64 kMax = std::numeric_limits<i64>::max();

Expr c(i64 v) {
  return Expr::constant(v);
}
Expr s(const char* n) {
  return Expr::symbol(n);
}
// Goes through Expr::binary, which folds two constants at once. Expr::make_node, used further
// down, keeps the operator node as given.
Expr bin(int kind, Expr a, Expr b) {
  return Expr::binary(kind, std::move(a), std::move(b));
}
using test::eval;
using test::index;
using test::member;
using test::neg;
using test::random_tree;

TEST(Expr, FoldsConstantsWithCSemantics) {
  struct Case {
    int kind;
    i64 a, b, want;
  };
  // Division truncates toward zero, so -7 / 2 is -3 and the remainder is -7 - (-3 * 2) = -1. kMin
  // % -1 must fold to 0 without running the % operator on those values, since its quotient does
  // not fit in 64 bits and C++ leaves the result undefined. kMin / 2 * 2 lands exactly on kMin,
  // the last product that still fits.
  const Case cases[] = {
      {Expr::kMul, 6, 7, 42},          {Expr::kDiv, -7, 2, -3},   {Expr::kRem, -7, 2, -1},
      {Expr::kDiv, 7, -2, -3},         {Expr::kRem, 7, -2, 1},    {Expr::kAdd, kMax - 1, 1, kMax},
      {Expr::kSub, 3, 5, -2},          {Expr::kRem, kMin, -1, 0}, {Expr::kDiv, kMin, 1, kMin},
      {Expr::kMul, kMin / 2, 2, kMin},
  };
  for (const Case& k : cases) {
    const Expr e = bin(k.kind, c(k.a), c(k.b));
    ASSERT_EQ(e.node()->kind, Expr::kConstant) << k.kind << " " << k.a << " " << k.b;
    EXPECT_EQ(e.node()->value, k.want);
    // A folded node keeps just its value. Leftover operands would mean the operator was relabelled
    // rather than replaced.
    EXPECT_TRUE(e.node()->children.empty());
  }
  EXPECT_EQ(Expr::to_string(bin(Expr::kMul, c(6), c(7))), "42");
}

// Where C leaves the result undefined the tree stays as written (and UBSan stays quiet).
TEST(Expr, LeavesUndefinedArithmeticUnfolded) {
  struct Case {
    int kind;
    i64 a, b;
    const char* text;
  };
  const Case cases[] = {
      {Expr::kDiv, 5, 0, "5 / 0"},
      {Expr::kRem, 5, 0, "5 % 0"},
      {Expr::kDiv, kMin, -1, "-9223372036854775808 / -1"},
      {Expr::kAdd, kMax, 1, "9223372036854775807 + 1"},
      {Expr::kSub, kMin, 1, "-9223372036854775808 - 1"},
      {Expr::kMul, kMax, 2, "9223372036854775807 * 2"},
  };
  for (const Case& k : cases) {
    const Expr e = bin(k.kind, c(k.a), c(k.b));
    // The operator node must survive with both operands, so the text still shows the arithmetic as
    // it was written.
    EXPECT_EQ(e.node()->kind, k.kind);
    EXPECT_EQ(Expr::to_string(e), k.text);
  }
}

TEST(Expr, FoldsOnlyTwoConstants) {
  // Identities such as t + 0, t * 1 and 0 * t are not simplified. Both operands must be constants
  // before anything is folded.
  EXPECT_EQ(Expr::to_string(bin(Expr::kAdd, s("t"), c(0))), "t + 0");
  EXPECT_EQ(Expr::to_string(bin(Expr::kMul, s("t"), c(1))), "t * 1");
  EXPECT_EQ(Expr::to_string(bin(Expr::kMul, c(0), s("t"))), "0 * t");
  // Folding happens bottom-up as the tree is built.
  EXPECT_EQ(Expr::to_string(bin(Expr::kAdd, s("t"), bin(Expr::kMul, c(3), c(4)))), "t + 12");
  EXPECT_EQ(Expr::to_string(neg(c(5))), "-5");  // unary minus is never folded
  EXPECT_EQ(neg(c(5)).node()->kind, Expr::kNeg);
}

TEST(Expr, PrintsOnlyTheNeededParentheses) {
  // A left operand of the same kind goes bare for + and *, so a + b + c needs nothing, but a right
  // operand of the same kind is wrapped because the regrouped tree is a different one. Mixed kinds
  // of equal precedence are wrapped too, as in (a + b) - c, though C would not need it. A negative
  // constant stays bare beside a binary operator, where blanks keep "a - -3" from forming a
  // decrement token, and is wrapped under a minus, an index or a member access.
  const std::pair<Expr, const char*> cases[] = {
      {bin(Expr::kSub, s("a"), bin(Expr::kAdd, s("b"), s("c"))), "a - (b + c)"},
      {bin(Expr::kSub, s("a"), bin(Expr::kSub, s("b"), s("c"))), "a - (b - c)"},
      {bin(Expr::kAdd, bin(Expr::kAdd, s("a"), s("b")), s("c")), "a + b + c"},
      {bin(Expr::kAdd, s("a"), bin(Expr::kAdd, s("b"), s("c"))), "a + (b + c)"},
      {bin(Expr::kSub, bin(Expr::kAdd, s("a"), s("b")), s("c")), "(a + b) - c"},
      {bin(Expr::kDiv, bin(Expr::kMul, s("a"), s("b")), s("c")), "(a * b) / c"},
      {bin(Expr::kMul, bin(Expr::kMul, s("a"), s("b")), s("c")), "a * b * c"},
      {bin(Expr::kMul, bin(Expr::kAdd, s("a"), s("b")), s("c")), "(a + b) * c"},
      {bin(Expr::kAdd, bin(Expr::kMul, s("a"), s("b")), s("c")), "a * b + c"},
      {bin(Expr::kAdd, s("a"), bin(Expr::kRem, s("b"), s("c"))), "a + b % c"},
      {bin(Expr::kAdd, s("a"), c(-3)), "a + -3"},
      {bin(Expr::kSub, s("a"), c(-3)), "a - -3"},
      {neg(s("a")), "-a"},
      {neg(neg(s("a"))), "-(-a)"},
      {neg(c(-3)), "-(-3)"},
      {index(c(-3), s("i")), "(-3)[i]"},
      {member(c(-2), "x"), "(-2).x"},
      {bin(Expr::kMul, s("a"), c(-3)), "a * -3"},
      {bin(Expr::kMul, c(-3), s("a")), "-3 * a"},
      {neg(bin(Expr::kAdd, s("a"), s("b"))), "-(a + b)"},
      {bin(Expr::kMul, neg(s("a")), s("b")), "-a * b"},
      {bin(Expr::kMul, s("b"), neg(s("a"))), "b * -a"},
      {index(s("x"), bin(Expr::kAdd, s("i"), c(1))), "x[i + 1]"},
      {index(bin(Expr::kAdd, s("x"), s("o")), s("i")), "(x + o)[i]"},
      {index(index(s("x"), s("i")), s("j")), "x[i][j]"},
      {index(neg(s("p")), s("i")), "(-p)[i]"},
      {neg(index(s("x"), s("i"))), "-x[i]"},
      {member(index(s("z"), s("k")), "x"), "z[k].x"},
      {member(bin(Expr::kAdd, s("p"), s("q")), "y"), "(p + q).y"},
      {bin(Expr::kMul, member(s("v"), "x"), c(2)), "v.x * 2"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(Expr::to_string(e), text);
}

TEST(Expr, OperandRuleByParentKind) {
  // The last argument says whether the operand stands on the right. The same sum is bare as the
  // left operand of + and wrapped as its right one, so the side matters as well as the parent's
  // kind.
  const Expr sum = bin(Expr::kAdd, s("a"), s("b"));
  EXPECT_EQ(Expr::to_string_operand(sum, Expr::kAdd, false), "a + b");
  EXPECT_EQ(Expr::to_string_operand(sum, Expr::kAdd, true), "(a + b)");
  EXPECT_EQ(Expr::to_string_operand(sum, Expr::kSub, false), "(a + b)");
  EXPECT_EQ(Expr::to_string_operand(sum, Expr::kMul, false), "(a + b)");
  EXPECT_EQ(Expr::to_string_operand(sum, Expr::kIndex, false), "(a + b)");
  EXPECT_EQ(Expr::to_string_operand(s("a"), Expr::kIndex, false), "a");
  EXPECT_EQ(Expr::to_string_operand(c(-2), Expr::kMul, true), "-2");
}

TEST(Expr, SharesSubtreesAndKeepsThemAlive) {
  Expr shared = bin(Expr::kAdd, s("i"), s("j"));
  const Expr both = bin(Expr::kMul, shared, shared);
  shared = Expr();  // the tree holds its own references
  EXPECT_EQ(Expr::to_string(both), "(i + j) * (i + j)");
  // Equal node pointers show that both operands refer to one node and that no copy of the subtree
  // was made.
  EXPECT_EQ(both.node()->children[0].node(), both.node()->children[1].node());
}

// The malformed trees are an empty expression, an empty child, an addition with one operand and a
// kind that does not exist. Each EXPECT_THROW covers building and printing together, so it does
// not tell which of the two refused.
TEST(Expr, MalformedTreesThrowInsteadOfCrashing) {
  EXPECT_THROW(Expr::to_string(Expr()), std::logic_error);
  EXPECT_THROW(Expr::to_string(bin(Expr::kAdd, s("a"), Expr())), std::logic_error);
  EXPECT_THROW(Expr::to_string(Expr::make_node(Expr::kAdd, 0, "", {s("a")})), std::logic_error);
  EXPECT_THROW(Expr::to_string(Expr::make_node(42, 0, "", {})), std::logic_error);
  EXPECT_FALSE(Expr());
  EXPECT_TRUE(s("a"));
}

// ---- Random trees read back through a parser of C's expression grammar ----

// The canonical shape of a tree: a unary minus of a constant is the negated constant, because
// "-3" prints alike for both and C reads both as the same value.
std::string shape(const Expr& e) {
  // The expression must hold a node. Kinds without a case of their own, kIndex included, are taken
  // as having two children.
  const Expr::Node& n = *e.node();
  switch (n.kind) {
    case Expr::kConstant:
      return "#" + std::to_string(n.value);
    case Expr::kSymbol:
      return n.name;
    case Expr::kNeg: {
      const std::string inner = shape(n.children[0]);
      // The "#" prefix marks a constant, so the sign change works through nested minuses: for
      // -(-3) the inner shape is "#-3" and the result "#3". kMin keeps its neg() wrapper because
      // its negation does not fit in 64 bits.
      if (inner[0] == '#') {
        const i64 v = std::stoll(inner.substr(1));
        if (v != kMin) return "#" + std::to_string(-v);
      }
      return "neg(" + inner + ")";
    }
    case Expr::kMember:
      return "mem(" + shape(n.children[0]) + "," + n.name + ")";
    default:
      return "op" + std::to_string(n.kind) + "(" + shape(n.children[0]) + "," +
             shape(n.children[1]) + ")";
  }
}

// Recursive-descent reader of the printed text by C precedence and left associativity.
class CParser {
 public:
  explicit CParser(std::string text) : t_(std::move(text)) {}
  // The whole text must be consumed. Without the trailing check, a reader that stopped after "a"
  // in "a b" would pass for a complete parse.
  Expr parse() {
    Expr e = additive();
    skip();
    if (p_ != t_.size()) throw std::runtime_error("trailing text in " + t_);
    return e;
  }

 private:
  void skip() {
    while (p_ < t_.size() && t_[p_] == ' ') ++p_;
  }
  // Blanks are skipped even when the character does not match. On a match the position is left
  // directly behind the character, which unary() relies on when it looks for a second minus.
  bool eat(char ch) {
    skip();
    if (p_ < t_.size() && t_[p_] == ch) {
      ++p_;
      return true;
    }
    return false;
  }
  // Each round wraps the tree so far as the left operand, which gives left associativity: "a - b -
  // c" becomes (a - b) - c. Operands come from multiplicative(), so * and / bind tighter. Nodes
  // are made raw, so "3 + 4" is not folded into 7.
  Expr additive() {
    Expr e = multiplicative();
    for (;;) {
      if (eat('+'))
        e = Expr::make_node(Expr::kAdd, 0, "", {e, multiplicative()});
      else if (eat('-'))
        e = Expr::make_node(Expr::kSub, 0, "", {e, multiplicative()});
      else
        return e;
    }
  }
  Expr multiplicative() {
    Expr e = unary();
    for (;;) {
      if (eat('*'))
        e = Expr::make_node(Expr::kMul, 0, "", {e, unary()});
      else if (eat('/'))
        e = Expr::make_node(Expr::kDiv, 0, "", {e, unary()});
      else if (eat('%'))
        e = Expr::make_node(Expr::kRem, 0, "", {e, unary()});
      else
        return e;
    }
  }
  Expr unary() {
    if (eat('-')) {
      // Only a minus that touches the first one is refused, since C reads "--" as one token. A
      // blank between them, as in "- -3", is read as two separate signs.
      if (p_ < t_.size() && t_[p_] == '-') throw std::runtime_error("decrement token in " + t_);
      return Expr::make_node(Expr::kNeg, 0, "", {unary()});
    }
    return postfix();
  }
  // Suffixes bind tighter than the minus handled in unary(), so "-x[i]" negates the element. The
  // loop nests them from left to right: "x[i][j]" indexes the result of x[i].
  Expr postfix() {
    Expr e = primary();
    for (;;) {
      if (eat('[')) {
        Expr i = additive();
        if (!eat(']')) throw std::runtime_error("missing ] in " + t_);
        e = Expr::make_node(Expr::kIndex, 0, "", {e, i});
      } else if (eat('.')) {
        e = Expr::make_node(Expr::kMember, 0, word(), {e});
      } else {
        return e;
      }
    }
  }
  std::string word() {
    skip();
    const std::size_t b = p_;
    // The cast is needed because std::isalnum is undefined for a negative char value.
    while (p_ < t_.size() && (std::isalnum(static_cast<unsigned char>(t_[p_])) || t_[p_] == '_'))
      ++p_;
    if (b == p_) throw std::runtime_error("expected a word in " + t_);
    return t_.substr(b, p_ - b);
  }
  Expr primary() {
    if (eat('(')) {
      Expr e = additive();
      if (!eat(')')) throw std::runtime_error("missing ) in " + t_);
      return e;
    }
    const std::string w = word();
    // The sign is never part of the literal here, since unary() has already taken it, so "-3"
    // comes back as a minus over 3. shape() evens that out. Digits above kMax make std::stoll
    // throw.
    if (std::isdigit(static_cast<unsigned char>(w[0]))) return Expr::constant(std::stoll(w));
    return Expr::symbol(w);
  }
  std::string t_;
  // Next unread character. It moves forward only, as the grammar can be decided without going
  // back.
  std::size_t p_ = 0;
};

TEST(Expr, RandomTreesReadBackToTheSameShape) {
  std::mt19937_64 rng(20240611);
  for (int t = 0; t < 3000; ++t) {
    const Expr e = random_tree(rng, 1 + t % 5, false, false);
    const std::string text = Expr::to_string(e);
    // The parser would accept "a--b" as a minus followed by a negated b, whereas C sees a
    // decrement. This search over the text catches that form.
    ASSERT_EQ(text.find("--"), std::string::npos) << text;
    Expr back;
    ASSERT_NO_THROW(back = CParser(text).parse()) << text;
    ASSERT_EQ(shape(back), shape(e)) << text;
  }
}

// Random arithmetic, built raw and with folding: the value of the tree under C semantics equals
// the value of its printed text read back.
TEST(Expr, RandomArithmeticKeepsItsValue) {
  std::mt19937_64 rng(7);
  const std::map<std::string, i64>& env = test::symbol_values();
  int compared = 0;
  for (int t = 0; t < 3000; ++t) {
    // Both settings draw from the same generator in turn, so they get different trees. Each tree
    // is compared with its own text, not with the other setting's tree.
    for (bool fold : {false, true}) {
      const Expr e = random_tree(rng, 1 + t % 6, true, fold);
      const std::string text = Expr::to_string(e);
      const auto want = eval(e, env);
      // A tree for which eval gives no value has nothing to compare, so it is skipped.
      if (!want) continue;
      ++compared;
      ASSERT_EQ(eval(CParser(text).parse(), env), want) << text;
    }
  }
  // 6000 trees are tried, and more than half must have a value. Otherwise the skip above could
  // empty the test unnoticed.
  EXPECT_GT(compared, 3000);
}

}  // namespace
}  // namespace wispen::codegen
