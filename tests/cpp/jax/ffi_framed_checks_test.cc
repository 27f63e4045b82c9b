// Malformed calls of the iSTFT, STFT adjoint, mel, cepstra and Griffin-Lim targets over real
// (small) buffers, checks then driver as the targets run them: each is refused with its message and
// leaves the result untouched, and under the sanitizers no refused call reads or writes outside its
// buffers. Also the calls with empty buffers that XLA never hands to a handler.
#include "jax/ffi_framed_checks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffi_test_buffers.h"
#include "jax/ffi_framed_drivers.h"

namespace wispen::jax {
namespace {

// The integer attributes of one call. What extra means depends on the target: the output length
// for the iSTFT, the frame count for its adjoint and the signal length for the STFT adjoint.
// run_mode does not read it.
struct Attrs {
  std::int64_t n_fft = 16, hop = 4, center = 1, extra = 0;
};

// Validates and, only on success, runs the driver that matches the spectrum's precision. The
// returned text is "ok" or the message of the refusal.
std::string run_istft(Buffer& z, Buffer& w, Buffer& y, const Attrs& a) {
  const ::xla::ffi::Error e = istft_validate(z.view(), w.view(), y.view(), a.n_fft, a.hop, a.extra);
  if (e.success()) {
    // Narrowing to int32 comes after the check on purpose: before it, 2^32 + 16 would turn into a
    // plausible 16.
    const auto n = static_cast<std::int32_t>(a.n_fft), h = static_cast<std::int32_t>(a.hop);
    // The check has limited the type to complex64 or complex128, so the else branch can only mean
    // complex64.
    if (z.type == kC128) {
      istft_typed_f64(z.view(), w.view(), y.view(), n, h, a.center != 0, a.extra);
    } else {
      istft_typed_f32(z.view(), w.view(), y.view(), n, h, a.center != 0, a.extra);
    }
  }
  return message(e);
}

// The reverse direction starts from a real signal gradient, so here the real type of g selects the
// precision. The order of steps is that of run_istft: check, narrow, then drive.
std::string run_istft_adjoint(Buffer& g, Buffer& w, Buffer& z, const Attrs& a) {
  const ::xla::ffi::Error e =
      istft_adjoint_validate(g.view(), w.view(), z.view(), a.n_fft, a.hop, a.extra);
  if (e.success()) {
    const auto n = static_cast<std::int32_t>(a.n_fft), h = static_cast<std::int32_t>(a.hop);
    if (g.type == kF64) {
      istft_adjoint_typed_f64(g.view(), w.view(), z.view(), n, h, a.center != 0, a.extra);
    } else {
      istft_adjoint_typed_f32(g.view(), w.view(), z.view(), n, h, a.center != 0, a.extra);
    }
  }
  return message(e);
}

std::string run_stft_adjoint(Buffer& g, Buffer& w, Buffer& x, const Attrs& a) {
  const ::xla::ffi::Error e =
      stft_adjoint_validate(g.view(), w.view(), x.view(), a.n_fft, a.hop, a.extra);
  if (e.success()) {
    const auto n = static_cast<std::int32_t>(a.n_fft), h = static_cast<std::int32_t>(a.hop);
    // The cotangent is a complex spectrum, so its type picks the precision of the real result.
    if (g.type == kC128) {
      stft_adjoint_typed_f64(g.view(), w.view(), x.view(), n, h, a.center != 0, a.extra);
    } else {
      stft_adjoint_typed_f32(g.view(), w.view(), x.view(), n, h, a.center != 0, a.extra);
    }
  }
  return message(e);
}

// Serves the real-valued outputs, where the gradient also depends on the signal; x is therefore
// passed along and its type selects the driver. The check takes kind as well, because a complex
// output is refused here.
std::string run_mode(Buffer& g, Buffer& x, Buffer& w, Buffer& gx, OutputKind kind, const Attrs& a) {
  const ::xla::ffi::Error e =
      stft_adjoint_mode_validate(g.view(), x.view(), w.view(), gx.view(), kind, a.n_fft, a.hop);
  if (e.success()) {
    const auto n = static_cast<std::int32_t>(a.n_fft), h = static_cast<std::int32_t>(a.hop);
    if (x.type == kF64) {
      stft_adjoint_mode_typed_f64(g.view(), x.view(), w.view(), gx.view(), n, h, a.center != 0,
                                  kind, 1e-10);
    } else {
      stft_adjoint_mode_typed_f32(g.view(), x.view(), w.view(), gx.view(), n, h, a.center != 0,
                                  kind, 1e-10);
    }
  }
  return message(e);
}

// 2^32 has 32 zero low bits, so adding it to a valid value leaves the same int32 after truncation:
// 2^32 + 16 becomes 16. A check made on the narrowed value would let such a call through.
constexpr std::int64_t kBig = std::int64_t{1} << 32;

TEST(IstftChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  struct Case {
    Buffer z, w, y;
    Attrs a;
    const char* message;
  };
  // The accepted base is 2 spectra of 16/2 + 1 = 9 bins by 5 frames, with a window of n_fft values
  // and a result of 30 samples each.
  const Buffer z{kC128, {2, 9, 5}}, w{kF64, {16}}, y{kF64, {2, 30}};
  const Attrs a{16, 4, 1, 30};
  // Several cases probe one limit from different sides. The output length is tried as 31 against
  // 30 columns, as 2^32 + 30, which equals 30 once truncated, and as -1 with an empty result,
  // which must not pass as a length of zero.
  std::vector<Case> cases{
      {{kC128, {9, 5}},
       w,
       {kF64, {1, 30}},
       a,
       "istft: expected [B,bins,frames], [n_fft] -> [B,out_len]"},
      {z, w, y, {16, 0, 1, 30}, "istft: invalid transform configuration"},
      {z, w, y, {kBig + 16, 4, 1, 30}, "istft: invalid transform configuration"},
      {z, w, y, {16, kBig + 4, 1, 30}, "istft: invalid transform configuration"},
      {{kC64, {2, 9, 5}},
       w,
       y,
       a,
       "istft: expected a complex64 or complex128 spectrum, a float32 or float64 window and a "
       "real result in the spectrum's precision"},
      {z,
       {kC128, {16}},
       y,
       a,
       "istft: expected a complex64 or complex128 spectrum, a float32 or float64 window and a "
       "real result in the spectrum's precision"},
      {{kC128, {2, 8, 5}}, w, y, a, "istft: spectrum must hold n_fft/2+1 bins per frame"},
      {z, {kF64, {15}}, y, a, "istft: window must hold at least n_fft values"},
      {z, w, {kF64, {1, 30}}, a, "istft: result must be [B,out_len]"},
      {z, w, y, {16, 4, 1, 31}, "istft: result must be [B,out_len]"},
      {z, w, y, {16, 4, 1, kBig + 30}, "istft: result must be [B,out_len]"},
      {z, w, {kF64, {2, 0}}, {16, 4, 1, -1}, "istft: result must be [B,out_len]"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(run_istft(c.z, c.w, c.y, c.a), c.message);
    EXPECT_TRUE(c.y.untouched()) << c.message;
  }
}

TEST(IstftChecks, EmptyBuffersAreAccepted) {
  // No frames: zeros; an empty batch or an empty output: nothing written.
  Buffer z{kC128, {2, 9, 0}}, w{kF64, {16}}, y{kF64, {2, 10}};
  EXPECT_EQ(run_istft(z, w, y, {16, 4, 1, 10}), "ok");
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(y.data[i], 0.0);
  // An empty batch still has to satisfy the shape rules, but it gives the driver no row to write.
  Buffer z0{kC128, {0, 9, 5}}, y0{kF64, {0, 10}};
  EXPECT_EQ(run_istft(z0, w, y0, {16, 4, 1, 10}), "ok");
  EXPECT_TRUE(y0.untouched());
  // A gradient of length zero still owes a full result of 5 frames, as the frame count comes from
  // the attribute and not from the signal.
  Buffer g{kF64, {2, 0}}, gz{kC128, {2, 5, 9}};
  EXPECT_EQ(run_istft_adjoint(g, w, gz, {16, 4, 1, 5}), "ok");
  // Two batches of 5 frames by 9 bins, with a real and an imaginary double for each bin, make 180
  // zeros.
  for (std::size_t i = 0; i < 2 * 2 * 5 * 9; ++i) EXPECT_EQ(gz.data[i], 0.0);
}

TEST(IstftAdjointChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  struct Case {
    Buffer g, w, z;
    Attrs a;
    const char* message;
  };
  // The result here is [B, frames, bins], with the frames before the bins, whereas the forward
  // call reads [B, bins, frames]. The last attribute is the frame count 5.
  const Buffer g{kF64, {2, 30}}, w{kF64, {16}}, z{kC128, {2, 5, 9}};
  const Attrs a{16, 4, 1, 5};
  // The precision cases change the result in one and the gradient in the other, so a check that
  // looked at a single buffer would miss one of them. The last case pairs a frame count of -1 with
  // an empty result and still has to be refused.
  std::vector<Case> cases{
      {{kF64, {60}}, w, z, a, "istft adjoint: expected [B,length], [n_fft] -> [B,nf,bins]"},
      {g, w, z, {0, 4, 1, 5}, "istft adjoint: invalid transform configuration"},
      {g, w, z, {16, -4, 1, 5}, "istft adjoint: invalid transform configuration"},
      {g,
       w,
       {kC64, {2, 5, 9}},
       a,
       "istft adjoint: expected a float32 or float64 gradient and window and a complex result "
       "in the gradient's precision"},
      {{kF32, {2, 30}},
       w,
       z,
       a,
       "istft adjoint: expected a float32 or float64 gradient and window and a complex result "
       "in the gradient's precision"},
      {g, w, {kC128, {2, 5, 8}}, a, "istft adjoint: result must hold n_fft/2+1 bins per frame"},
      {g, {kF64, {4}}, z, a, "istft adjoint: window must hold at least n_fft values"},
      {g, w, {kC128, {1, 5, 9}}, a, "istft adjoint: result must be [B,nf,bins]"},
      {g, w, z, {16, 4, 1, kBig + 5}, "istft adjoint: result must be [B,nf,bins]"},
      {g, w, {kC128, {2, 0, 9}}, {16, 4, 1, -1}, "istft adjoint: result must be [B,nf,bins]"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(run_istft_adjoint(c.g, c.w, c.z, c.a), c.message);
    EXPECT_TRUE(c.z.untouched()) << c.message;
  }
}

TEST(StftAdjointChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  struct Case {
    Buffer g, w, x;
    Attrs a;
    const char* message;
  };
  // A centred transform of 100 samples at hop 4 has 1 + 100/4 = 26 frames, which fixes the last
  // dimension of the cotangent. The last attribute repeats the signal length.
  const Buffer g{kC128, {2, 9, 26}}, w{kF64, {16}}, x{kF64, {2, 100}};
  const Attrs a{16, 4, 1, 100};
  const char* types =
      "stft adjoint: expected a complex64 or complex128 cotangent, a float32 or float64 window "
      "and a real result in the cotangent's precision";
  // A length of 0 is refused even though the result [2, 0] agrees with it: padding needs at least
  // one sample to fold onto. The cotangent of 10 bins has one more than n_fft 16 allows, so too
  // many bins are refused as well as too few.
  std::vector<Case> cases{
      {g, w, {kF64, {200}}, a, "stft adjoint: expected [B,bins,frames], [n_fft] -> [B,length]"},
      {g, w, x, {16, 0, 1, 100}, "stft adjoint: invalid transform configuration"},
      {{kF64, {2, 9, 26}}, w, x, a, types},
      {g, w, {kF32, {2, 100}}, a, types},
      {{kC128, {2, 10, 26}}, w, x, a, "stft adjoint: cotangent must hold n_fft/2+1 bins per frame"},
      {g, {kF64, {8}}, x, a, "stft adjoint: window must hold at least n_fft values"},
      {g, w, x, {16, 4, 1, 101}, "stft adjoint: result must be [B,length] with length >= 1"},
      {g,
       w,
       {kF64, {2, 0}},
       {16, 4, 1, 0},
       "stft adjoint: result must be [B,length] with length >= 1"},
      {g, w, {kF64, {1, 100}}, a, "stft adjoint: result must be [B,length] with length >= 1"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(run_stft_adjoint(c.g, c.w, c.x, c.a), c.message);
    EXPECT_TRUE(c.x.untouched()) << c.message;
  }
}

TEST(StftAdjointModeChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  struct Case {
    Buffer g, x, w, gx;
    OutputKind kind;
    Attrs a;
    const char* message;
  };
  // The cotangent is real because magnitude, power and dB planes are real. The result has the
  // shape of the signal, which also supplies the length, so the last attribute stays 0.
  const Buffer g{kF64, {2, 9, 26}}, x{kF64, {2, 100}}, w{kF64, {16}}, gx{kF64, {2, 100}};
  const Attrs a{16, 4, 1, 0};
  const OutputKind p = OutputKind::kPower;
  const char* types =
      "stft adjoint mode: expected float32 or float64 cotangent, signal and result of one "
      "precision and a float32 or float64 window";
  // The first case is refused for the kind of output alone, with buffers that suit the other
  // kinds. The hop of 2^32 would be 0 after truncation. The empty signal comes with an equally
  // empty result, so the shapes agree and the sample count is the reason for the refusal.
  std::vector<Case> cases{
      {g, x, w, gx, OutputKind::kComplex, a,
       "stft adjoint mode: output must be 'magnitude', 'power' or 'db' (the complex gradient is "
       "wispen_stft_adjoint's)"},
      {g,
       {kF64, {200}},
       w,
       gx,
       p,
       a,
       "stft adjoint mode: expected [B,bins,frames], [B,L], [n_fft] -> [B,L]"},
      {g, x, w, gx, p, {16, kBig, 1, 0}, "stft adjoint mode: invalid transform configuration"},
      {{kF32, {2, 9, 26}}, x, w, gx, p, a, types},
      {g, x, w, {kF32, {2, 100}}, p, a, types},
      {{kF64, {2, 8, 26}},
       x,
       w,
       gx,
       p,
       a,
       "stft adjoint mode: cotangent must hold n_fft/2+1 bins per frame"},
      {{kF64, {3, 9, 26}},
       x,
       w,
       gx,
       p,
       a,
       "stft adjoint mode: cotangent and signal batches differ"},
      {g, x, {kF64, {15}}, gx, p, a, "stft adjoint mode: window must hold at least n_fft values"},
      {g,
       {kF64, {2, 0}},
       w,
       {kF64, {2, 0}},
       p,
       a,
       "stft adjoint mode: the signal must hold at least one sample"},
      {g, x, w, {kF64, {2, 99}}, p, a, "stft adjoint mode: result must match the signal"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(run_mode(c.g, c.x, c.w, c.gx, c.kind, c.a), c.message);
    EXPECT_TRUE(c.gx.untouched()) << c.message;
  }
}

TEST(StftAdjointChecks, OneSampleSignalsTakeEveryPaddedPosition) {
  // A one-sample signal folds every padded position onto sample 0.
  Buffer g{kC128, {1, 9, 1}}, w{kF64, {16}}, x{kF64, {1, 1}};
  // A new Buffer holds the sentinel, so both inputs are overwritten before they are used as
  // numbers.
  for (double& v : g.data) v = 0.0;
  g.data[0] = 1.0;  // bin 0 of the only frame
  for (double& v : w.data) v = 1.0;
  EXPECT_EQ(run_stft_adjoint(g, w, x, {16, 4, 1, 1}), "ok");
  // Every sample of the frame has gradient 1 (the real part of bin 0) and reads sample 0.
  EXPECT_DOUBLE_EQ(x.data[0], 16.0);
  // The result is a single double. The next one in the storage must keep its sentinel, which shows
  // that folding the padded positions wrote nothing past the signal.
  EXPECT_EQ(x.data[1], kSentinel);
}

TEST(GriffinlimChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  struct Case {
    Buffer s, a, w, y;
    // Length is 0 in the cases below, and the output length then follows from the framing.
    std::int64_t n_fft, hop, center, n_iter, length;
    const char* message;
  };
  // 5 frames of n_fft 16, hop 4, centred: out_len 16 + 16 - 16 = 16.
  const Buffer s{kF64, {2, 5, 9}}, a{kC128, {2, 5, 9}}, w{kF64, {16}}, y{kF64, {2, 16}};
  // An iteration count of plus or minus 2^32 would truncate to 0, a count that is valid, so it has
  // to be refused while still 64 bits wide. A single centred frame spans 16 + 0 - 16 = 0 samples,
  // too few for the forward transform inside an iteration. The last case has 15 columns where the
  // framing gives 16.
  std::vector<Case> cases{
      {s, a, w, y, 16, 4, 1, kBig, 0, "griffinlim: invalid transform configuration"},
      {s, a, w, y, 16, 4, 1, -kBig, 0, "griffinlim: invalid transform configuration"},
      {{kF64, {2, 0, 9}},
       {kC128, {2, 0, 9}},
       w,
       y,
       16,
       4,
       1,
       1,
       0,
       "griffinlim: the magnitude must hold at least one frame"},
      {{kF64, {2, 1, 9}},
       {kC128, {2, 1, 9}},
       w,
       {kF64, {2, 1}},
       16,
       4,
       1,
       1,
       0,
       "griffinlim: centred iterations need frames spanning at least one sample"},
      {s,
       {kC128, {2, 5, 8}},
       w,
       y,
       16,
       4,
       1,
       1,
       0,
       "griffinlim: magnitude and phase must both be [B,frames,n_fft/2+1]"},
      {s, a, w, {kF64, {2, 15}}, 16, 4, 1, 1, 0, "griffinlim: result must be [B,out_len]"},
  };
  for (Case& c : cases) {
    // Only the check runs here, so the untouched result shows that the check itself does not
    // write.
    const ::xla::ffi::Error e = griffinlim_validate(c.s.view(), c.a.view(), c.w.view(), c.y.view(),
                                                    c.n_fft, c.hop, c.center, c.n_iter, c.length);
    EXPECT_EQ(message(e), c.message);
    EXPECT_TRUE(c.y.untouched()) << c.message;
  }
  // Without iterations a single centred frame of even length is one inverse STFT of 0 samples.
  Buffer s1{kF64, {2, 1, 9}}, a1{kC128, {2, 1, 9}}, w1{kF64, {16}}, y1{kF64, {2, 0}};
  EXPECT_EQ(
      message(griffinlim_validate(s1.view(), a1.view(), w1.view(), y1.view(), 16, 4, 1, 0, 0)),
      "ok");
}

TEST(MelAndCepstraChecks, MalformedCallsAreRefusedAndLeaveTheResult) {
  // 100 samples at hop 4 give 26 centred frames. The mel result is [B, frames, bands], while the
  // mel cotangent and the cepstra result have the frames last.
  const Buffer x{kF64, {2, 100}}, w{kF64, {16}}, m{kF64, {2, 26, 4}}, g{kF64, {2, 4, 26}},
      c{kF64, {2, 3, 26}};
  // bins is the bin count of the registered filterbank, passed separately from the buffers; it has
  // to be 9 for the n_fft of 16 used below.
  struct MelCase {
    Buffer x, w, m;
    std::int32_t bins;
    std::int64_t center;
    double power;
    const char* message;
  };
  // The empty signal is paired with a result of one frame, the count that centring gives for zero
  // samples, so the shapes agree and the padding is what gets refused.
  std::vector<MelCase> mel_cases{
      {x, w, m, 9, 1, 0.5, "mel: power must be 1 or 2"},
      {x, w, m, 10, 1, 2.0, "mel: filterbank bins != n_fft/2+1"},
      {{kF64, {2, 0}}, w, {kF64, {2, 1, 4}}, 9, 1, 2.0, "mel: cannot reflect-pad an empty signal"},
      {x, w, {kF64, {2, 26, 5}}, 9, 1, 1.0, "mel: result must be [B,frames,n_mels]"},
  };
  for (MelCase& k : mel_cases) {
    EXPECT_EQ(message(mel_validate(k.x.view(), k.w.view(), k.m.view(), 4, k.bins, 16, 4, k.center,
                                   k.power)),
              k.message);
    EXPECT_TRUE(k.m.untouched()) << k.message;
  }
  Buffer gx{kF64, {2, 100}}, xs = x, ws = w, gs = g;
  // The filterbank is said to have 5 bands while the cotangent has 4, so the transposed product
  // would read a band that is not there.
  EXPECT_EQ(
      message(mel_adjoint_validate(gs.view(), xs.view(), ws.view(), gx.view(), 5, 9, 16, 4, 2.0)),
      "mel: registered filterbank shape mismatch");
  // The band count is back to 4 and the result is as empty as the signal, which leaves the missing
  // samples as the only thing to report.
  Buffer empty{kF64, {2, 0}}, empty_out{kF64, {2, 0}};
  EXPECT_EQ(message(mel_adjoint_validate(gs.view(), empty.view(), ws.view(), empty_out.view(), 4, 9,
                                         16, 4, 2.0)),
            "mel adjoint: the signal must hold at least one sample");
  struct CepCase {
    Buffer x, w, c;
    std::int32_t bins;
    std::int64_t center;
    const char* message;
  };
  // A center of 2 is refused, as it must be 0 or 1. The window of 17 values is longer than n_fft
  // and still refused, unlike the iSTFT rule that asks for at least n_fft values. The last case
  // keeps the shape and changes only the result's type.
  std::vector<CepCase> cep_cases{
      {x, w, c, 9, 2, "cepstra: invalid transform configuration"},
      {x, w, c, 8, 1, "cepstra: filterbank bins != n_fft/2+1"},
      {{kF64, {2, 0}}, w, {kF64, {2, 3, 1}}, 9, 1, "cepstra: cannot reflect-pad an empty signal"},
      {x, {kF64, {17}}, c, 9, 1, "cepstra: incompatible window or output shape"},
      {x, w, {kF32, {2, 3, 26}}, 9, 1, "cepstra: expected matching float32 or float64 buffers"},
  };
  for (CepCase& k : cep_cases) {
    EXPECT_EQ(
        message(cepstra_validate(k.x.view(), k.w.view(), k.c.view(), 3, k.bins, 16, 4, k.center)),
        k.message);
    EXPECT_TRUE(k.c.untouched()) << k.message;
  }
}

}  // namespace
}  // namespace wispen::jax
