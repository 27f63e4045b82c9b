// The HIP dialect: its four operations of its own, every other operation equal to the CUDA
// dialect's, and kernels of several generators written through it compiling with the real
// hipRTC for a wave64 (gfx90a) and a wave32 (gfx1030) architecture.
#include "codegen/hip_backend.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/conv_kernels.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/fft_smem_kernel.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/lfilter_kernels.h"
#include "rocm/real_hiprtc.h"
#include "rocm/standin.h"

namespace wispen::codegen {
namespace {

// Checks the HIP dialect in two ways: by comparing the text of its operations with that of the
// CUDA dialect, and by compiling kernels generated through it. The comparisons pass one callable
// to both dialects, so they cannot drift apart in their arguments. The compile test builds a table
// of kernels from small plan helpers and hands each source to the real compiler, and is skipped
// where that is not installed. Calculation and storage precision are chosen separately, since a
// kernel may calculate in float and store half.
constexpr Precision kH = Precision::kHalf;
constexpr Precision kF = Precision::kFloat;
constexpr Precision kD = Precision::kDouble;

// Pins the exact text on both sides, so a change to the CUDA dialect shows here too. HIP needs no
// include for half, leaves the block count out of the launch bounds, and puts the width where CUDA
// puts a lane mask.
TEST(HipBackend, OwnOperationsAgainstTheCudaDialect) {
  const Backend& hip = hip_backend();
  const Backend& cuda = cuda_backend();
  struct Case {
    const char* what;
    // Takes the dialect as its argument, so that one entry serves both and the arguments are
    // written once.
    std::function<std::string(const Backend&)> op;
    std::string hip, cuda;
  };
  const std::vector<Case> cases = {
      {"include half", [](const Backend& b) { return b.precision_include(kH); }, "",
       "#include <cuda_fp16.h>\n"},
      {"include float", [](const Backend& b) { return b.precision_include(kF); }, "", ""},
      {"include double", [](const Backend& b) { return b.precision_include(kD); }, "", ""},
      {"bounds with blocks", [](const Backend& b) { return b.launch_bounds(256, 2); },
       " __launch_bounds__(256)", " __launch_bounds__(256, 2)"},
      {"bounds alone", [](const Backend& b) { return b.launch_bounds(128, 0); },
       " __launch_bounds__(128)", " __launch_bounds__(128)"},
      {"xor shuffle", [](const Backend& b) { return b.shuffle_xor("v.x", "m"); },
       "__shfl_xor(v.x, m, 32)", "__shfl_xor_sync(0xffffffffu, v.x, m)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.op(hip), c.hip);
    EXPECT_EQ(c.op(cuda), c.cuda);
  }
  EXPECT_EQ(hip.warp_size(), 32);  // the width every shuffle above names
  // The same object must come back from each call, because callers hold it by reference.
  EXPECT_EQ(&hip_backend(), &hip_backend());
}

// An operation that gets a HIP text of its own has to move from here to the test above, or this
// comparison fails.
TEST(HipBackend, EveryOtherOperationIsTheCudaDialects) {
  using Op = std::function<std::string(const Backend&)>;
  std::vector<Op> ops;
  // Six operations for each of three precisions take the places 0 to 17, with half first. Place 7,
  // for example, is vector2_type for float.
  for (Precision p : {kH, kF, kD}) {
    // The precision is captured by value, because the callables run after this loop has ended.
    ops.push_back([p](const Backend& b) { return b.scalar_type(p); });
    ops.push_back([p](const Backend& b) { return b.vector2_type(p); });
    ops.push_back([p](const Backend& b) { return b.sincos_stmt(p, "a", "c", "s"); });
    ops.push_back([p](const Backend& b) { return b.cos_by_precision(p, "x"); });
    ops.push_back([p](const Backend& b) { return b.complex_value(p, "r", "i"); });
    ops.push_back([p](const Backend& b) { return b.store_convert(p, "x"); });
  }
  // Operations that take no precision. Results that are not text, such as the warp size, go
  // through to_string so that all fit one signature.
  const std::vector<Op> plain = {
      [](const Backend& b) { return b.kernel_qualifier(); },
      [](const Backend& b) { return b.const_restrict_ptr("float"); },
      [](const Backend& b) { return b.restrict_ptr("float"); },
      [](const Backend& b) { return b.shared_array_decl("float", "sh"); },
      [](const Backend& b) { return b.thread_index(); },
      [](const Backend& b) { return b.block_index_x(); },
      [](const Backend& b) { return b.block_index_y(); },
      [](const Backend& b) { return b.block_dim(); },
      [](const Backend& b) { return b.barrier(); },
      [](const Backend& b) { return b.log10_f32("x"); },
      [](const Backend& b) { return b.sqrt_f32("x"); },
      [](const Backend& b) { return b.log_f32("x"); },
      [](const Backend& b) { return b.exp_f32("x"); },
      [](const Backend& b) { return b.pow_f32("x", "y"); },
      [](const Backend& b) { return b.atomic_add_stmt("p", "v"); },
      [](const Backend& b) { return b.atomic_add_stmt_2("p", "v"); },
      [](const Backend& b) { return std::to_string(b.warp_size()); },
      [](const Backend& b) { return b.device_fn_qualifier(); },
      [](const Backend& b) { return b.unsigned_type(); },
      [](const Backend& b) { return b.int64_type(); },
      [](const Backend& b) { return b.bit_reverse("x"); },
      [](const Backend& b) { return std::to_string(b.vector_loads_ok()); },
      [](const Backend& b) { return b.plain_ptr("float"); },
      [](const Backend& b) { return b.shared_space_qualifier(); },
      [](const Backend& b) { return b.device_space_qualifier(); },
      [](const Backend& b) { return b.pointer_param(true, "float", "x"); },
      [](const Backend& b) { return b.pointer_param(false, "double", "y"); },
      [](const Backend& b) { return b.scalar_param("int", "n"); },
      [](const Backend& b) { return b.extra_params(); },
      [](const Backend& b) { return b.extra_params_shared("float", "sh"); },
      [](const Backend& b) { return b.shared_decl_in_body("float", "sh"); },
      [](const Backend& b) { return b.async_copy_guard(); },
  };
  // These follow the 18 above, so a failure at operation 20 is the third entry of this list,
  // restrict_ptr.
  ops.insert(ops.end(), plain.begin(), plain.end());
  for (std::size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i](hip_backend()), ops[i](cuda_backend())) << "operation " << i;
  }
}

// Builds a plan for a fixed signal of 4096 samples, calculating in one precision and storing in
// another.
FramePlan stft_plan(Precision prec, int n_fft, int hop, int kind, Precision io) {
  const int pad = n_fft / 2, sig_len = 4096;
  // Counts the whole hops that fit in the padded signal, plus the first frame: 512 and 128 give
  // (4096 + 512 - 512) / 128 + 1 = 33. The division rounds down, so 12 and 3 give 1365 + 1 = 1366.
  const int frames = (sig_len + 2 * pad - n_fft) / hop + 1;
  // A power of two shares no bit with the number below it: 512 & 511 is 0, but 12 & 11 is 8.
  // Lengths of 12 therefore take the other plan maker, so both are covered by the table below.
  const bool pow2 = (n_fft & (n_fft - 1)) == 0;
  FramePlan p =
      pow2 ? make_pow2_frame_plan(prec, n_fft, hop, pad, sig_len, frames, 0, 0, kind, 1e-10, 0, 0,
                                  prec, 0)
           : make_ept_frame_plan(prec, n_fft, hop, pad, sig_len, frames, kind, 1e-10, prec, 0, 0);
  // Set after the plan is made, because the makers are given only the calculation precision. This
  // is what makes the half storage cases differ from the float ones.
  p.in_prec = p.out_prec = io;
  return p;
}

// Generates a transform of length n. The leftover of the factorization is not looked at, so a new
// length should split into small factors as the present ones do: 1000 is 2^3 * 5^3 and 60 is 2^2 *
// 3 * 5.
GeneratedKernel fft_smem(int n, Precision prec, Precision io) {
  int leftover = 1;
  return gen_fft_smem_kernel(n, factorize_fft_radices(n, false, leftover), prec, 64, hip_backend(),
                             false, 1, io, false);
}

// Covers what text comparison cannot: that the operations put together form a program the compiler
// accepts on both wave widths.
TEST(HipBackend, GeneratedKernelsCompileWithTheRealHiprtc) {
  if (!test::real_hiprtc_present()) GTEST_SKIP() << "no real hipRTC (libamdhip64.so.5)";
  const Backend& d = hip_backend();
  struct Case {
    const char* what;
    GeneratedKernel kernel;
    bool wave32_too;  // one case per generator also for gfx1030
  };
  // All sources are generated while this table is built, before the first compile.
  const std::vector<Case> cases = {
      {"stft float, shuffle core", gen_stft_kernel(stft_plan(kF, 512, 128, 0, kF), d), true},
      {"stft half storage", gen_stft_kernel(stft_plan(kF, 512, 128, 2, kH), d), false},
      {"stft double db", gen_stft_kernel(stft_plan(kD, 1024, 256, 3, kD), d), false},
      {"stft mixed float", gen_stft_kernel(stft_plan(kF, 12, 3, 1, kF), d), false},
      {"fft smem float", fft_smem(1000, kF, kF), true},
      {"fft smem half storage", fft_smem(256, kF, kH), false},
      {"fft smem double", fft_smem(60, kD, kD), false},
      {"conv pad half", gen_convpad_kernel(kF, kH, d), true},
      {"conv mul double", gen_convmul_kernel(kD, d), false},
      {"lfilter float", gen_lfilter_kernel(2, 3, kF, d, 32, 16), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case is also marked for wave32, so stopping after it still compiles once for each
    // architecture. Reordering the table must keep such a case in front.
    if (test::kSanitizerBuild && &c != &cases.front()) break;  // one case per architecture
    // Checked for every kernel, as the half ones are where the CUDA dialect would add this header.
    EXPECT_EQ(c.kernel.source.find("cuda_fp16"), std::string::npos);
    // An empty text means no problem was found. Only errors count here, so a warning does not fail
    // the case.
    EXPECT_EQ(
        test::hiprtc_problems(c.kernel.source, "gfx90a", "check.hip", test::HiprtcLog::kErrorsOnly),
        "");
    // The same source is compiled again for the second architecture; nothing is generated anew for
    // wave32.
    if (c.wave32_too) {
      EXPECT_EQ(test::hiprtc_problems(c.kernel.source, "gfx1030", "check.hip",
                                      test::HiprtcLog::kErrorsOnly),
                "");
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
