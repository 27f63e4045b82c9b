// Kernels assembled from the generator core compile with the real NVRTC, found the way the
// module finds it, for a virtual (compute_75) and a real (sm_86) architecture with an empty
// compiler log: every output kind, storage precision and compute type, every twiddle path, the
// gradient factors, the dialect words, the shared templates, and printed index expressions
// checked by the compiler's own constant evaluation.
#include "cuda/nvrtc_compile.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/format.h"
#include "codegen/kernel_body.h"
#include "codegen/kernel_def.h"
#include "codegen/line_templates.h"
#include "codegen/output_kind.h"
#include "codegen/prelude.h"
#include "codegen/random_expr.h"
#include "cuda/nvrtc_api.h"

namespace wispen::codegen {
namespace {

using cuda_dl::NvrtcApi;

// Proves that text assembled from the generator pieces is accepted by the real compiler; no kernel
// is run. Each builder function returns a complete source: includes and macros first, then a
// kernel head, a body and a closing brace. The fixture obtains the compiler interface, and
// expect_clean sends a source through compile for both entries of kArchs. Success alone is not
// enough, since any log text, such as a warning, fails the test. The last test needs no kernel and
// puts its checks into static assertions.
struct Arch {
  bool real;  // sm_XY (cubin) rather than compute_XY (PTX)
  int major, minor;
};
constexpr Arch kArchs[] = {{false, 7, 5}, {true, 8, 6}};

// Compiles with the module's options for one architecture; the log is empty on a clean build.
struct Outcome {
  // Starts false so that the early return in compile reports a failure.
  bool ok = false;
  std::string log;
};

// Once the program exists there is no early return, so a failed compile still has its log read and
// the program destroyed.
Outcome compile(const NvrtcApi& nv, const std::string& source, const Arch& arch) {
  cuda_dl::rtc_program_t prog = nullptr;
  Outcome out;
  if (nv.CreateProgram(&prog, source.c_str(), "codegen_check.cu", 0, nullptr, nullptr) != 0) {
    out.log = "CreateProgram failed";
    return out;
  }
  const std::vector<std::string> options =
      cuda_dl::nvrtc_options(arch.real, arch.major, arch.minor);
  std::vector<const char*> texts;
  // texts holds pointers into the strings of options, so options must stay alive and unchanged
  // until CompileProgram returns.
  for (const std::string& o : options) texts.push_back(o.c_str());
  out.ok = nv.CompileProgram(prog, static_cast<int>(texts.size()), texts.data()) == 0;
  // NVRTC counts the terminating NUL in the log size. A clean build can therefore report size 1,
  // and the trailing NULs are stripped so that its log compares as empty.
  std::size_t size = 0;
  nv.GetProgramLogSize(prog, &size);
  std::string log(size, '\0');
  if (size > 0) nv.GetProgramLog(prog, log.data());
  while (!log.empty() && log.back() == '\0') log.pop_back();
  out.log = log;
  nv.DestroyProgram(&prog);
  return out;
}

class NvrtcCompile : public testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, which is why expect_clean can dereference
  // nv_ without a check.
  void SetUp() override {
    nv_ = cuda_dl::nvrtc_api();
    if (nv_ == nullptr) {
      GTEST_SKIP() << "no NVRTC library found (set WISPEN_NVRTC_PATH or install the CUDA toolkit)";
    }
  }
  void expect_clean(const std::string& source) {
    for (const Arch& a : kArchs) {
      const Outcome o = compile(*nv_, source, a);
      // The architecture and the full source go into the failure message, since the source exists
      // only as a string built at run time.
      EXPECT_TRUE(o.ok && o.log.empty())
          << (a.real ? "sm_" : "compute_") << a.major << a.minor << " log:\n"
          << o.log << "\nsource:\n"
          << source;
    }
  }
  NvrtcApi* nv_ = nullptr;
};

const Backend& cuda() {
  return cuda_backend();
}

// One kernel per output kind storing a computed complex value in the storage precision.
std::string store_kernels(Precision storage, Precision compute) {
  const Backend& d = cuda();
  const std::string compute_type = compute == Precision::kDouble ? "double" : "float";
  // The macros and types must precede the kernels because the kernel text refers to them by name.
  std::string src = precision_include(d, storage, compute) + complex_prelude(d, compute) +
                    "#define EPS " + format_double(1e-10) + "\n";
  for (const ModeName<OutputKind>& kind : kOutputKindNames) {
    // All kinds share one source, so the mode code in the name keeps the entry points distinct.
    KernelDef k("wispen_store_" + std::to_string(mode_code(kind.mode)), d);
    k.max_threads = 256;
    k.add_input("cplx", "x");
    // Only the complex kind stores a pair; the others write one scalar per element.
    k.add_output(
        kind.mode == OutputKind::kComplex ? d.vector2_type(storage) : d.scalar_type(storage), "y");
    k.add_scalar("I64", "n");
    KernelBody b(compute, d);
    // The names given here, i and b, are the ones the index b * n + i relies on in the load and
    // the store.
    elementwise_prologue(b, "i", "n", "b", "");
    const CplxValue v = b.load_cplx("x", "b * n + i");
    b.emit(output_kind_store(d, kind.mode, storage, compute_type, "y[b * n + i]", v.name + ".x",
                             v.name + ".y"));
    // head() leaves the function open, so the closing brace is added by hand after the body.
    src += k.head() + b.str() + "}\n";
  }
  return src;
}

TEST_F(NvrtcCompile, StoresForEveryKindStorageAndComputeType) {
  // Three storages by two compute types make six sources, each compiled for both architectures.
  for (Precision storage : {Precision::kHalf, Precision::kFloat, Precision::kDouble}) {
    for (Precision compute : {Precision::kFloat, Precision::kDouble}) {
      expect_clean(store_kernels(storage, compute));
    }
  }
}

// A body of one precision through every complex statement, twiddle path, loop and block.
std::string body_kernel(Precision precision) {
  const Backend& d = cuda();
  std::string src = precision_include(d, precision, precision) + complex_prelude(d, precision) +
                    "#define TPF 64\n" + shp_macro(true) + rsp_macro(true) + rsp_macro(false);
  KernelDef k("wispen_body", d);
  k.max_threads = 256;
  k.min_blocks = 2;
  k.add_input("cplx", "x");
  k.add_input("cplx", "tw");
  k.add_output("cplx", "y");
  k.add_scalar("int", "n");
  k.add_scalar("I64", "row0");
  k.set_shared("cplx", "twsh");
  KernelBody b(precision, d);
  // 64 is a multiple of 8 and 16, giving strides of 8 and 4 through the table, but not of 48, so
  // the twiddle requests below include a length with no whole stride.
  b.tables.push_back({64, "tw"});
  // Declares t and row, which the later lines use. It needs the TPF macro and the row0 parameter,
  // and with these flags it adds row0 and returns for t >= 63.
  row_prologue(b, "t", 63, true, false);
  const CplxValue x0 = b.load_cplx("x", "row * n + t");
  b.line("twsh[SHP(t)] = $;", x0);
  // The stores to twsh must be complete before it is read below through a different index
  // expression.
  b.barrier();
  b.line("cplx acc = $;", x0);
  // The loop starts at t and steps by TPF up to n. The callback receives the name of the loop
  // variable and emits the loop body.
  b.for_loop("j", "t", "n", "TPF", [&](const std::string& j) {
    // A braced list is evaluated left to right, so the twiddle statements are emitted in a fixed
    // order.
    const CplxValue parts[] = {
        b.twiddle(j, 8, true, false),   b.twiddle(j, 8, true, true),
        b.twiddle(j, 16, false, false), b.twiddle(j, 16, false, true),
        b.twiddle(j, 48, false, false), b.twiddle(j, 48, false, true),
    };
    for (const CplxValue& w : parts) b.line("acc = $;", b.cmul(b.cadd("acc", w), w));
  });
  const CplxValue k1 = b.complex_const(0.5, -0.25);
  const CplxValue k2 = b.twiddle_const(3, 16, false);
  const CplxValue k3 = b.cmul_const("acc", 0.70710678118654757, 1e-12);
  const CplxValue k4 = b.scale_real(b.csub(k1, k2), 0.125);
  // Folding the constants into acc keeps them referenced; an unused variable could draw a warning,
  // and expect_clean accepts no log text.
  b.line("acc = $;", b.cadd(b.cadd("acc", k3), k4));
  b.line("acc = cmk(acc.x, acc.y + twsh[RSP(t) % 64].y);");
  // Only thread 0 writes, as y has one element per row and not one per thread.
  b.if_block("t == 0", [&] { b.line("y[row] = acc;"); });
  return src + k.head() + b.str() + "}\n";
}

TEST_F(NvrtcCompile, BodyStatementsInEveryPrecision) {
  for (Precision precision : {Precision::kHalf, Precision::kFloat, Precision::kDouble}) {
    expect_clean(body_kernel(precision));
  }
}

// The gradient factors of every kind, each in its own block, scaling the complex value by c.
std::string grad_kernel(Precision precision) {
  const Backend& d = cuda();
  const std::string t = d.scalar_type(precision);
  std::string src = precision_include(d, precision, precision) + complex_prelude(d, precision) +
                    "#define EPS " + format_double(1e-10) + "\n";
  KernelDef k("wispen_grad", d);
  k.max_threads = 256;
  k.add_input("cplx", "z");
  k.add_input(t, "g");
  k.add_output("cplx", "out");
  k.add_scalar("I64", "n");
  KernelBody b(precision, d);
  // The last argument is an extra statement that declares at, the flat element index shared by
  // every load and store below.
  elementwise_prologue(b, "i", "n", "b", "I64 at = blockIdx.y * n + i;");
  const CplxValue zk = b.load_cplx("z", "at");
  b.line("$ gv = g[at];", t);
  b.line("cplx sum = cmk(($)0, ($)0);", t, t);
  for (const ModeName<OutputKind>& kind : kOutputKindNames) {
    // Each kind reuses names such as c, so every factor needs a scope of its own. The condition on
    // b serves to open that block.
    b.if_block("b >= 0", [&] {
      // EPS expands to a double literal, so it is cast to the kernel's scalar type.
      b.output_kind_grad(kind.mode, zk, "gv", "(" + t + ")EPS");
      // The factor multiplies the conjugate: z = 3 + 4i with c = 2 contributes 6 - 8i, plus pw on
      // the real part.
      b.line("sum = cadd(sum, cmk(c * $.x + pw, -(c * $.y)));", zk, zk);
    });
  }
  for (OutputKind kind : {OutputKind::kMagnitude, OutputKind::kPower}) {
    b.if_block("b >= 0", [&] {
      b.mag_power_grad(kind, zk, "gv");
      b.line("sum = cadd(sum, cmk(c * $.x, -(c * $.y)));", zk, zk);
    });
  }
  b.line("out[at] = sum;");
  return src + k.head() + b.str() + "}\n";
}

TEST_F(NvrtcCompile, GradientFactorsInFloatAndDouble) {
  for (Precision precision : {Precision::kFloat, Precision::kDouble}) {
    expect_clean(grad_kernel(precision));
  }
}

// Every dialect word that is not part of the kernels above, plus the shared templates that
// stand on their own, in one kernel.
std::string dialect_kernel() {
  const Backend& d = cuda();
  // Half storage is requested although the arithmetic is float, because the body uses __half
  // values and their conversions.
  std::string src = precision_include(d, Precision::kHalf, Precision::kFloat) +
                    complex_prelude(d, Precision::kFloat) + "#define TPF 32\n#define NMELS 40\n" +
                    shp_macro_spaced(4);
  // The helper has to be defined before the kernel that calls it.
  src += d.device_fn_qualifier() + "float twice(float v) { return v + v; }\n";
  KernelDef k("wispen_dialect", d);
  k.add_output("float", "acc");
  k.add_input("float", "x");
  k.add_input("__half", "h");
  k.add_output("cplx", "shbuf");
  k.add_scalar("I64", "row0");
  KernelBody b(Precision::kFloat, d);
  mel_row_prologue(b);
  b.line("$ p = x; $ q = acc; $ r = acc;", d.const_restrict_ptr("float"), d.restrict_ptr("float"),
         d.plain_ptr("float"));
  b.line("$ u = $;", d.unsigned_type(),
         d.bit_reverse("(" + d.unsigned_type() + ")" + d.thread_index()));
  b.line("$ w = (($)u) * $ + row;", d.int64_type(), d.int64_type(), d.block_dim());
  b.line("float f = p[m] + __half2float(h[m]) + (float)w;");
  b.line("f += $;", d.shuffle_xor("f", "16"));
  b.line("f = $ + $ + $ + $ + twice(f);", d.log_f32(d.exp_f32("f")), d.pow_f32("f", "2.0f"),
         d.log10_f32(d.sqrt_f32("f")), d.cos_by_precision(Precision::kFloat, "f"));
  b.line("double dd = $;", d.cos_by_precision(Precision::kDouble, "(double)f"));
  // No semicolon follows the placeholder, so the statement text must bring its own; the atomic
  // additions below rely on the same rule.
  b.line("float s0, c0; $", d.sincos_stmt(Precision::kFloat, "f", "c0", "s0"));
  b.line("double s1, c1; $", d.sincos_stmt(Precision::kDouble, "dd", "c1", "s1"));
  b.line("if (u < $) $", d.warp_size(), d.atomic_add_stmt("q[0]", "f + s0 + c0"));
  b.emit(d.atomic_add_stmt_2("r[1]", "(float)(dd + s1 + c1)"));
  b.line("float2 f2 = $;", d.complex_value(Precision::kFloat, "f", "dd"));
  b.line("double2 d2 = $;", d.complex_value(Precision::kDouble, "f", "dd"));
  b.line("__half2 h2 = $;", d.complex_value(Precision::kHalf, "f", "dd"));
  b.line("__half hv = $; double dv = $; float fv = $;", d.store_convert(Precision::kHalf, "f"),
         d.store_convert(Precision::kDouble, "f"), d.store_convert(Precision::kFloat, "dd"));
  // This declares batch, which the final store reads, so it has to stay ahead of that line.
  b.line(tmpl::kBatchIndex, d.block_index_x(), 4, d.thread_index(), 32);
  b.line(tmpl::kSharedCplxRowView, d.thread_index(), 32, 64);
  // The second index needs parentheses in print: for m = 12, (m + 5) % 16 is 1, while m + 5 % 16
  // would be 17. Both indices feed the split below.
  b.line(tmpl::kTwoIndices, "i0", Expr::binary(Expr::kMul, Expr::symbol("m"), Expr::constant(4)),
         "i1",
         Expr::binary(Expr::kRem, Expr::binary(Expr::kAdd, Expr::symbol("m"), Expr::constant(5)),
                      Expr::constant(16)));
  b.line(tmpl::kSplitIndex, "i0", 8, "i1", 8);
  b.line(tmpl::kRaderTwiddle, "cmk(__half2float(h2.x), f2.y)");
  b.line(tmpl::kRaderProduct, "pr", "v", 1);
  b.line(tmpl::kScaledAngle, "float", "ang", "float", -0.39269908169872414, "float", "k1");
  // The final store draws on values of each precision made above, including ang, fv, d2, dv and
  // hv, so they count as used.
  b.line(
      "v[SHP(t)] = cadd(pr, cmk((float)batch + ang, fv + (float)(d2.x + dv) + __half2float(hv)));");
  return src + k.head() + b.str() + "}\n";
}

TEST_F(NvrtcCompile, DialectWordsAndSharedTemplates) {
  expect_clean(dialect_kernel());
}

// The compiler itself evaluates printed expressions: each must equal the value of its tree.
TEST_F(NvrtcCompile, PrintedExpressionsHaveTheirTreeValue) {
  std::string src;
  for (const auto& [name, value] : test::symbol_values()) {
    // The symbols become constexpr so that expressions naming them are constant and can stand in a
    // static_assert.
    src += "constexpr long long " + name + " = " + std::to_string(value) + ";\n";
  }
  // The fixed seed gives the same engine sequence on each run, so a failing expression can be
  // reproduced.
  std::mt19937_64 rng(31337);
  int asserted = 0;
  // The loop counts assertions, not attempts: a tree without a value is dropped and another is
  // drawn with the same settings. The size argument cycles through 1 to 6, and the last flag
  // alternates.
  while (asserted < 400) {
    const Expr e = test::random_tree(rng, 1 + asserted % 6, true, asserted % 2 == 0);
    const auto value = test::eval(e, test::symbol_values());
    if (!value) continue;
    // The running number is the assertion's message, so a compiler error points to one expression
    // among the 400.
    src += "static_assert(" + Expr::to_string(e) + " == " + std::to_string(*value) + "LL, \"" +
           std::to_string(asserted) + "\");\n";
    ++asserted;
  }
  expect_clean(src);
}

}  // namespace
}  // namespace wispen::codegen
