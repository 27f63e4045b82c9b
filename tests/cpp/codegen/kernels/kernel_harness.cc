/*
 * Turns generated kernel text into results a test can compare: one path compiles a source for two
 * architectures and gathers the logs, the other loads a kernel, launches it and waits. Around a
 * launch, the pack functions turn host doubles into bytes of the storage precision, DeviceBytes
 * carries them to the device and back, and the unpack functions widen them to double again. A
 * device has to be selected before the first DeviceBytes is built. Failed copies, launches and
 * waits throw, while compile trouble comes back as text.
 */
#include "codegen/kernels/kernel_harness.h"

#include <cstdlib>
#include <stdexcept>

#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda_like/backend/device_pool.h"

namespace wispen::test {
namespace {

// `real` picks the label in the report: false with 7, 5 reads "compute_75", true with 8, 6 reads
// "sm_86". The same flag goes to nvrtc_options.
struct Arch {
  bool real;
  int major, minor;
};
constexpr Arch kArchs[] = {{false, 7, 5}, {true, 8, 6}};

// Returns the log whether or not the compile succeeded; `ok` carries the verdict separately, so
// warnings of a successful compile are still seen.
std::string compile_log(const cuda_dl::NvrtcApi& nv, const std::string& source, const Arch& arch,
                        bool& ok) {
  cuda_dl::rtc_program_t prog = nullptr;
  if (nv.CreateProgram(&prog, source.c_str(), "harness.cu", 0, nullptr, nullptr) != 0) {
    ok = false;
    return "CreateProgram failed";
  }
  // `texts` holds pointers into these strings, so `options` must stay alive and unchanged until
  // CompileProgram returns.
  const std::vector<std::string> options =
      cuda_dl::nvrtc_options(arch.real, arch.major, arch.minor);
  std::vector<const char*> texts;
  for (const std::string& o : options) texts.push_back(o.c_str());
  ok = nv.CompileProgram(prog, static_cast<int>(texts.size()), texts.data()) == 0;
  // NVRTC counts the terminating NUL in the log size, so a silent compile can report 1. The
  // trailing NULs are stripped below; otherwise such a log would not compare as empty.
  std::size_t size = 0;
  nv.GetProgramLogSize(prog, &size);
  std::string log(size, '\0');
  if (size > 0) nv.GetProgramLog(prog, log.data());
  while (!log.empty() && log.back() == '\0') log.pop_back();
  nv.DestroyProgram(&prog);
  return log;
}

void check(gpu_result_t r, const char* what) {
  if (r != 0) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(r));
}

}  // namespace

bool nvrtc_present() {
  return cuda_dl::nvrtc_api() != nullptr;
}

std::string compile_problems(const std::string& source) {
  const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
  // A missing compiler gives a non-empty result, so a test that expects "" fails rather than
  // passes unchecked.
  if (nv == nullptr) return "no NVRTC";
  std::string problems;
  for (const Arch& a : kArchs) {
    bool ok = false;
    const std::string log = compile_log(*nv, source, a, ok);
    // A log alone is a problem even when the compile succeeded, so a kernel that only warns is
    // reported as "(compiled)". The loop goes on after a failure, and one report can cover both
    // architectures.
    if (!ok || !log.empty()) {
      problems += std::string(a.real ? "sm_" : "compute_") + std::to_string(a.major) +
                  std::to_string(a.minor) + (ok ? " (compiled)" : " (refused)") + " log:\n" + log +
                  "\n";
    }
  }
  return problems.empty() ? problems : problems + "source:\n" + source;
}

void select_device(int device) {
  ensure_device(device);
}

DeviceBytes::DeviceBytes(const void* data, std::size_t bytes) : bytes_(bytes) {
  ptr_ = device_acquire(bytes, nullptr);
  // An empty block skips the copy, so `data` may be null when `bytes` is 0.
  if (bytes > 0) check(memcpyHtoD(ptr_, data, bytes), "memcpyHtoD");
}

DeviceBytes::~DeviceBytes() {
  device_release(ptr_, nullptr);
}

void DeviceBytes::read_into(void* dst, std::size_t bytes) const {
  if (bytes > bytes_) throw std::logic_error("DeviceBytes: read past the block");
  if (bytes > 0) check(memcpyDtoH(dst, ptr_, bytes), "memcpyDtoH");
}

void run_kernel(int device, const codegen::GeneratedKernel& kernel, std::int64_t nrows,
                std::vector<void*> args) {
  // The launch receives a bare pointer array with no length, so a wrong count has to be caught
  // here.
  if (args.size() != kernel.launch.params.size()) {
    throw std::logic_error("run_kernel: " + std::to_string(args.size()) + " arguments for " +
                           std::to_string(kernel.launch.params.size()) + " parameters");
  }
  const device_handle_t dev = ensure_device(device);
  const std::string& name = kernel.launch.entry;
  // The key depends on both the text and the entry name, so a changed kernel does not pick up a
  // function loaded for another text.
  const std::string key = "harness_" + std::to_string(kernel_disk_key(kernel.source, name)) + "_";
  const kernel_function_t fn = get_function(
      key, dev, [&] { return kernel.source; }, name.c_str());
  check(launch_kernel(fn, kernel.launch.grid_x(nrows), kernel.launch.grid_y(nrows),
                      kernel.launch.block, kernel.launch.shared_bytes, args.data(), name.c_str(),
                      nullptr),
        "launch_kernel");
  // Launches are asynchronous: without this wait, the caller could read its output too early, and
  // an error during execution would not surface here.
  check(deviceSynchronize(), "deviceSynchronize");
}

std::vector<std::complex<double>> random_complex(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<std::complex<double>> v(count);
  for (auto& z : v) {
    // The real part is drawn first, so value i takes draws 2i and 2i + 1 of the seed's sequence.
    const double re = normal(gen);
    z = {re, normal(gen)};
  }
  return v;
}

std::vector<double> random_real(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  std::vector<double> v(count);
  for (double& x : v) x = normal(gen);
  return v;
}

namespace {

// One real value stored in precision p at dst; returns the stored value.
double store_real(double v, Precision p, unsigned char* dst) {
  if (p == Precision::kHalf) {
    // Narrowing rounds: 0.1 is stored as 0.0999755859375, and that value is returned. memcpy is
    // used because `dst` points into a plain byte buffer.
    const _Float16 h = static_cast<_Float16>(v);
    std::memcpy(dst, &h, sizeof h);
    return static_cast<double>(h);
  }
  if (p == Precision::kFloat) {
    const float f = static_cast<float>(v);
    std::memcpy(dst, &f, sizeof f);
    return f;
  }
  std::memcpy(dst, &v, sizeof v);
  return v;
}

double load_real(const unsigned char* src, Precision p) {
  if (p == Precision::kHalf) {
    _Float16 h;
    std::memcpy(&h, src, sizeof h);
    return static_cast<double>(h);
  }
  if (p == Precision::kFloat) {
    float f;
    std::memcpy(&f, src, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, src, sizeof d);
  return d;
}

}  // namespace

std::vector<unsigned char> pack_complex(std::vector<std::complex<double>>& values, Precision p) {
  const std::size_t rb = real_bytes(p);
  std::vector<unsigned char> out(values.size() * 2 * rb);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Parts are interleaved: in float, value 3 has its real part at byte 24 and its imaginary part
    // at byte 28.
    const double re = store_real(values[i].real(), p, out.data() + 2 * i * rb);
    const double im = store_real(values[i].imag(), p, out.data() + (2 * i + 1) * rb);
    values[i] = {re, im};
  }
  return out;
}

std::vector<unsigned char> pack_real(std::vector<double>& values, Precision p) {
  const std::size_t rb = real_bytes(p);
  std::vector<unsigned char> out(values.size() * rb);
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = store_real(values[i], p, out.data() + i * rb);
  }
  return out;
}

std::vector<std::complex<double>> unpack_complex(const std::vector<unsigned char>& bytes,
                                                 std::size_t count, Precision p) {
  const std::size_t rb = real_bytes(p);
  // Only too few bytes are refused; a longer buffer is fine, so guard bytes may follow the values.
  if (bytes.size() < count * 2 * rb) throw std::logic_error("unpack_complex: too few bytes");
  std::vector<std::complex<double>> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = {load_real(bytes.data() + 2 * i * rb, p),
              load_real(bytes.data() + (2 * i + 1) * rb, p)};
  }
  return out;
}

std::vector<double> unpack_real(const std::vector<unsigned char>& bytes, std::size_t count,
                                Precision p) {
  const std::size_t rb = real_bytes(p);
  if (bytes.size() < count * rb) throw std::logic_error("unpack_real: too few bytes");
  std::vector<double> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = load_real(bytes.data() + i * rb, p);
  return out;
}

bool sentinel_kept(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
  // `to` is clamped to the buffer's end, and an empty range counts as kept.
  for (std::size_t i = from; i < to && i < bytes.size(); ++i) {
    if (bytes[i] != kSentinelByte) return false;
  }
  return true;
}

std::uint32_t run_seed() {
  // Evaluated once per process, so later callers get the seed that was printed, even when it came
  // from random_device.
  static const std::uint32_t seed = [] {
    if (const char* s = std::getenv("WISPEN_TEST_SEED"); s != nullptr && *s != '\0') {
      // Text that does not start with a number gives seed 0, and "12abc" gives 12.
      return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
    }
    return static_cast<std::uint32_t>(std::random_device{}());
  }();
  return seed;
}

}  // namespace wispen::test
