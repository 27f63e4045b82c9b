// The body of one kernel being generated: its text, fresh names, complex statements, twiddles.
//
// A generator writes a kernel body line by line. Every statement line carries two blanks of
// indentation, also inside loops and blocks (nested lines are not indented further; a template
// that wants more carries its own blanks). One name counter serves every prefix, so no two
// generated names of a body share a number (v0, a1, c2, s3, ...). Complex statements work on the
// `cplx` type and the `cmk`/`cadd`/`csub`/`cmul` helpers of the complex prelude (prelude.h).
// A body belongs to one generator on one thread and lives for one generation.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "codegen/backend.h"
#include "codegen/format.h"
#include "common/modes/output_kind.h"
#include "common/modes/precision.h"

namespace wispen::codegen {

// The name of a `cplx` variable of the generated code.
struct CplxValue {
  std::string name;
  operator std::string_view() const { return name; }  // NOLINT: a value is used as its name
};

// A table of forward twiddles exp(-2*pi*i*m/n), m = 0 .. n-1, declared in the kernel as `name`.
struct TwiddleTableEntry {
  int n = 0;
  std::string name;
};

class KernelBody {
 public:
  // An empty body of a precision in a dialect; the dialect is not owned and must outlive the
  // body.
  KernelBody(Precision precision, const Backend& dialect);
  KernelBody(const KernelBody&) = delete;
  KernelBody& operator=(const KernelBody&) = delete;

  // Precision of the generated `cplx` and its parts.
  Precision precision() const { return precision_; }
  // The dialect every line is written in.
  const Backend& dialect() const { return dialect_; }
  // The text written so far.
  const std::string& str() const { return text_; }

  // Writes "  " + text + "\n".
  void emit(std::string_view text);
  // Writes text unchanged.
  void append(std::string_view text);
  // Formats a "$" template (format.h) and writes it as one line.
  template <class... Args>
  void line(std::string_view tmpl, const Args&... args) {
    emit(format_template(tmpl, args...));
  }
  // Formats a "$" template and writes it unchanged (the template carries its own layout).
  template <class... Args>
  void raw(std::string_view tmpl, const Args&... args) {
    append(format_template(tmpl, args...));
  }
  // The dialect's block barrier as one line.
  void barrier();
  // "for (int var = start; var < bound; var += step) {", the loop body, "}". An empty body
  // callback throws std::bad_function_call after the opening line.
  void for_loop(std::string_view var, std::string_view start, std::string_view bound,
                std::string_view step, const std::function<void(const std::string&)>& body);
  // "if (cond) {", the block body, "}".
  void if_block(std::string_view cond, const std::function<void()>& body);

  // prefix + the counter, then the counter grows.
  std::string fresh_name(std::string_view prefix);

  // Each of these writes one line declaring a fresh `cplx` variable and returns it.
  CplxValue cmk_var(std::string_view re, std::string_view im);
  CplxValue cbinop(std::string_view op, std::string_view a, std::string_view b);
  CplxValue cadd(std::string_view a, std::string_view b);
  CplxValue csub(std::string_view a, std::string_view b);
  CplxValue cmul(std::string_view a, std::string_view b);
  CplxValue load_cplx(std::string_view array, std::string_view index);
  // A literal complex constant cast to the body's scalar type.
  CplxValue complex_const(double re, double im);
  // The literal exp(-+2*pi*i*j/n) (+ for inverse). Throws std::logic_error when n <= 0.
  CplxValue twiddle_const(int j, int n, bool inverse);
  // value times a literal constant (two lines).
  CplxValue cmul_const(std::string_view value, double re, double im);
  // value times a real literal.
  CplxValue scale_real(std::string_view value, double s);

  // Stride n / k into the first registered table whose period n is divisible by k; 0 if none
  // (also for k <= 0).
  int table_stride(int k) const;
  // Name of that table; "" if none.
  std::string table_name(int k) const;
  // exp(-+2*pi*i*j/k) for the index text j: from the shared table "twsh", from a registered
  // table, or computed in the kernel. Throws std::logic_error when k <= 0 and it is needed.
  CplxValue twiddle(std::string_view j, int k, bool use_shared_table, bool inverse);

  // Lines computing the factor `c` that scales z for an incoming real gradient g of an output
  // kind (magnitude, power, and dB with epsilon eps for the others); see output_kind.h.
  void output_kind_grad(OutputKind kind, std::string_view z, std::string_view g,
                        std::string_view eps);
  // The same factor for magnitude and for power (every other kind), without the `pw` line.
  void mag_power_grad(OutputKind kind, std::string_view z, std::string_view g);

  // Twiddle tables declared in the kernel, in registration order; generators append to it.
  std::vector<TwiddleTableEntry> tables;

 private:
  // The first registered table whose period is divisible by k, or null.
  const TwiddleTableEntry* table_for(int k) const;
  // The body's scalar type text.
  std::string scalar() const { return dialect_.scalar_type(precision_); }

  Precision precision_;
  const Backend& dialect_;
  std::string text_;
  int counter_ = 0;
};

}  // namespace wispen::codegen
