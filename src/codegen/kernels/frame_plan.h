// The plan record every framed GPU kernel (STFT, inverse STFT, mel, cepstra, spectral features,
// their gradients and staged paths) is generated from and launched with, its size methods, and
// the two base planners: one for power-of-two frame lengths, one for every other length. The
// planners choose elements per thread, threads per frame, frames per block and the per-frame FFT
// core against a shared-memory budget; the finishing rules of the GPU layer then fill the fields
// that depend on the operation. Drivers and generators copy the record by value.
#pragma once

#include <cstdint>
#include <vector>

#include "common/modes/precision.h"

namespace wispen {

// The per-frame FFT core of a framed kernel.
enum class FrameCore : std::int32_t {
  kCooleyTukey = 0,
  kWarp = 1,
  kMixed = 2,
  kEpt16 = 3,
  kFourStep = 4,
};

struct FramePlan {
  Precision prec = Precision::kFloat;  // arithmetic of the kernel
  std::int32_t n_fft = 0;              // frame length
  std::int32_t hop = 0;                // samples between frames
  std::int32_t pad = 0;                // reflect padding at each end
  std::int32_t sig_len = 0;            // signal length
  std::int32_t n_frames = 0;
  std::int32_t ept = 0;  // complex points per thread of the frame FFT
  std::int32_t tpf = 0;  // threads per frame
  std::int32_t fpb = 0;  // frames per block
  std::int32_t n_mels = 0;
  std::int32_t n_cep = 0;             // cepstral coefficients of a fused epilogue, 0 none
  std::int32_t feature = -1;          // fused spectral feature, -1 none, 4 contrast
  std::int32_t n_bands = 0;           // contrast bands
  std::int32_t contrast_scratch = 0;  // extra real shared values per frame of contrast
  std::int32_t power = 2;             // mel spectrum power: 1 magnitude, else power
  std::int32_t output_kind = 0;       // 0 complex, 1 magnitude, 2 power, 3 dB
  double eps = 0.0;
  bool twiddles_staged = false;  // twiddles copied from the device table into shared memory
  bool twiddles_global = false;  // the staged copy does not fit: read the global table
  FrameCore core = FrameCore::kCooleyTukey;
  std::int32_t n1 = 0;  // four-step split, both 0 or n1 * n2 = the FFT length
  std::int32_t n2 = 0;
  Precision in_prec = Precision::kFloat;
  Precision out_prec = Precision::kFloat;
  bool two_for_one = false;      // odd n_fft: two real frames share one complex FFT
  std::int32_t window_mode = 0;  // 0 table, 1 hann, 2 hamming, 3 blackman, 4 constant 1
  bool deterministic = false;    // overlap-add without atomics
  std::int32_t istft_tpf = 0;    // inverse-STFT threads per frame, 0 automatic
  std::int32_t shp_shift = 4;    // one shared pad slot after every 2^shp_shift bins, 0 none
  bool rsp_pad = false;          // padded rows of the mixed core
  bool scalar_loads = false;     // signal not 8-byte aligned: no paired float loads

  // Bins a frame occupies in shared memory.
  int padded_bins() const;
  // Shared bytes of the block's FFT work area.
  int fft_smem_bytes() const;
  // fft_smem_bytes() plus the scratch of the fused feature epilogue.
  int block_smem_bytes() const;
  // Radix-2 stages per Cooley-Tukey pass.
  std::vector<int> ct_pass_groups() const;
  // Dynamic shared bytes of a mel launch: the work area plus the real power spectra (float for
  // half arithmetic). `celem` is the complex element size of the mel arithmetic.
  int mel_smem_bytes(bool non_pow2, int celem) const;
};

// Plan for a power-of-two n_fft >= 2. Requests <= 0 mean automatic; core_req 1 asks for plain
// Cooley-Tukey, 3 for ept16, anything else leaves the automatic choice (2 without automatic
// ept16). smem_cap <= 0 plans for 98304 bytes.
FramePlan make_pow2_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                               int n_frames, int ept_req, int fpb_req, int output_kind, double eps,
                               int tpf_req, int core_req, Precision out_prec, int smem_cap);

// Plan for any other n_fft: the mixed-radix core, or four_step when the FFT does not fit a
// positive smem_cap. An odd n_fft that does not fit gets four_step with no split (n1 = n2 = 0);
// the drivers decide what runs then.
FramePlan make_ept_frame_plan(Precision prec, int n_fft, int hop, int pad, int sig_len,
                              int n_frames, int output_kind, double eps, Precision out_prec,
                              int smem_cap, int tpf_req);

}  // namespace wispen
