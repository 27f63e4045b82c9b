// Malformed calls of the feature-plane targets over real (small) buffers: each is refused with
// its message and leaves the result untouched, and under the sanitizers no refused call reads
// or writes outside its buffers. Covers what XLA would never pass to a handler (an empty
// result skips the call) and the tables and framings whose misuse reads outside the rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_test_buffers.h"
#include "jax/ffi_feature_targets.h"

namespace wispen::jax {
namespace {

// The element type number given to int32 buffers.
constexpr auto kS32 = 4;

// An int32 table over the storage of a Buffer.
Buffer table(const std::vector<std::int32_t>& values) {
  Buffer b(kS32, {static_cast<std::int64_t>(values.size())});
  auto* p = reinterpret_cast<std::int32_t*>(b.data.data());
  for (std::size_t i = 0; i < values.size(); ++i) p[i] = values[i];
  return b;
}

TEST(FeatureChecks, PlanesWithoutBinsAreRefused) {
  // The middle dimension is the bins. The plain results are [2, 3] and not empty, so the zero in
  // the input is what the check has to catch.
  Buffer x(kF64, {2, 0, 3}), r(kF64, {2, 3}), g(kF64, {2, 3}), d(kF64, {2, 0, 3});
  EXPECT_EQ(message(run_spectral_plane(x.view(), r.view(), 0, 1, 2, 1e-10, 0.85)),
            "spectral: the plane has no bins");
  EXPECT_TRUE(r.untouched());
  EXPECT_EQ(message(run_spectral_plane_adjoint(g.view(), x.view(), d.view(), 2, 1, 2, 1e-10)),
            "spectral: the plane has no bins");
  // One edge and no counts describe zero bands, which agrees with the empty result and leaves the
  // bins as the reason for the refusal.
  Buffer e = table({0}), q = table({});
  q.dims = {0};
  Buffer c(kF64, {2, 0, 3});
  EXPECT_EQ(message(run_contrast_plane(x.view(), e.view(), q.view(), c.view(), 1e-10, 1)),
            "contrast: the plane has no bins");
}

// Band b covers the bins from edges[b] up to but not including edges[b + 1], so there is one more
// edge than there are counts.
struct BandCase {
  std::vector<std::int32_t> edges, counts;
  const char* expected;
};

TEST(FeatureChecks, BandTablesOutsideThePlaneAreRefused) {
  // The plane has 8 bins. An edge of 9 or -1 would address rows outside it, and 5 followed by 4
  // gives a negative width. In {0, 4, 8} each band is 4 wide, so a count of 4 is the largest
  // accepted and 5 is refused. In {0, 4, 4} the edges pass, but the second band is 0 wide and no
  // count fits in [1, 0].
  const BandCase cases[] = {
      {{0, 4, 9}, {1, 1}, "contrast: band edges must rise within [0, bins]"},
      {{-1, 4, 8}, {1, 1}, "contrast: band edges must rise within [0, bins]"},
      {{0, 5, 4}, {1, 1}, "contrast: band edges must rise within [0, bins]"},
      {{0, 4, 8}, {0, 1}, "contrast: band counts must be in [1, band width]"},
      {{0, 4, 8}, {1, 5}, "contrast: band counts must be in [1, band width]"},
      {{0, 4, 4}, {1, 1}, "contrast: band counts must be in [1, band width]"},
      {{0, 4, 8}, {4, 4}, "ok"},
  };
  for (const BandCase& c : cases) {
    Buffer x(kF64, {1, 8, 2}), e = table(c.edges), q = table(c.counts);
    for (double& v : x.data) v = 1.0;
    Buffer out(kF64, {1, 2, 2}), g(kF64, {1, 2, 2}), dx(kF64, {1, 8, 2});
    EXPECT_EQ(message(run_contrast_plane(x.view(), e.view(), q.view(), out.view(), 1e-10, 0)),
              c.expected);
    // The adjoint has to apply the same table rules as the forward call, down to the same message,
    // because it walks the same rows.
    EXPECT_EQ(message(run_contrast_plane_adjoint(g.view(), x.view(), e.view(), q.view(), dx.view(),
                                                 1e-10, 0)),
              c.expected);
    if (std::string(c.expected) != "ok") {
      EXPECT_TRUE(out.untouched());
      EXPECT_TRUE(dx.untouched());
    }
  }
}

// One call over two signals of L samples. y_rows sets the rows of both y and g, while their frame
// counts can differ.
struct RmsCase {
  std::int64_t L, fl, hop, center, y_rows, y_frames, g_frames;
  const char* expected;
};

TEST(FeatureChecks, RmsAdjointChecksTheFraming) {
  // Without centring, 10 samples in frames of 4 at hop 2 give 1 + (10 - 4)/2 = 4 frames, the count
  // in the accepted case. With centring, reflection by 4/2 = 2 samples needs more than 2 samples:
  // L = 2 is refused, and L = 3 gives 1 + (3 + 4 - 4)/1 = 4 frames. The hop of 2147483648 is one
  // past int32, and center may only be 0 or 1.
  const RmsCase cases[] = {
      {10, 4, 0, 0, 2, 4, 4, "rms adjoint: invalid framing attributes"},
      {10, 0, 2, 0, 2, 4, 4, "rms adjoint: invalid framing attributes"},
      {10, 4, 2, 2, 2, 4, 4, "rms adjoint: invalid framing attributes"},
      {10, 4, 2147483648LL, 0, 2, 4, 4, "rms adjoint: invalid framing attributes"},
      {10, 11, 2, 0, 2, 1, 1, "rms adjoint: input is too short for framing"},
      {2, 4, 1, 1, 2, 3, 3, "rms adjoint: input is too short for framing"},
      {10, 4, 2, 0, 2, 2, 2, "rms adjoint: y and g must be [B,frames] of the framing"},
      {10, 4, 2, 0, 1, 4, 4, "rms adjoint: y and g must be [B,frames] of the framing"},
      {10, 4, 2, 0, 2, 4, 3, "rms adjoint: incompatible shapes or dtypes"},
      {10, 4, 2, 0, 2, 4, 4, "ok"},
      {3, 4, 1, 1, 2, 4, 4, "ok"},
  };
  for (const RmsCase& c : cases) {
    Buffer x(kF64, {2, c.L}), y(kF64, {c.y_rows, c.y_frames}), g(kF64, {c.y_rows, c.g_frames});
    Buffer dx(kF64, {2, c.L});
    for (double& v : x.data) v = 0.5;
    for (double& v : y.data) v = 0.5;
    EXPECT_EQ(
        message(run_rms_adjoint(x.view(), y.view(), g.view(), dx.view(), c.fl, c.hop, c.center)),
        c.expected)
        << c.L << " " << c.fl << " " << c.hop;
    if (std::string(c.expected) != "ok") {
      EXPECT_TRUE(dx.untouched());
    }
  }
}

TEST(FeatureChecks, DimensionsBeyondInt32AreRefused) {
  // Only the dimensions are looked at before the refusal; no data is read.
  const std::int64_t big = 2147483648LL;
  Buffer r(kF64, {1, 1}), x(kF64, {1, 1, 1});
  // The dimensions are overwritten after construction, so the storage still has the size of the
  // small shape. A driver started on this view would run far outside it.
  x.dims = {1, big, 1};
  EXPECT_EQ(message(run_spectral_plane(x.view(), r.view(), 0, 1, 2, 1e-10, 0.85)),
            "spectral: more than 2147483647 bins");
  Buffer mel(kF64, {1, 1, 1}), W(kF64, {1, 1}), out(kF64, {1, 1, 1});
  // W is [bins, bands], so its first dimension and the middle one of the result must grow
  // together; otherwise a plain shape mismatch could be reported instead.
  W.dims = {big, 1};
  out.dims = {1, big, 1};
  EXPECT_EQ(message(run_inverse_mel(mel.view(), W.view(), out.view(), 0)),
            "inverse_mel_scale: more than 2147483647 bands or bins");
  EXPECT_TRUE(out.untouched());
}

}  // namespace
}  // namespace wispen::jax

namespace wispen::jax {
namespace {

// Exact-size buffers (no slack), so the sanitizers see any access outside them.
struct Exact {
  std::vector<std::int64_t> dims;
  std::vector<double> data;
  // Allocates exactly the product of the dimensions. The fill is varied by 0.01 times the index
  // modulo 7, so with the default the values run from 0.50 to 0.56 and neighbours differ.
  explicit Exact(std::vector<std::int64_t> d, double fill = 0.5) : dims(std::move(d)) {
    std::int64_t n = 1;
    for (std::int64_t v : dims) n *= v;
    data.assign(static_cast<std::size_t>(n), fill);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] += 0.01 * static_cast<double>(i % 7);
  }
  // Borrows both vectors, so the Exact has to outlive the view, and what a driver writes lands in
  // data.
  BufferView view() { return BufferView{kF64, data.data(), {dims.data(), dims.size()}}; }
};

TEST(FeatureKernels, AcceptedCallsStayInsideTheirBuffers) {
  // Odd sizes: partial lane blocks, a partial group of four output rows, reflected frames.
  Exact x({2, 13, 3}), r({2, 3}), g({2, 3}), dx({2, 13, 3});
  // The forward call accepts statistics 0 to 3; the adjoint loop below covers 0 to 2.
  for (std::int64_t stat = 0; stat < 4; ++stat) {
    EXPECT_EQ(message(run_spectral_plane(x.view(), r.view(), stat, 1.5, 2.5, 1e-10, 0.85)), "ok");
  }
  for (std::int64_t stat = 0; stat < 3; ++stat) {
    EXPECT_EQ(
        message(run_spectral_plane_adjoint(g.view(), x.view(), dx.view(), stat, 1.5, 2.0, 1e-10)),
        "ok");
  }
  // The bands are 2 and 11 bins wide. The first count takes its whole band and the second takes 9
  // of 11, so both the full and the partial selection run.
  std::vector<std::int32_t> edges{0, 2, 13}, counts{2, 9};
  // The views keep pointers to these dimensions, so they are named vectors that last as long as ev
  // and cv, not temporaries.
  std::vector<std::int64_t> ed{3}, cd{2};
  const BufferView ev{kS32, edges.data(), {ed.data(), ed.size()}};
  const BufferView cv{kS32, counts.data(), {cd.data(), cd.size()}};
  Exact c({2, 2, 3}), cg({2, 2, 3});
  for (std::int64_t linear : {0, 1}) {
    EXPECT_EQ(message(run_contrast_plane(x.view(), ev, cv, c.view(), 1e-10, linear)), "ok");
    EXPECT_EQ(
        message(run_contrast_plane_adjoint(cg.view(), x.view(), ev, cv, dx.view(), 1e-10, linear)),
        "ok");
  }
  // The product runs over 7 output bins, 5 bands and 19 frames. Seven bins make one group of four
  // rows and a rest of three.
  Exact mel({2, 5, 19}), W({7, 5}), y({2, 7, 19}), gy({2, 7, 19}), dm({2, 5, 19});
  for (std::int64_t clamp : {0, 1}) {
    EXPECT_EQ(message(run_inverse_mel(mel.view(), W.view(), y.view(), clamp)), "ok");
    EXPECT_EQ(message(run_inverse_mel_adjoint(gy.view(), mel.view(), W.view(), dm.view(), clamp)),
              "ok");
  }
  // Centred frames of 9 at hop 1 reflect 4 samples at each end: 11 + 8 = 19 padded samples give 19
  // - 9 + 1 = 11 frames, hence the 11 columns of ry and rg.
  Exact sig({2, 11}), ry({2, 11}), rg({2, 11}), rdx({2, 11});
  EXPECT_EQ(message(run_rms(sig.view(), ry.view(), 9, 1, 1)), "ok");
  EXPECT_EQ(message(run_rms_adjoint(sig.view(), ry.view(), rg.view(), rdx.view(), 9, 1, 1)), "ok");
  // One onset value per frame comes from all 13 bins, so the bin dimension is missing in the
  // result and returns in the adjoint.
  Exact oy({2, 3}), og({2, 3}), od({2, 13, 3});
  EXPECT_EQ(message(run_onset_strength(x.view(), oy.view())), "ok");
  EXPECT_EQ(message(run_onset_strength_adjoint(og.view(), x.view(), od.view())), "ok");
  Exact ch({2, 12, 3}), ty({2, 6, 3}), tg({2, 6, 3}), td({2, 12, 3});
  EXPECT_EQ(message(run_tonnetz(ch.view(), ty.view())), "ok");
  EXPECT_EQ(message(run_tonnetz_adjoint(tg.view(), ch.view(), td.view())), "ok");
}

}  // namespace
}  // namespace wispen::jax
