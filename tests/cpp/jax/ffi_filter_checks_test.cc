// Malformed calls of the filter targets over real (small) buffers: each is refused with its
// message and leaves the result untouched, and under the sanitizers no refused call reads or
// writes outside its buffers. Also the edge windows that the checks accept.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ffi_test_buffers.h"
#include "jax/ffi_filter_targets.h"

namespace wispen::jax {
namespace {

TEST(LfilterChecks, MisShapedCallsAreRefusedAndLeaveTheResult) {
  // Holds its buffers by value, so every case has a result of its own to inspect and a stray write
  // cannot leak into the next case.
  struct Case {
    Buffer x, b, a, xh, zy, y;
    std::int64_t hzi;
    const char* message;
  };
  // One more than the largest int32, for sizes that do not fit the engine's index type.
  const std::int64_t big = std::int64_t{1} << 31;
  std::vector<Case> cases;
  auto add = [&](Buffer x, Buffer b, Buffer a, Buffer xh, Buffer zy, Buffer y, std::int64_t hzi,
                 const char* text) {
    cases.push_back({std::move(x), std::move(b), std::move(a), std::move(xh), std::move(zy),
                     std::move(y), hzi, text});
  };
  // The accepted layout from which the cases depart: 2 rows of 8 samples with 3 coefficients in b
  // and 2 in a. The input history is therefore 2 x (3 - 1) and the output history 2 x 2. The last
  // number sizes the storage in doubles, so complex buffers below take twice their element count.
  const Buffer x{kF64, {2, 8}, 16}, b{kF64, {3}, 3}, a{kF64, {2}, 2}, xh{kF64, {2, 2}, 4},
      zy{kF64, {2, 2}, 4}, y{kF64, {2, 8}, 16};
  add({kF64, {}, 1}, b, a, xh, zy, {kF64, {}, 1}, 0, "lfilter: signal must have rank >= 1");
  add(x, b, a, xh, zy, {kF64, {2, 4}, 8}, 0,
      "lfilter: result must have the signal's shape and element type");
  // This result has the right 16 elements in the wrong shape, so comparing the totals would not be
  // enough.
  add(x, b, a, xh, zy, {kF64, {16}, 16}, 0,
      "lfilter: result must have the signal's shape and element type");
  add(x, b, a, xh, zy, {kF32, {2, 8}, 16}, 0,
      "lfilter: result must have the signal's shape and element type");
  add(x, {kF32, {3}, 3}, a, xh, zy, y, 0,
      "lfilter: expected float32 or float64 signal and coefficients of one type");
  add({kC128, {2, 8}, 32}, {kC128, {3}, 6}, {kC128, {2}, 4}, xh, zy, {kC128, {2, 8}, 32}, 0,
      "lfilter: expected float32 or float64 signal and coefficients of one type");
  add(x, {kF64, {0}, 0}, a, xh, zy, y, 0, "lfilter: b must hold at least one coefficient");
  // hzi is set in the history cases because the histories are checked only when it is. Three
  // coefficients need 2 past inputs per row, and this buffer holds 1.
  add(x, b, a, {kF64, {2, 1}, 2}, zy, y, 1,
      "lfilter: xh must hold rows x (nb - 1) past inputs of the signal's type");
  add(x, b, a, {kF32, {2, 2}, 4}, zy, y, 1,
      "lfilter: xh must hold rows x (nb - 1) past inputs of the signal's type");
  add(x, b, a, xh, {kF64, {1, 2}, 2}, y, 1,
      "lfilter: zy must hold rows x na past outputs of the signal's type");
  // The view claims 2^31 coefficients over empty storage, so the refusal has to come before the
  // first read.
  add(x, {kF64, {big}, 0}, a, xh, zy, y, 0,
      "lfilter: element counts are outside the native engine range");
  // The product of these dimensions is 2^93 and overflows 64 bits, so the size has to be limited
  // while the dimensions are multiplied, not afterwards.
  add({kF64, {big, big, big}, 0}, b, a, xh, zy, {kF64, {big, big, big}, 0}, 0,
      "lfilter: element counts are outside the native engine range");
  for (Case& c : cases) {
    EXPECT_EQ(message(run_lfilter(c.x.view(), c.b.view(), c.a.view(), c.xh.view(), c.zy.view(),
                                  c.y.view(), c.hzi)),
              c.message);
    EXPECT_TRUE(c.y.untouched()) << c.message;
  }
}

// One coefficient in b needs 1 - 1 = 0 past inputs and an empty a needs no past outputs. The
// rank-1 history buffer would have the wrong shape if it were looked at.
TEST(LfilterChecks, HistoriesAreOnlyLookedAtWhenUsed) {
  Buffer x{kF64, {2, 8}, 16}, b{kF64, {1}, 1}, a{kF64, {0}, 0}, none{kF64, {0}, 0},
      y{kF64, {2, 8}, 16};
  // No feedback and one tap: neither history is needed, even with hzi set.
  EXPECT_EQ(
      message(run_lfilter(x.view(), b.view(), a.view(), none.view(), none.view(), y.view(), 1)),
      "ok");
  EXPECT_FALSE(y.untouched());
}

TEST(ConvChecks, RefusedCallsLeaveTheResult) {
  // The full response of 10 samples and 3 taps has 10 + 3 - 1 = 12 samples, so a result of 13
  // reaches one past its end.
  Buffer x{kF64, {2, 10}, 20}, k{kF64, {1, 3}, 3}, y{kF64, {2, 13}, 26};
  EXPECT_EQ(message(run_conv_direct(x.view(), k.view(), y.view(), 0)),
            "conv_direct: output slice is outside the full response");
  EXPECT_TRUE(y.untouched());
  // A transform of length 12 holds the full response exactly, which leaves the 13-sample window as
  // the fault.
  EXPECT_EQ(message(run_conv_fft(x.view(), k.view(), y.view(), 12, 0)),
            "conv_fft: invalid transform length or output window");
  EXPECT_TRUE(y.untouched());
  Buffer g{kF64, {2, 12}, 24}, r{kF64, {2, 10}, 20};
  EXPECT_EQ(message(run_conv_adjoint(g.view(), k.view(), r.view(), 14, 0, 0, 1)),
            "conv_adjoint: incompatible row counts");
  // Ten result samples taken from offset 5 would end at 15, outside a transform of 14. The
  // accepted call at the end uses offset 4, which ends exactly at 14.
  EXPECT_EQ(message(run_conv_adjoint(g.view(), k.view(), r.view(), 14, 0, 5, 0)),
            "conv_adjoint: invalid transform length or output window");
  EXPECT_TRUE(r.untouched());
  // One sample from offset 11 is the last of the 12 in the full response, so the edge itself is
  // inside the accepted range.
  Buffer last{kF64, {2, 1}, 2}, full{kF64, {2, 12}, 24};
  EXPECT_EQ(message(run_conv_direct(x.view(), k.view(), last.view(), 11)), "ok");
  EXPECT_EQ(message(run_conv_fft(x.view(), k.view(), full.view(), 12, 0)), "ok");
  EXPECT_EQ(message(run_conv_adjoint(g.view(), k.view(), r.view(), 14, 0, 4, 0)), "ok");
}

}  // namespace
}  // namespace wispen::jax
