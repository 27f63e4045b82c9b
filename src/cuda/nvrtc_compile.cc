/*
 * Turns kernel source into a cubin or PTX image through one NVRTC program. The steps run in a
 * fixed order: create, compile, ask for the image size, then fetch the image into a buffer of that
 * size. Whether the table has the cubin functions decides both the architecture option and the
 * pair of calls that reads the image. A scope guard destroys the program on return and on
 * exceptions alike.
 */
#include "cuda/nvrtc_compile.h"

#include <stdexcept>

#include "cuda/nvrtc_include_dir.h"

namespace wispen::cuda_dl {
namespace {

// Source lines of src/cuda/compile quoted by the compiler's checked-call errors.
constexpr int kCreateProgramLine = 89;
constexpr int kCubinSizeLine = 109;
constexpr int kPtxSizeLine = 111;
constexpr int kCubinLine = 114;
constexpr int kPtxLine = 116;

// Destroys the program when the compilation scope ends, on every path.
struct ProgramOwner {
  const NvrtcApi& nv;
  // A reference, because the guard is built while the handle is still null and must see the value
  // CreateProgram stores later.
  rtc_program_t& prog;
  ~ProgramOwner() {
    if (prog != nullptr) nv.DestroyProgram(&prog);
  }
};

std::string program_log(const NvrtcApi& nv, rtc_program_t prog) {
  std::size_t size = 0;
  nv.GetProgramLogSize(prog, &size);
  std::string log(size, '\0');
  if (size > 0) nv.GetProgramLog(prog, log.data());
  // The reported size counts the terminating NUL; the message must not carry it.
  while (!log.empty() && log.back() == '\0') log.pop_back();
  return log;
}

}  // namespace

std::vector<std::string> nvrtc_options(bool cubin, int cc_major, int cc_minor) {
  // Capability 8.6 gives "--gpu-architecture=sm_86" for a cubin and "compute_86" for PTX. The
  // caller passes exactly three options, so adding one here means changing its array and count
  // too.
  return {std::string("--gpu-architecture=") + (cubin ? "sm_" : "compute_") +
              std::to_string(cc_major) + std::to_string(cc_minor),
          "-I" + nvrtc_include_dir(), "--std=c++14"};
}

KernelImage compile_kernel_image(const NvrtcApi& nv, const std::string& source,
                                 const std::string& name, int cc_major, int cc_minor) {
  const bool cubin = nvrtc_cubin_mode(nv);
  rtc_program_t prog = nullptr;
  ProgramOwner owner{nv, prog};
  WISPEN_CHECK_RTC(
      kCreateProgramLine,
      nv.CreateProgram(&prog, source.c_str(), (name + ".cu").c_str(), 0, nullptr, nullptr));

  const std::vector<std::string> options = nvrtc_options(cubin, cc_major, cc_minor);
  // These pointers borrow from `options`, which must stay alive and unchanged until CompileProgram
  // returns.
  const char* option_texts[] = {options[0].c_str(), options[1].c_str(), options[2].c_str()};
  if (nv.CompileProgram(prog, 3, option_texts) != 0) {
    // The log is read while building the exception, before unwinding destroys the program that
    // holds it.
    throw std::runtime_error("wispen kernel compile failed:\n" + program_log(nv, prog));
  }

  std::size_t image_size = 0;
  if (cubin) {
    WISPEN_CHECK_RTC(kCubinSizeLine, nv.GetCUBINSize(prog, &image_size));
  } else {
    WISPEN_CHECK_RTC(kPtxSizeLine, nv.GetPTXSize(prog, &image_size));
  }
  KernelImage result;
  result.cubin = cubin;
  std::vector<char>& image = result.bytes;
  // The size query must come first: NVRTC writes into this buffer without being told its length.
  // For PTX the size includes the terminating NUL.
  image.assign(image_size, '\0');
  if (cubin) {
    WISPEN_CHECK_RTC(kCubinLine, nv.GetCUBIN(prog, image.data()));
  } else {
    WISPEN_CHECK_RTC(kPtxLine, nv.GetPTX(prog, image.data()));
  }
  return result;
}

}  // namespace wispen::cuda_dl
