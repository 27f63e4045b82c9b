// Lines, names, complex statements and twiddles of a kernel body.
#include "codegen/kernel_body.h"

#include <cmath>
#include <string>

#include "codegen/text_cat.h"
#include "common/checks.h"

namespace wispen::codegen {
namespace {

// 2*pi as every generator writes it; twiddle angles are formed from this double.
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

KernelBody::KernelBody(Precision precision, const Backend& dialect)
    : precision_(precision), dialect_(dialect) {}

void KernelBody::emit(std::string_view text) {
  text_.append("  ");
  text_.append(text);
  text_.push_back('\n');
}

void KernelBody::append(std::string_view text) {
  text_.append(text);
}

void KernelBody::barrier() {
  emit(dialect_.barrier());
}

void KernelBody::for_loop(std::string_view var, std::string_view start, std::string_view bound,
                          std::string_view step,
                          const std::function<void(const std::string&)>& body) {
  // The heading and the closing brace go through append and carry their own two blanks; emit would
  // indent them twice and add a second newline.
  append(cat({"  for (int ", var, " = ", start, "; ", var, " < ", bound, "; ", var, " += ", step,
              ") {\n"}));
  body(std::string(var));
  append("  }\n");
}

void KernelBody::if_block(std::string_view cond, const std::function<void()>& body) {
  append(cat({"  if (", cond, ") {\n"}));
  body();
  append("  }\n");
}

std::string KernelBody::fresh_name(std::string_view prefix) {
  return cat({prefix, std::to_string(counter_++)});
}

CplxValue KernelBody::cmk_var(std::string_view re, std::string_view im) {
  CplxValue v{fresh_name("v")};
  emit(cat({"cplx ", v.name, " = cmk(", re, ", ", im, ");"}));
  return v;
}

CplxValue KernelBody::cbinop(std::string_view op, std::string_view a, std::string_view b) {
  CplxValue v{fresh_name("v")};
  emit(cat({"cplx ", v.name, " = ", op, "(", a, ", ", b, ");"}));
  return v;
}

CplxValue KernelBody::cadd(std::string_view a, std::string_view b) {
  return cbinop("cadd", a, b);
}
CplxValue KernelBody::csub(std::string_view a, std::string_view b) {
  return cbinop("csub", a, b);
}
CplxValue KernelBody::cmul(std::string_view a, std::string_view b) {
  return cbinop("cmul", a, b);
}

CplxValue KernelBody::load_cplx(std::string_view array, std::string_view index) {
  CplxValue v{fresh_name("v")};
  emit(cat({"cplx ", v.name, " = ", array, "[", index, "];"}));
  return v;
}

CplxValue KernelBody::complex_const(double re, double im) {
  const std::string t = scalar();
  CplxValue v{fresh_name("v")};
  emit(cat({"cplx ", v.name, " = cmk((", t, ")", format_double(re), ", (", t, ")",
            format_double(im), ");"}));
  return v;
}

CplxValue KernelBody::twiddle_const(int j, int n, bool inverse) {
  check_invariant(n > 0, "codegen twiddle: period must be positive");
  // The product is formed in double before the division, and j is not reduced modulo n. For j = 1,
  // n = 4 forward the angle is -pi/2, so the literal comes out near (6e-17, -1) and not with an
  // exact zero.
  const double theta = (inverse ? kTwoPi : -kTwoPi) * static_cast<double>(j) / n;
  return complex_const(std::cos(theta), std::sin(theta));
}

CplxValue KernelBody::cmul_const(std::string_view value, double re, double im) {
  const CplxValue k = complex_const(re, im);
  return cmul(value, k);
}

// The value text is pasted twice without brackets in front of .x and .y, so it must be a name or a
// postfix expression: "a + b" would become a + b.x*factor and scale only b.
CplxValue KernelBody::scale_real(std::string_view value, double s) {
  const std::string t = scalar();
  const std::string factor = cat({"(", t, ")", format_double(s)});
  CplxValue v{fresh_name("v")};
  emit(cat({"cplx ", v.name, " = cmk(", value, ".x*", factor, ", ", value, ".y*", factor, ");"}));
  return v;
}

const TwiddleTableEntry* KernelBody::table_for(int k) const {
  // Keeps the remainder below from dividing by zero and turns away negative periods.
  if (k <= 0) return nullptr;
  // The earliest match wins, not the closest: with periods 64 and then 16 registered, k = 16 takes
  // the 64 table at stride 4.
  for (const TwiddleTableEntry& t : tables) {
    if (t.n % k == 0) return &t;
  }
  return nullptr;
}

int KernelBody::table_stride(int k) const {
  const TwiddleTableEntry* t = table_for(k);
  return t == nullptr ? 0 : t->n / k;
}

std::string KernelBody::table_name(int k) const {
  const TwiddleTableEntry* t = table_for(k);
  return t == nullptr ? std::string() : t->name;
}

CplxValue KernelBody::twiddle(std::string_view j, int k, bool use_shared_table, bool inverse) {
  // Tables hold forward twiddles, so a looked-up value is conjugated for the inverse direction.
  auto conjugated = [&](const CplxValue& v) {
    // The conjugate is a second declared variable; the forward direction returns the loaded one
    // and writes no further line.
    return inverse ? cmk_var(v.name + ".x", "-" + v.name + ".y") : v;
  };
  // The shared table is indexed by j exactly as given: on this path k is neither checked nor
  // turned into a stride.
  if (use_shared_table) return conjugated(load_cplx("twsh", j));
  // A table of period 0 passes the divisibility test for any positive k but gives stride 0; it is
  // passed over here and the factor is computed in the kernel instead.
  if (const TwiddleTableEntry* t = table_for(k); t != nullptr && t->n / k != 0) {
    CplxValue v{fresh_name("v")};
    // The brackets keep an index text such as i + 1 whole: with stride 4 it becomes [(i + 1) * 4].
    // Nothing wraps the result, so j times the stride must stay inside the table.
    emit(cat({"cplx ", v.name, " = ", t->name, "[(", j, ") * ", std::to_string(t->n / k), "];"}));
    return conjugated(v);
  }
  check_invariant(k > 0, "codegen twiddle: period must be positive");
  // Computed in the kernel; the sign of the angle gives the direction.
  const std::string f = precision_ == Precision::kDouble ? "double" : "float";
  const std::string t = scalar();
  // Dividing at generation time leaves the kernel one multiplication by j; for k = 8 forward the
  // step is about -0.785.
  const std::string step = format_double((inverse ? kTwoPi : -kTwoPi) / k);
  const std::string an = fresh_name("a");
  const std::string cn = fresh_name("c");
  const std::string sn = fresh_name("s");
  emit(cat({f, " ", an, " = (", f, ")(", step, ") * (", f, ")(", j, ");"}));
  emit(cat({f, " ", cn, ", ", sn, "; ", dialect_.sincos_stmt(precision_, an, cn, sn)}));
  return cmk_var(cat({"(", t, ")", cn}), cat({"(", t, ")", sn}));
}

}  // namespace wispen::codegen
