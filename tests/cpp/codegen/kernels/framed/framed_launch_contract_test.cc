// The launch contracts of the framed kernels, one table: for each generator and a shape of every
// class, the grid rule (blocks along x for a frame or row count), the block size and launch
// bound, and the dynamic shared bytes, against the formulas the drivers launch with. Texts only:
// nothing is compiled or run.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "codegen/cuda_backend.h"
#include "codegen/kernels/fft_radix_plan.h"
#include "codegen/kernels/frame_plan.h"
#include "codegen/kernels/framed/frames_kernel.h"
#include "codegen/kernels/framed/istft_frames_kernel.h"
#include "codegen/kernels/framed/istft_normalize_kernel.h"
#include "codegen/kernels/framed/melred_kernel.h"
#include "codegen/kernels/framed/rpack_kernel.h"
#include "codegen/kernels/framed/rsplit_kernel.h"
#include "codegen/kernels/framed/smode_kernel.h"
#include "codegen/kernels/framed/stft_kernel.h"
#include "codegen/kernels/framed/wscale_kernel.h"
#include "codegen/kernels/framed/zgather_kernel.h"
#include "codegen/kernels/framed/zpack_kernel.h"
#include "codegen/kernels/kernel_contract.h"
#include "common/modes/output_kind.h"

namespace wispen::codegen {
namespace {

constexpr int kFrames = 37;  // odd, and no multiple of any frames-per-block count

int ceil_div(int a, int b) {
  return (a + b - 1) / b;
}

FramePlan contract_stft_plan(Precision prec, int n_fft, int core_req) {
  const int hop = n_fft / 4, pad = n_fft / 2, len = (kFrames - 1) * hop + 1;
  const bool pow2 = (n_fft & (n_fft - 1)) == 0;
  FramePlan p = pow2 ? make_pow2_frame_plan(prec, n_fft, hop, pad, len, kFrames, 0, 0, 0, 0.0, 0,
                                            core_req, prec, 0)
                     : make_ept_frame_plan(prec, n_fft, hop, pad, len, kFrames, 0, 0.0, prec, 0, 0);
  p.in_prec = p.out_prec = prec;
  return p;
}

// Dynamic shared bytes of a power-of-two plan: the staged twiddles (n/2 + n/4 entries when staged
// in shared memory), then F frame buffers of n/2 + ((n/2) >> shp_shift) + 1 complex values.
int pow2_shared_bytes(const FramePlan& p) {
  const int h = p.n_fft / 2;
  const int twn = p.twiddles_staged && !p.twiddles_global ? h + p.n_fft / 4 : 0;
  const int stride = h + (p.shp_shift > 0 ? h >> p.shp_shift : 0) + 1;
  return (twn + p.fpb * stride) * complex_elem_bytes(p.prec);
}

struct Expect {
  std::string name;
  GeneratedKernel kernel;
  std::uint32_t grid_x;  // blocks along x for `count` (0: the contract carries no grid rule)
  int count;
  unsigned block;
  std::uint32_t shared;
  unsigned bound;  // the launch bound the text declares (0: not checked)
};

std::vector<Expect> cases() {
  const Backend& d = cuda_backend();
  std::vector<Expect> out;
  const struct {
    const char* name;
    Precision prec;
    int n_fft, core_req;
    FrameCore core;
  } fused[] = {
      {"ct f32 1024", Precision::kFloat, 1024, 0, FrameCore::kCooleyTukey},
      {"ct f64 512", Precision::kDouble, 512, 0, FrameCore::kCooleyTukey},
      {"warp f32 512", Precision::kFloat, 512, 0, FrameCore::kWarp},
      {"ept16 f32 2048", Precision::kFloat, 2048, 3, FrameCore::kEpt16},
      {"mixed f32 400", Precision::kFloat, 400, 0, FrameCore::kMixed},
      {"pair f64 375", Precision::kDouble, 375, 0, FrameCore::kMixed},
  };
  for (const auto& f : fused) {
    const FramePlan p = contract_stft_plan(f.prec, f.n_fft, f.core_req);
    EXPECT_EQ(p.core, f.core) << f.name;
    const bool pair = p.core == FrameCore::kMixed && p.two_for_one;
    const std::uint32_t gx = pair                          ? (kFrames + 1) / 2
                             : p.core == FrameCore::kMixed ? kFrames
                                                           : ceil_div(kFrames, p.fpb);
    const std::uint32_t shared =
        p.core == FrameCore::kMixed ? p.block_smem_bytes() : pow2_shared_bytes(p);
    out.push_back({std::string("stft ") + f.name, gen_stft_kernel(p, d), gx, kFrames,
                   static_cast<unsigned>(p.tpf * p.fpb), shared,
                   static_cast<unsigned>(p.tpf * p.fpb)});
  }
  // The inverse: one block per frame (even) or frame pair (odd) running an M-point FFT in
  // shared memory (M complex values and the Rader scratch); the normalize kernel one thread per
  // output sample.
  for (const int n_fft : {1024, 400, 375}) {
    FramePlan p = contract_stft_plan(Precision::kDouble, n_fft, 0);
    p.istft_tpf = 0;
    const bool odd = n_fft % 2 != 0;
    const int m = odd ? n_fft : n_fft / 2;
    const int tpf = istft_frames_threads(p, m);
    out.push_back(
        {"istft frames " + std::to_string(n_fft),
         odd ? gen_istft_frames_pair_kernel(p, d) : gen_istft_frames_kernel(p, d),
         static_cast<std::uint32_t>(odd ? (kFrames + 1) / 2 : kFrames), kFrames,
         static_cast<unsigned>(tpf),
         static_cast<std::uint32_t>((m + rader_scratch_elems(m)) * complex_elem_bytes(p.prec)),
         static_cast<unsigned>(tpf)});
    out.push_back({"istft normalize " + std::to_string(n_fft), gen_istft_normalize_kernel(p, d), 0,
                   1, 256, 0, 0});
  }
  // The staged kernels: TPF threads over a row's bins (or bands), grid y the rows; the frame and
  // window kernels take one block per frame (grid x is the frame count the driver passes). The
  // split, pack, gather and output-kind kernels carry their blocks per row, the band reduction
  // its grid over the bands.
  const int n = 2048, t = 128, bins = n / 2 + 1;
  const Precision f = Precision::kFloat;
  const struct {
    const char* name;
    GeneratedKernel kernel;
    int per_row;  // items of a row the threads cover, 0: no grid rule in the contract
    int count;    // what grid_x is asked for
  } staged[] = {
      {"frames", gen_frames_kernel(n, n / 4, n / 2, t, f, d, 1), 0, 1},
      {"wscale", gen_wscale_kernel(n, t, f, d), 0, 1},
      {"rsplit", gen_rsplit_kernel(n, t, f, d, OutputKind::kPower, f, 0.0), bins, kFrames},
      {"smode", gen_smode_kernel(n, t, f, d, OutputKind::kMagnitude, f, 0.0), bins, kFrames},
      {"rpack", gen_rpack_kernel(n, t, f, d, 1), n / 2, kFrames},
      {"zgather", gen_zgather_kernel(n, t, f, d, 1), bins, kFrames},
      {"zpack", gen_zpack_kernel(n, t, f, d, 1), n / 2, kFrames},
      {"melred", gen_melred_kernel(bins, 300, t, f, d, false, 0.0, 1), 300, 300},
  };
  for (const auto& k : staged)
    out.push_back({std::string("staged ") + k.name, k.kernel,
                   static_cast<std::uint32_t>(k.per_row > 0 ? ceil_div(k.per_row, t) : 0), k.count,
                   t, 0, t});
  return out;
}

TEST(FramedLaunchContract, GridBlockAndSharedBytesFollowThePlan) {
  for (const Expect& e : cases()) {
    SCOPED_TRACE(e.name);
    const LaunchContract& c = e.kernel.launch;
    EXPECT_EQ(c.block, e.block);
    if (e.grid_x != 0) {
      EXPECT_EQ(c.grid_x(e.count), e.grid_x);
    }
    EXPECT_EQ(c.shared_bytes, e.shared);
    if (e.bound != 0) {  // the head declares the block as its launch bound
      std::string bound = cuda_backend().launch_bounds(static_cast<int>(e.bound), 0);
      bound.pop_back();  // a minimum of resident blocks may follow the bound
      const std::size_t at = e.kernel.source.find(bound);
      ASSERT_NE(at, std::string::npos);
      const char next = e.kernel.source[at + bound.size()];
      EXPECT_TRUE(next == ')' || next == ',') << next;
    }
  }
}

}  // namespace
}  // namespace wispen::codegen
