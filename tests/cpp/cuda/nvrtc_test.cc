// NVRTC binding and compiler step against the toolkit's real NVRTC: loading, cubin and PTX
// modes, the compiler options, the include directory rules and the failure texts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cuda/child_process.h"
#include "cuda/nvrtc_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda/nvrtc_include_dir.h"
#include "cuda/scoped_env.h"
#include "cuda/standin.h"

namespace wispen::cuda_dl {
namespace {

using test::report;
using test::run_child;
using test::ScopedEnv;

constexpr const char* kFillKernel =
    "extern \"C\" __global__ void wispen_test_fill(float* out) { out[threadIdx.x] = 1.0f; }\n";
// This source needs a toolkit header, so it compiles only when the include directory handed to
// NVRTC is right. kFillKernel has no such need.
constexpr const char* kHalfKernel =
    "#include <cuda_fp16.h>\n"
    "extern \"C\" __global__ void wispen_test_half(__half* out) {\n"
    "  out[threadIdx.x] = __float2half(2.0f);\n"
    "}\n";

std::string version_text(const NvrtcApi& nv) {
  int major = 0, minor = 0;
  nv.Version(&major, &minor);
  return std::to_string(major) + "." + std::to_string(minor);
}

bool starts_with(const std::vector<char>& bytes, const std::string& prefix) {
  // The size test comes first, so std::equal never reads past the end of a short image.
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Every variable the include directory rules read, cleared for one test.
void clear_toolkit_variables(ScopedEnv& env, const NvrtcApi& nv) {
  int major = 0, minor = 0;
  nv.Version(&major, &minor);
  env.set("WISPEN_CUDA_HOME", std::nullopt);
  // One variable's name depends on the NVRTC in use: version 12.4 gives CUDA_PATH_V12_4. That is
  // why the library is asked for its version here.
  env.set("CUDA_PATH_V" + std::to_string(major) + "_" + std::to_string(minor), std::nullopt);
  env.set("CUDA_PATH", std::nullopt);
  env.set("CUDA_HOME", std::nullopt);
}

TEST(NvrtcBinding, LoadsToolkitNvrtcInCubinMode) {
  NvrtcApi* nv = nvrtc_api();
  ASSERT_NE(nv, nullptr) << "the CUDA toolkit's NVRTC must be installed";
  // A second call returns the same table, so pointers to it can be compared and kept.
  EXPECT_EQ(nvrtc_api(), nv);
  EXPECT_TRUE(nvrtc_cubin_mode(*nv));
  int major = 0, minor = 0;
  ASSERT_EQ(nv->Version(&major, &minor), 0);
  EXPECT_GE(major, 11);
}

TEST(NvrtcBinding, LibraryWithoutRequiredEntryPointsLeavesTableUntouched) {
  void* libm = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libm, nullptr);
  NvrtcApi table;
  // A known pointer is placed in the table beforehand. It must survive the failed resolve, which
  // shows that entries are written only once the required ones are found, unlike
  // resolve_entry_points for the driver.
  table.Version = nvrtc_api()->Version;
  EXPECT_FALSE(resolve_nvrtc_entry_points(table, libm));
  EXPECT_EQ(table.Version, nvrtc_api()->Version);
}

TEST(NvrtcBinding, LibraryWithoutCubinPairResolvesInPtxMode) {
  void* shim = dlopen(test::kNvrtcPtxOnlyPath, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(shim, nullptr) << dlerror();
  NvrtcApi table;
  // The cubin functions are optional as a pair: without them resolving still succeeds, both
  // pointers stay null, and the mode falls to PTX.
  ASSERT_TRUE(resolve_nvrtc_entry_points(table, shim));
  EXPECT_EQ(reinterpret_cast<void*>(table.GetPTX), dlsym(shim, "nvrtcGetPTX"));
  EXPECT_EQ(table.GetCUBINSize, nullptr);
  EXPECT_EQ(table.GetCUBIN, nullptr);
  EXPECT_FALSE(nvrtc_cubin_mode(table));
}

TEST(NvrtcBinding, CheckedCallTextNamesCompileSourceAndNvrtcText) {
  EXPECT_NO_THROW(check_rtc_result(0, 89, "nv.CompileProgram(prog)"));
  // The wording belongs to the installed NVRTC, so it is asked for and not written out here.
  const std::string nvrtc_text = nvrtc_api()->GetErrorString(6);
  try {
    WISPEN_CHECK_RTC(111, nvrtc_api()->GetPTXSize(nullptr, nullptr));
    FAIL() << "a null program must be refused";
  } catch (const std::runtime_error& e) {
    // Only the part before NVRTC's own text is fixed. The size check below then makes sure that
    // some text follows it.
    const std::string head =
        "src/cuda/compile:111: nvrtc_api()->GetPTXSize(nullptr, nullptr) failed: ";
    EXPECT_EQ(std::string(e.what()).substr(0, head.size()), head);
    EXPECT_GT(std::string(e.what()).size(), head.size());
  }
  try {
    check_rtc_result(6, 89, "nv.CompileProgram(prog, 3, options)");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "src/cuda/compile:89: nv.CompileProgram(prog, 3, options) failed: " + nvrtc_text);
  }
}

TEST(NvrtcCompile, OptionsNameArchitectureIncludeAndStandard) {
  ScopedEnv env;
  // This variable is used without looking for the directory, so a made-up path is enough for the
  // test.
  env.set("WISPEN_CUDA_HOME", "/opt/toolkit");
  // Cubin mode names a real architecture (sm_86), whereas PTX mode names a virtual one
  // (compute_75).
  EXPECT_EQ(nvrtc_options(true, 8, 6),
            (std::vector<std::string>{"--gpu-architecture=sm_86", "-I/opt/toolkit/include",
                                      "--std=c++14"}));
  EXPECT_EQ(nvrtc_options(false, 7, 5)[0], "--gpu-architecture=compute_75");
}

TEST(NvrtcCompile, CompilesToCubinWithToolkitHeaders) {
  ScopedEnv env;
  // With the variables cleared, headers come from the toolkit's own install directory and not from
  // whatever the caller's environment names.
  clear_toolkit_variables(env, require_nvrtc());
  const KernelImage fill =
      compile_kernel_image(require_nvrtc(), kFillKernel, "wispen_test_fill", 8, 6);
  EXPECT_TRUE(fill.cubin);
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // "ELF" is one. The four bytes are the ELF magic number that opens a cubin.
  EXPECT_TRUE(starts_with(fill.bytes,
                          "\x7f"
                          "ELF"));
  const KernelImage half =
      compile_kernel_image(require_nvrtc(), kHalfKernel, "wispen_test_half", 7, 5);
  EXPECT_TRUE(starts_with(half.bytes,
                          "\x7f"
                          "ELF"));
}

TEST(NvrtcCompile, RejectedSourceThrowsTheCompilerLog) {
  const std::string source =
      "extern \"C\" __global__ void wispen_bad(float* out) { out[0] = undefined_thing; }\n";
  try {
    compile_kernel_image(require_nvrtc(), source, "wispen_bad", 8, 6);
    FAIL() << "the source must not compile";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    const std::string head = "wispen kernel compile failed:\n";
    ASSERT_EQ(text.substr(0, head.size()), head);
    // The log refers to the source by the kernel's name with ".cu" added, which lets a reader tell
    // which kernel failed.
    EXPECT_NE(text.find("wispen_bad.cu"), std::string::npos) << text;
    EXPECT_NE(text.find("undefined_thing"), std::string::npos) << text;
    // NVRTC counts the terminating NUL in the size of its log, so that byte has to be cut off
    // before the text goes into the exception.
    EXPECT_NE(text.back(), '\0');
  }
}

TEST(NvrtcCompile, UnsupportedArchitectureIsACompileFailure) {
  try {
    // The architecture reaches NVRTC as an option, so a bad one is refused by the compiler and
    // appears under the same heading as a source error, with the option named in the log.
    compile_kernel_image(require_nvrtc(), kFillKernel, "wispen_test_fill", 1, 0);
    FAIL() << "compute capability 1.0 must be refused";
  } catch (const std::runtime_error& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("wispen kernel compile failed:\n", 0), 0u) << text;
    EXPECT_NE(text.find("gpu-architecture"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\0');
  }
}

TEST(NvrtcIncludeDir, RulesInOrderWithTheInstalledToolkit) {
  const NvrtcApi& nv = require_nvrtc();
  const std::string version = version_text(nv);
  std::string underscored = version;
  std::replace(underscored.begin(), underscored.end(), '.', '_');
  const std::string installed = "/usr/local/cuda-" + version + "/include";
  // The second rule from the bottom cannot be tested without this directory, so its absence stops
  // the test with the path shown.
  ASSERT_TRUE(std::filesystem::exists(installed)) << installed;

  ScopedEnv env;
  clear_toolkit_variables(env, nv);
  env.set("CUDA_PATH", "/from/cuda_path");
  env.set("CUDA_HOME", "/from/cuda_home");
  // Each step sets a stronger rule while the weaker ones stay in place, so every change of the
  // answer shows which of them takes precedence.
  EXPECT_EQ(nvrtc_include_dir(), installed);  // the versioned install wins over CUDA_PATH
  env.set("CUDA_PATH_V" + underscored, "/from/versioned_variable");
  EXPECT_EQ(nvrtc_include_dir(), "/from/versioned_variable/include");
  env.set("WISPEN_CUDA_HOME", "/missing/toolkit");
  EXPECT_EQ(nvrtc_include_dir(), "/missing/toolkit/include");  // not tested for existence
}

// With another NVRTC version reported, the versioned install is absent.
CHILD_SCENARIO(include_dir_without_versioned_install) {
  report("cubin_mode", nvrtc_cubin_mode(require_nvrtc()));
  setenv("CUDA_PATH", "/from/cuda_path", 1);
  setenv("CUDA_HOME", "/from/cuda_home", 1);
  // The generic variables are taken away one at a time, strongest first, and the directory is
  // asked for after each change. This works because the environment is read at every call.
  report("with_cuda_path", nvrtc_include_dir());
  unsetenv("CUDA_PATH");
  report("with_cuda_home", nvrtc_include_dir());
  unsetenv("CUDA_HOME");
  report("with_nothing", nvrtc_include_dir());
}

TEST(NvrtcIncludeDir, AbsentVersionedInstallComesBeforeTheGenericOne) {
  test::EnvChanges env = {{"WISPEN_NVRTC_PATH", test::kNvrtcPtxOnlyPath},
                          {"WISPEN_TEST_NVRTC_VERSION", "12.4"},
                          {"WISPEN_CUDA_HOME", std::nullopt},
                          {"CUDA_PATH_V12_4", std::nullopt}};
  auto child = run_child("include_dir_without_versioned_install", env);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["cubin_mode"], "0");
  EXPECT_EQ(child["with_cuda_path"], "/from/cuda_path/include");
  EXPECT_EQ(child["with_cuda_home"], "/from/cuda_home/include");
  // With no variable left, the versioned path is returned even though it does not exist, as the
  // last resort for a known version.
  EXPECT_EQ(child["with_nothing"], "/usr/local/cuda-12.4/include");

  // Index 1 is the WISPEN_TEST_NVRTC_VERSION entry, so the order of the list above matters.
  env[1].second = "0.0";  // an unknown version forms no versioned directory
  child = run_child("include_dir_without_versioned_install", env);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["with_cuda_home"], "/from/cuda_home/include");
  EXPECT_EQ(child["with_nothing"], "/usr/local/cuda/include");
}

// WISPEN_NVRTC_PATH names the PTX-only library while the toolkit's NVRTC is already loaded.
CHILD_SCENARIO(nvrtc_path_over_loaded_copy) {
  // The toolkit's copy has to be loaded before require_nvrtc() for the choice to be a real one.
  // The library name fixes major version 13, so "preloaded" reports 0 if that version cannot be
  // opened.
  report("preloaded", dlopen("libnvrtc.so.13", RTLD_NOW | RTLD_LOCAL) != nullptr);
  NvrtcApi& nv = require_nvrtc();
  report("cubin_mode", nvrtc_cubin_mode(nv));
  const KernelImage image = compile_kernel_image(nv, kFillKernel, "wispen_test_fill", 8, 6);
  // PTX is text and its image keeps the closing NUL. The string built from the bare data pointer
  // below depends on that byte to know where to stop.
  report("ends_with_nul", !image.bytes.empty() && image.bytes.back() == '\0');
  const std::string ptx(image.bytes.data());
  report("has_entry", ptx.find(".entry wispen_test_fill") != std::string::npos);
  report("target", ptx.find(".target sm_86") != std::string::npos);
}

TEST(NvrtcBinding, PathVariableWinsOverLoadedCopyAndGivesPtx) {
  // The order is the reverse of the driver search, where a loaded library wins over the path
  // variable. Here the variable wins, and PTX mode is the proof, since the toolkit's own copy
  // would give cubin mode.
  auto child =
      run_child("nvrtc_path_over_loaded_copy", {{"WISPEN_NVRTC_PATH", test::kNvrtcPtxOnlyPath}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["preloaded"], "1");
  EXPECT_EQ(child["cubin_mode"], "0");
  EXPECT_EQ(child["ends_with_nul"], "1");
  EXPECT_EQ(child["has_entry"], "1");
  EXPECT_EQ(child["target"], "1");
}

}  // namespace
}  // namespace wispen::cuda_dl
