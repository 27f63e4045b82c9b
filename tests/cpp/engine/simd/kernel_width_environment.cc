// Runs every test of the engine binary at the kernel width named by WISPEN_TEST_KERNEL_WIDTH
// ("256" or "512"; unset: the processor's own choice), so that one machine with AVX-512 tests
// the paths of both widths. The log says which width ran. A forced width that is the
// processor's own choice anyway (the unforced run covers it) or that it cannot run skips every
// test with the reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/simd/kernel_width.h"

namespace wispen {
namespace {

using simd::KernelWidth;

class KernelWidthEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* wanted = std::getenv("WISPEN_TEST_KERNEL_WIDTH");
    if (wanted == nullptr || *wanted == '\0') {
      std::printf("engine tests run with the %s kernels (the default choice)\n",
                  simd::kernel_width_name(simd::kernel_width()));
      return;
    }
    const bool wide = std::strcmp(wanted, "512") == 0;
    ASSERT_TRUE(wide || std::strcmp(wanted, "256") == 0)
        << "WISPEN_TEST_KERNEL_WIDTH must be 256 or 512, not \"" << wanted << "\"";
    const KernelWidth width = wide ? KernelWidth::k512 : KernelWidth::k256;
    if (width == simd::kernel_width()) {
      GTEST_SKIP() << "the " << simd::kernel_width_name(width)
                   << " kernels are this processor's own choice: the unforced run tests them";
    }
    if (!simd::force_kernel_width_for_tests(width)) {
      GTEST_SKIP() << "this processor cannot run the " << simd::kernel_width_name(width)
                   << " kernels (no AVX-512 F/DQ/VL): their tests are skipped";
    }
    std::printf("engine tests run with the %s kernels (forced)\n", simd::kernel_width_name(width));
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new KernelWidthEnvironment);

}  // namespace
}  // namespace wispen
