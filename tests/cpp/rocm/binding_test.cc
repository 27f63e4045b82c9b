// The HIP runtime and hipRTC bindings: the runtime search and its all-or-nothing rule, the
// error while no runtime exists and the retry after it, the hipRTC search through the path
// variable and the scan of loaded libraries, and the runtime's error texts.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cuda/child_process.h"
#include "cuda/temp_dir.h"
#include "cuda_like/backend/gpu_error.h"
#include "rocm/context.h"
#include "rocm/error_of.h"
#include "rocm/hip_api.h"
#include "rocm/standin.h"

namespace wispen::hip_dl {
namespace {

namespace fs = std::filesystem;
using test::report;
using test::run_child;

constexpr const char* kDebianRuntime = "/usr/lib/x86_64-linux-gnu/libamdhip64.so.5";

std::string library_of(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "-";
  return fs::canonical(info.dli_fname).string();
}

std::string canonical(const std::string& path) {
  return fs::canonical(path).string();
}

// Loads every path of WISPEN_TEST_PRELOAD (":"-separated) before anything else happens.
void preload() {
  const char* list = std::getenv("WISPEN_TEST_PRELOAD");
  std::stringstream paths(list != nullptr ? list : "");
  for (std::string path; std::getline(paths, path, ':');) {
    if (!path.empty())
      report("preloaded " + path, dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr);
  }
}

CHILD_SCENARIO(runtime_search) {
  preload();
  report("probe", runtime_probe());
  report("api", test::error_of([] { api(); }));
  report("api_again", test::error_of([] { api(); }));
  if (loaded_api() != nullptr) report("library", library_of(reinterpret_cast<void*>(api().Init)));
  report("available", available());
}

TEST(RuntimeSearch, FirstCompleteLibraryWinsAndIncompleteOnesArePassedOver) {
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::string preload;
    std::string library;  // "" when no runtime is usable
  };
  const std::string standin = canonical(test::kHipStandinPath);
  std::vector<Case> cases = {
      {"nothing", std::nullopt, "", ""},
      {"missing file", "/nonexistent/libamdhip64.so.6", "", ""},
      {"lacks a symbol", test::kHipStandinNoPropertiesPath, "", ""},
      {"complete", test::kHipStandinPath, "", standin},
      // Loaded under libamdhip64.so.6 (its soname): used although the variable names another.
      {"already loaded", test::kHipStandinNoPropertiesPath, test::kHipStandinPath, standin},
      // Loaded under libamdhip64.so.7 but incomplete: passed over for the variable's file.
      {"loaded incomplete", test::kHipStandinPath, test::kHipStandinNoPropertiesPath, standin},
  };
  // ROCm 5's runtime lacks hipGetDevicePropertiesR0600: never usable.
  if (fs::exists(kDebianRuntime)) cases.push_back({"ROCm 5", kDebianRuntime, "", ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = run_child("runtime_search",
                           {{"WISPEN_HIP_PATH", c.path}, {"WISPEN_TEST_PRELOAD", c.preload}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    const std::string expected = c.library.empty() ? kNoRuntimeMessage : "ok";
    EXPECT_EQ(child["api"], expected);
    EXPECT_EQ(child["api_again"], expected);  // a failure is not remembered, a success kept
    EXPECT_EQ(child["probe"], c.library.empty() ? "0" : "1");
    EXPECT_EQ(child["available"], c.library.empty() ? "0" : "1");
    if (!c.library.empty()) {
      EXPECT_EQ(child["library"], c.library);
    }
  }
}

CHILD_SCENARIO(runtime_installed_later) {
  report("available_before", available());
  report("before", test::error_of([] { api(); }));
  setenv("WISPEN_HIP_PATH", test::kHipStandinPath, 1);
  report("after", test::error_of([] { api(); }));
  report("available_after", available());  // the first answer is kept
}

TEST(RuntimeSearch, RuntimeFoundLaterServesTheNextCallButNotTheAvailabilityAnswer) {
  auto child = run_child("runtime_installed_later", {{"WISPEN_HIP_PATH", std::nullopt}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["available_before"], "0");
  EXPECT_EQ(child["before"], kNoRuntimeMessage);
  EXPECT_EQ(child["after"], "ok");
  EXPECT_EQ(child["available_after"], "0");
}

TEST(RuntimeBinding, ResolvesEverySlotOrReportsFailure) {
  Api complete;
  EXPECT_TRUE(resolve_entry_points(complete, dlopen(test::kHipStandinPath, RTLD_NOW | RTLD_LOCAL)));
  EXPECT_NE(complete.StreamWaitEvent, nullptr);
  Api partial;
  EXPECT_FALSE(resolve_entry_points(
      partial, dlopen(test::kHipStandinNoPropertiesPath, RTLD_NOW | RTLD_LOCAL)));
  EXPECT_EQ(partial.GetDevicePropertiesR0600, nullptr);
  EXPECT_NE(partial.DeviceGetAttribute, nullptr);  // left partly filled for the caller to drop
}

TEST(RuntimeBinding, ErrorTextsComeFromTheRuntime) {
  api();
  EXPECT_EQ(gpu_error_text(101), "hipErrorInvalidDevice");
  EXPECT_EQ(gpu_error_text(12345), "unknown HIP error");  // the stand-in has no text for it
}

CHILD_SCENARIO(hiprtc_search) {
  preload();
  HiprtcApi* first = hiprtc_api();
  report("found", first != nullptr ? library_of(reinterpret_cast<void*>(first->Version)) : "none");
  report("again", hiprtc_api() != nullptr ? "found" : "none");
  if (const char* later = std::getenv("WISPEN_TEST_LOAD_LATER")) {
    dlopen(later, RTLD_NOW | RTLD_LOCAL);
    HiprtcApi* after = hiprtc_api();
    report("later",
           after != nullptr ? library_of(reinterpret_cast<void*>(after->Version)) : "none");
  }
}

TEST(HiprtcSearch, PathVariableThenLoadedLibrariesByBaseName) {
  test::TempDir dir;
  auto copy_as = [&](const char* from, const std::string& name) {
    const std::string to = dir.path() + "/" + name;
    fs::copy_file(from, to);
    return to;
  };
  const std::string wrapper = canonical(test::kHiprtcStandinPath);
  const std::string builtins = copy_as(test::kHiprtcStandinPath, "libhiprtc-builtins.so.5");
  const std::string upper = copy_as(test::kHiprtcStandinPath, "libHIPRTC_upper.so");
  const std::string plain = copy_as(test::kHiprtcStandinPath, "hiprtc64_plain.so");
  const std::string other = copy_as(test::kHiprtcStandinPath, "libnothiprtc.so");
  const std::string empty = copy_as(test::kHipStandinPath, "libhiprtc_empty.so");  // no hipRTC
  struct Case {
    const char* what;
    std::optional<std::string> path;
    std::string preload;
    std::string found;
  };
  std::vector<Case> cases = {
      {"nothing", std::nullopt, "", "none"},
      {"path", test::kHiprtcStandinPath, "", wrapper},
      {"builtins only", std::nullopt, builtins, "none"},
      {"upper case", std::nullopt, upper, canonical(upper)},
      {"no lib prefix", std::nullopt, plain, canonical(plain)},
      {"other name", std::nullopt, other, "none"},
      {"first match lacks symbols", std::nullopt, empty, "none"},
      {"missing path, loaded one", "/nonexistent/libhiprtc.so", builtins + ":" + upper,
       canonical(upper)},
      {"unusable path, loaded one", test::kHipStandinPath, upper, canonical(upper)},
  };
  // ROCm 5 keeps hipRTC inside its runtime library: usable through the variable.
  if (fs::exists(kDebianRuntime)) {
    cases.push_back({"ROCm 5 runtime", kDebianRuntime, "", canonical(kDebianRuntime)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto child = run_child("hiprtc_search",
                           {{"WISPEN_HIPRTC_PATH", c.path}, {"WISPEN_TEST_PRELOAD", c.preload}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["found"], c.found);
    EXPECT_EQ(child["again"], c.found == "none" ? "none" : "found");
  }
  // A hipRTC loaded by anyone after a failed search is found by the next call.
  auto later = run_child("hiprtc_search", {{"WISPEN_HIPRTC_PATH", std::nullopt},
                                           {"WISPEN_TEST_PRELOAD", ""},
                                           {"WISPEN_TEST_LOAD_LATER", test::kHiprtcStandinPath}});
  ASSERT_EQ(later.exit_code, 0) << later.output;
  EXPECT_EQ(later["found"], "none");
  EXPECT_EQ(later["later"], wrapper);
}

}  // namespace
}  // namespace wispen::hip_dl
