// Shared line templates: their placeholder counts, the count errors, and the row prologues.
#include "codegen/line_templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/output_kind.h"

namespace wispen::codegen {
namespace {

// Checks that the shared line templates and the helpers built on them produce the expected text. A
// template is plain text in which each dollar sign takes one argument, and the table pairs each
// one with its argument count. One test fills every table entry with dummy arguments and tries one
// too few and one too many; the others compare rendered lines character by character. The table is
// kept by hand, so a new template is covered by the count test only once it has a row here.
struct TemplateCase {
  std::string_view tmpl;
  int args;
};

// Each shared template with the number of arguments its users pass.
const TemplateCase kTemplates[] = {
    {tmpl::kBatchIndex, 4},
    {tmpl::kSharedRowView, 4},
    {tmpl::kSharedCplxRowView, 3},
    {tmpl::kHalfPairLoad, 11},
    {tmpl::kIntOffset, 3},
    {tmpl::kMirrorLoad, 3},
    {tmpl::kMaskedMirrorLoad, 3},
    {tmpl::kZeroedImagParts, 7},
    {tmpl::kRotatedParts, 11},
    {tmpl::kSharedMirrorLoad, 5},
    {tmpl::kTwoIndices, 4},
    {tmpl::kOneIndex, 2},
    {tmpl::kFloat4PairStore, 8},
    {tmpl::kHermitianLoad, 8},
    {tmpl::kHermitianPairLoad, 8},
    {tmpl::kStridedGather, 6},
    {tmpl::kFloat4Pack, 6},
    {tmpl::kSplitIndex, 4},
    {tmpl::kRaderBlockOpen, 3},
    {tmpl::kIfBelowOpen, 2},
    {tmpl::kRaderTwiddle, 1},
    {tmpl::kRaderProduct, 3},
    {tmpl::kScaledAngle, 6},
    {tmpl::kDeclPairThen, 4},
    {tmpl::kWindowedReflectLoad, 6},
    {tmpl::kScaledGradientLoad, 6},
    {tmpl::kLocalM, 2},
    {tmpl::kSignOfD, 6},
    {tmpl::kNegatedPeak, 2},
    {tmpl::kDbRelative, 4},
    {tmpl::kDbGradGuarded, 3},
    {tmpl::kTpfIndex, 3},
};

TEST(LineTemplates, KArgumentsFitAndKPlusOrMinusOneThrow) {
  for (const TemplateCase& c : kTemplates) {
    SCOPED_TRACE(std::string(c.tmpl));
    EXPECT_EQ(std::count(c.tmpl.begin(), c.tmpl.end(), '$'), c.args);
    std::vector<std::string> args;
    // The dummies A0, A1 and so on hold no dollar sign, so one left in the filled text can only be
    // an unfilled placeholder.
    for (int i = 0; i < c.args; ++i) args.push_back(std::string("A").append(std::to_string(i)));
    const std::string filled = codegen_format(c.tmpl, args);
    EXPECT_EQ(filled.find('$'), std::string::npos);
    KernelBody b(Precision::kFloat, cuda_backend());
    b.emit(filled);
    // emit ends the text with one newline of its own: a template with two inner newlines must give
    // three.
    EXPECT_EQ(std::count(b.str().begin(), b.str().end(), '\n'),
              1 + std::count(c.tmpl.begin(), c.tmpl.end(), '\n'));
    // Dropping the last argument needs a count of at least 1. The smallest entry, kRaderTwiddle,
    // is then tried with an empty list.
    std::vector<std::string> fewer(args.begin(), args.end() - 1);
    std::vector<std::string> more = args;
    more.push_back("extra");
    EXPECT_THROW(codegen_format(c.tmpl, fewer), std::logic_error);
    EXPECT_THROW(codegen_format(c.tmpl, more), std::logic_error);
  }
}

TEST(LineTemplates, TypedArgumentsAsGeneratorsPassThem) {
  KernelBody b(Precision::kDouble, cuda_backend());
  b.line(tmpl::kBatchIndex, "blockIdx.x", 4, "threadIdx.x", 64);
  // Expressions are simplified before printing: 3 + 5 appears as 8, while t * 4 stays symbolic.
  b.line(tmpl::kTwoIndices, "i0", Expr::binary(Expr::kMul, Expr::symbol("t"), Expr::constant(4)),
         "i1", Expr::binary(Expr::kAdd, Expr::constant(3), Expr::constant(5)));
  b.line(tmpl::kScaledAngle, "double", "ang", "double", -0.125, "double", "k");
  b.line(tmpl::kSignOfD, "double", "double", "double", "double", "double", "double");
  // Placeholders accept any text, so the condition t < 16 lands unchanged in the B= slot between
  // two integers.
  b.raw(tmpl::kRaderBlockOpen, 17, "t < 16", 16);
  b.line(tmpl::kDbRelative, "double", kDbFactor, "lv", "ref");
  EXPECT_EQ(
      b.str(),
      "  I64 batch = (I64)blockIdx.x * 4 + threadIdx.x / 64;\n"
      "  int i0 = t * 4; int i1 = 8;\n"
      "  double ang = (double)(-0.125) * (double)k;\n"
      "    double sg = d > (double)0 ? (double)1 : (d < (double)0 ? -(double)1 : (double)0);\n"
      "  {  // === cooperative Rader P=17 (B=t < 16 x FFT-16) ===\n"
      "    r = (double)4.3429448190325184 * (lv - ref);\n");
}

TEST(LineTemplates, RowPrologue) {
  struct Case {
    bool use_row0, inclusive;
    const char* guard;
    const char* row;
  };
  // All four flag combinations are listed. The two mixed ones differ in both guard and row, so
  // swapping the adjacent bool arguments would be caught. With bound 513 the inclusive guard lets
  // k = 513 through, and the exclusive one stops at 512.
  const Case cases[] = {
      {false, true, "  if (k > 513) return;\n", "  I64 row = blockIdx.y;\n"},
      {true, false, "  if (k >= 513) return;\n", "  I64 row = row0 + blockIdx.y;\n"},
      {true, true, "  if (k > 513) return;\n", "  I64 row = row0 + blockIdx.y;\n"},
      {false, false, "  if (k >= 513) return;\n", "  I64 row = blockIdx.y;\n"}};
  for (const Case& c : cases) {
    KernelBody b(Precision::kFloat, cuda_backend());
    row_prologue(b, "k", 513, c.use_row0, c.inclusive);
    EXPECT_EQ(b.str(),
              std::string("  int k = blockIdx.x * TPF + threadIdx.x;\n") + c.guard + c.row);
  }
}

// The prologue uses TPF, NMELS and row0 without declaring them, so the enclosing kernel must
// supply all three. With TPF 32 and NMELS 40, threads 8 to 31 of the second block return early.
TEST(LineTemplates, MelRowPrologue) {
  KernelBody b(Precision::kFloat, cuda_backend());
  mel_row_prologue(b);
  EXPECT_EQ(b.str(),
            "  int m = blockIdx.x * TPF + threadIdx.x;\n"
            "  if (m >= NMELS) return;\n"
            "  I64 row = row0 + blockIdx.y;\n");
}

}  // namespace
}  // namespace wispen::codegen
