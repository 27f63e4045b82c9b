// Buffer checks on shapes that XLA never passes to a handler (empty dimensions) and the
// order in which the checks report.
#include "jax/ffi_buffer_checks.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "ffi_test_buffers.h"

namespace wispen::jax {
namespace {

// An element type and dimensions without storage: the checks look at nothing else.
struct Shape {
  ElementType type;
  std::vector<std::int64_t> dims;
  BufferView view() const {
    // The view borrows the dimension storage of this Shape, so the Shape has to outlive it. The
    // data pointer is null: a check that read an element would crash here instead of passing by
    // luck.
    return BufferView{static_cast<std::int32_t>(type), nullptr, {dims.data(), dims.size()}};
  }
};

TEST(FftChecks, EmptyTransformLengthIsOutsideTheEngineRange) {
  // The same shape stands for input and result, so the two agree and only the zero length is left
  // to refuse.
  const Shape x{ElementType::kC128, {4, 0}};
  EXPECT_EQ(message(fft_validate(x.view(), x.view())),
            "fft: transform length is outside the native engine range");
  // A real transform of length n has n/2 + 1 bins, and 0/2 + 1 = 1, so the result shape fits and
  // the refusal is about the length alone.
  const Shape r{ElementType::kF64, {3, 0}}, s{ElementType::kC128, {3, 1}};
  EXPECT_EQ(message(rfft_validate(r.view(), s.view())),
            "rfft: transform length is outside the native engine range");
}

TEST(FftChecks, SameLeadingDims) {
  const Shape a{ElementType::kC128, {2, 3, 8}}, b{ElementType::kC128, {2, 3, 5}},
      c{ElementType::kC128, {3, 2, 8}}, scalar{ElementType::kC128, {}};
  // The last dimension is left out of the comparison: 8 against 5 still matches, while 3 against 2
  // in the middle does not.
  EXPECT_TRUE(same_leading_dims(a.view(), b.view()));
  EXPECT_FALSE(same_leading_dims(a.view(), c.view()));
  // A rank-0 shape has no last dimension to set aside, so it does not match even itself.
  EXPECT_FALSE(same_leading_dims(scalar.view(), scalar.view()));
}

TEST(StftChecks, EmptySignalWithCenterIsRefused) {
  // The result has the 4/2 + 1 = 3 bins of n_fft 4, which leaves the missing samples as the reason
  // for the refusal.
  const Shape x{ElementType::kF32, {2, 0}}, w{ElementType::kF32, {4}},
      s{ElementType::kC64, {2, 1, 3}};
  EXPECT_EQ(message(stft_validate(x.view(), w.view(), s.view(), OutputKind::kComplex, 4, 1, 1)),
            "stft: cannot reflect-pad an empty signal");
}

TEST(StftChecks, ConfigurationBeforeShapes) {
  // The window has 3 values for an n_fft of 4, and one frame is too few for 100 samples at hop 1.
  // The expected message therefore shows that the configuration is judged before these shapes.
  const Shape x{ElementType::kF32, {2, 100}}, w{ElementType::kF32, {3}},
      s{ElementType::kC64, {2, 1, 3}};
  for (auto [n_fft, hop, center] :
       {std::tuple{0, 1, 1}, {4, 0, 1}, {4, -1, 0}, {std::int64_t{1} << 31, 1, 0}}) {
    EXPECT_EQ(message(stft_validate(x.view(), w.view(), s.view(), OutputKind::kComplex, n_fft, hop,
                                    center)),
              "stft: invalid transform configuration");
  }
}

}  // namespace
}  // namespace wispen::jax
