// The binding's on-disk kernel cache across processes, with the stand-ins: a first process
// compiles a kernel and writes the cache file; a second process with the same cache directory
// gets the kernel from that file and launches it while the real NVRTC is taken away, so any
// compile would fail (a third process, with an empty cache, shows that it does fail).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/image_check.h"
#include "cuda/nvrtc_api.h"
#include "nvrtc_standin/real_nvrtc.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "WISPEN_KEXEC_DISK_CACHE_CHILD";

const char* kScaleAddSource = R"(
extern "C" __global__ void __launch_bounds__(128) scale_add(const float* x, float* y, float a,
                                                             int n) {
  int i = blockIdx.x * 128 + threadIdx.x;
  if (i < n) y[i] = a * x[i] + (float)i;
}
)";

// The part of the test that runs in the child processes: asks for the kernel, then (mode
// "launch") runs it and checks the result, or (mode "compile_fails") expects the request to fail.
TEST(DiskCacheChild, Scenario) {
  const char* mode = std::getenv(kChildVariable);
  if (mode == nullptr) GTEST_SKIP() << "runs only as a child of the DiskCache test";
  ASSERT_TRUE(available());
  const device_handle_t dev = ensure_device(0);
  auto kernel = [&] {
    return get_function(
        "kexec_disk_cache", dev, [] { return std::string(kScaleAddSource); }, "scale_add");
  };
  if (std::string(mode) == "compile_fails") {
    try {
      kernel();
      ADD_FAILURE() << "the kernel was served without a compiler or a cache file";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("CreateProgram"), std::string::npos) << e.what();
    }
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  const kernel_function_t fn = kernel();
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("kernel ready in %.1f ms\n", ms);
  const int n = 300;
  std::vector<float> x(n), y(n, -1.0f);
  for (int i = 0; i < n; ++i) x[i] = 0.25f * i;
  devptr_t dx = 0, dy = 0;
  ASSERT_EQ(cuda_dl::api().MemAlloc(&dx, n * 4), 0);
  ASSERT_EQ(cuda_dl::api().MemAlloc(&dy, n * 4), 0);
  ASSERT_EQ(memcpyHtoD(dx, x.data(), n * 4), 0);
  float a = 2.0f;
  int count = n;
  void* args[] = {&dx, &dy, &a, &count};
  ASSERT_EQ(launch_kernel(fn, (n + 127) / 128, 1, 128, 0, args, "scale_add", nullptr), 0);
  ASSERT_EQ(memcpyDtoH(y.data(), dy, n * 4), 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(y[i], 2.0f * x[i] + static_cast<float>(i)) << i;
}

struct ChildRun {
  testing::ProgramResult result;
  const std::string& output() const { return result.output; }
  bool passed() const {
    return result.exit_code == 0 &&
           result.output.find("[       OK ] DiskCacheChild.Scenario") != std::string::npos;
  }
};

// Runs DiskCacheChild.Scenario in a fresh process of this binary, with `env` set on top of this
// process's environment.
ChildRun run_child(const std::map<std::string, std::string>& env) {
  std::map<std::string, const char*> vars;
  for (const auto& [name, value] : env) vars[name] = value.c_str();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  return {testing::run_program({self, "--gtest_filter=DiskCacheChild.Scenario"}, vars)};
}

// The files of the cache's kernel folder (temporaries included, so a stray one shows).
std::vector<fs::path> cache_files(const fs::path& root) {
  std::vector<fs::path> files;
  std::error_code ignored;
  for (const auto& e : fs::directory_iterator(root / "kernels", ignored)) files.push_back(e.path());
  return files;
}

std::vector<char> contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void overwrite(const fs::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// kScaleAddSource compiled by the real NVRTC for sm_86: a real cubin, which the stand-in driver
// cannot run; empty when the real compiler is not there.
std::vector<char> real_cubin() {
  const nvrtc_standin::RealNvrtc* nv = nvrtc_standin::real_nvrtc();
  if (nv == nullptr) return {};
  nvrtc_standin::RealProgram prog = nullptr;
  if (nv->CreateProgram(&prog, kScaleAddSource, "scale_add.cu", 0, nullptr, nullptr) != 0)
    return {};
  const char* options[] = {"--gpu-architecture=sm_86", "--std=c++14"};
  std::size_t size = 0;
  std::vector<char> cubin;
  if (nv->CompileProgram(prog, 2, options) == 0 && nv->GetCUBINSize(prog, &size) == 0) {
    cubin.resize(size);
    if (nv->GetCUBIN(prog, cubin.data()) != 0) cubin.clear();
  }
  nv->DestroyProgram(&prog);
  return cubin;
}

class DiskCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kChildVariable) != nullptr) GTEST_SKIP() << "inside a child";
    if (!available()) GTEST_SKIP() << "no stand-in driver (WISPEN_CUDA_PATH)";
    const cuda_dl::NvrtcApi* nv = cuda_dl::nvrtc_api();
    int major = 0, minor = 0;
    if (nv == nullptr || nv->Version(&major, &minor) != 0) GTEST_SKIP() << "no NVRTC";
    version_ = std::to_string(major) + "." + std::to_string(minor);
    root_ = fs::temp_directory_path() / ("wispen_kexec_disk_cache_" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "warm");
    fs::create_directories(root_ / "empty");
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  // The environment of a child without a real NVRTC: the stand-in still answers its version
  // (the cache file name depends on it), but every compile fails.
  std::map<std::string, std::string> without_compiler(const fs::path& cache) const {
    return {{kChildVariable, "launch"},
            {"WISPEN_CACHE_DIR", cache.string()},
            {"WISPEN_REAL_NVRTC_PATH", (root_ / "no_such_libnvrtc.so").string()},
            {"WISPEN_TEST_NVRTC_VERSION", version_}};
  }
  std::string version_;
  fs::path root_;
};

TEST_F(DiskCache, SecondProcessLoadsTheKernelFromTheCacheWithoutCompiling) {
  const fs::path warm = root_ / "warm";
  const ChildRun first =
      run_child({{kChildVariable, "launch"}, {"WISPEN_CACHE_DIR", warm.string()}});
  ASSERT_TRUE(first.passed()) << first.output();
  const std::vector<fs::path> files = cache_files(warm);
  ASSERT_EQ(files.size(), 1u) << "one kernel, one cache file";
  const std::vector<char> stored = contents(files[0]);
  // The binding rereads only what its own check accepts.
  const bool cubin = files[0].extension() == ".cubin";
  EXPECT_TRUE(cuda_dl::is_complete_image(stored, cubin)) << files[0];

  const ChildRun second = run_child(without_compiler(warm));
  EXPECT_TRUE(second.passed()) << second.output();
  EXPECT_EQ(cache_files(warm), files);
  EXPECT_EQ(contents(files[0]), stored);

  auto control_env = without_compiler(root_ / "empty");
  control_env[kChildVariable] = "compile_fails";
  const ChildRun control = run_child(control_env);
  EXPECT_TRUE(control.passed()) << "without the cache the kernel must not compile:\n"
                                << control.output();
  EXPECT_TRUE(cache_files(root_ / "empty").empty());
}

// A cache once filled by the real compiler must not be served to the stand-ins, nor its images
// taken for the stand-in's own: the stand-in NVRTC names its files by a version no real NVRTC
// has, and the stand-in driver refuses a real cubin even under the stand-in's name (a launch of
// it would do nothing and report success), so the kernel is compiled again and computes.
TEST_F(DiskCache, RealCompilerImagesAreNeitherNamedLikeNorTakenForTheStandInsOwn) {
  const nvrtc_standin::RealNvrtc* real = nvrtc_standin::real_nvrtc();
  int major = 0, minor = 0;
  if (real == nullptr || real->Version(&major, &minor) != 0) GTEST_SKIP() << "no real NVRTC";
  EXPECT_NE(version_, std::to_string(major) + "." + std::to_string(minor));

  const fs::path warm = root_ / "warm";
  const std::map<std::string, std::string> env = {{kChildVariable, "launch"},
                                                  {"WISPEN_CACHE_DIR", warm.string()}};
  ASSERT_TRUE(run_child(env).passed());
  const std::vector<fs::path> files = cache_files(warm);
  ASSERT_EQ(files.size(), 1u);
  const std::vector<char> own = contents(files[0]);
  const std::vector<char> cubin = real_cubin();
  ASSERT_FALSE(cubin.empty());
  ASSERT_TRUE(cuda_dl::is_complete_image(cubin, true));  // passes the binding's own check
  overwrite(files[0], cubin);

  const ChildRun child = run_child(env);
  EXPECT_TRUE(child.passed()) << "the real cubin was run in place of the kernel:\n"
                              << child.output();
  EXPECT_EQ(cache_files(warm), files);
  EXPECT_EQ(contents(files[0]), own);  // compiled again and replaced
}

}  // namespace
}  // namespace wispen
