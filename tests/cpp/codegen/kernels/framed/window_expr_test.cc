// The window factor texts: the worked forms of every mode and precision, the step constants
// printed with 17 significant digits, and the index text kept whole inside the angle.
#include "codegen/kernels/framed/window_expr.h"

#include <gtest/gtest.h>

#include <string>

#include "codegen/cuda_backend.h"

namespace wispen::codegen {
namespace {

struct WindowCase {
  Precision prec;
  int n_fft;
  int mode;
  const char* type;
  const char* index;
  const char* text;
};

const WindowCase kWindowCases[] = {
    {Precision::kFloat, 512, 1, "float", "2*ie0",
     "(float)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(2*ie0)))"},
    {Precision::kDouble, 512, 2, "double", "j",
     "(double)(0.54 - 0.46*cos((double)(0.012271846303085129)*(double)(j)))"},
    {Precision::kFloat, 1024, 3, "float", "2*k3+1",
     "(float)(0.42f - 0.5f*__cosf((float)(0.0061359231515425647)*(float)(2*k3+1)) + "
     "0.08f*__cosf((float)(0.012271846303085129)*(float)(2*k3+1)))"},
    {Precision::kFloat, 512, 0, "float", "2*ie1+1", "win[2*ie1+1]"},
    {Precision::kDouble, 512, 0, "double", "2*ie1+1", "win[2*ie1+1]"},
    {Precision::kDouble, 64, 4, "double", "s0", "(double)1"},
    {Precision::kFloat, 64, 4, "float", "s0", "(float)1"},
    // Half compute takes the float forms.
    {Precision::kHalf, 512, 1, "__half", "s1",
     "(__half)(0.5f - 0.5f*__cosf((float)(0.012271846303085129)*(float)(s1)))"},
    // Out-of-range modes take the Blackman form.
    {Precision::kDouble, 400, 7, "double", "k",
     "(double)(0.42 - 0.5*cos((double)(0.015707963267948967)*(double)(k)) + "
     "0.08*cos((double)(0.031415926535897934)*(double)(k)))"},
};

TEST(WindowExpr, EveryModeAndPrecision) {
  for (const WindowCase& c : kWindowCases) {
    FramePlan plan;
    plan.prec = c.prec;
    plan.n_fft = c.n_fft;
    plan.window_mode = c.mode;
    EXPECT_EQ(emit_window_expr(plan, cuda_backend(), c.type, c.index), c.text)
        << "mode " << c.mode << " n_fft " << c.n_fft;
  }
}

}  // namespace
}  // namespace wispen::codegen
