// compile_and_load for HIP: the in-memory cache, the code-object files on disk (name, contents,
// a second process, damaged files, devices sharing an architecture), the include option and
// every failure's text. The real hipRTC compiles behind the wrapper; the stand-in runtime loads
// the code objects and finds their kernels by name.
#include "rocm/compile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/os/atomic_file.h"
#include "cuda/child_process.h"
#include "cuda/kernel_disk_cache.h"
#include "cuda/scoped_env.h"
#include "cuda/temp_dir.h"
#include "rocm/context.h"
#include "rocm/error_of.h"
#include "rocm/hip_api.h"
#include "rocm/standin.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;
using test::report;
using test::run_child;

// A kernel text of its own per tag, so that no two tests share a cache entry.
std::string kernel_source(const std::string& tag) {
  // The tag becomes part of an identifier, so it may hold only letters, digits and underscores.
  // Its length is the value written: "once" gives 4.0f.
  return "extern \"C\" __global__ void wispen_test_" + tag +
         "(float* out) { out[threadIdx.x] = " + std::to_string(tag.size()) + ".0f; }\n";
}
// Must stay in step with the name inside kernel_source. The extern "C" there keeps the symbol
// unmangled, so this plain name finds it in the code object.
std::string kernel_name(const std::string& tag) {
  return "wispen_test_" + tag;
}

// The default architecture is the one reported for device 0 here; a test that makes the properties
// query fail has to pass "gfxunknown" instead.
std::string cache_path(const std::string& tag, const std::string& arch = "gfx90a") {
  return hip_dl::kernel_cache_path(kernel_disk_key(kernel_source(tag), kernel_name(tag)), arch);
}

// An absent file and an empty one both come back as an empty vector, so a check with empty()
// doesn't tell them apart.
std::vector<char> file_bytes(const std::string& path) {
  return os::read_whole_file(path).value_or(std::vector<char>{});
}

// Overwrites in place. The temporary stream closes at the end of the statement, so the bytes are
// written out before a child process is started to read them.
void write_bytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// "ok" when the kernel compiles and loads on device 0, else the message of the refusal.
std::string compile_and_load_error(const std::string& source, const std::string& name) {
  return test::error_of([&] { compile_and_load(0, source, name); });
}

class HipCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!test::real_hiprtc_present()) GTEST_SKIP() << "no real hipRTC (libamdhip64.so.5)";
    ensure_device(0);
  }
};

TEST_F(HipCompile, FileNameAndPathFollowTheKeyAndArchitecture) {
  // The key is printed as 16 lower-case hex digits padded with zeros: 0x1234abcd has 8 digits and
  // gets 8 zeros in front.
  EXPECT_EQ(hip_dl::kernel_cache_file_name(0x1234abcdull, "gfx90a"),
            "000000001234abcd_gfx90a.hsaco");
  EXPECT_EQ(hip_dl::kernel_cache_file_name(0xfedcba9876543210ull, "gfx1030"),
            "fedcba9876543210_gfx1030.hsaco");
  EXPECT_EQ(hip_dl::kernel_cache_path(1, "gfx90a"), std::string(std::getenv("WISPEN_CACHE_DIR")) +
                                                        "/kernels/0000000000000001_gfx90a.hsaco");
  EXPECT_EQ(hip_dl::hip_cache_arch(0), "gfx90a");
  // Makes the next properties query fail, once. The second lookup sees the failure although the
  // first succeeded, so the architecture is asked for anew on each call and not remembered.
  test::hip_fail("hipGetDevicePropertiesR0600", 1, 1);
  EXPECT_EQ(hip_dl::hip_cache_arch(0), "gfxunknown");
}

TEST_F(HipCompile, CompilesOnceStoresTheCodeObjectAndServesRepeatsFromMemory) {
  // The counters run over the whole process and other tests add to them, so only differences from
  // these starting values are compared.
  const long compiles = test::hiprtc_compiles();
  const long loads = test::hip_calls("hipModuleLoadData");
  kernel_function_t fn = compile_and_load(0, kernel_source("once"), kernel_name("once"));
  ASSERT_NE(fn, nullptr);
  // The same function pointer, together with the unchanged counts below, shows that the repeat
  // neither compiled nor loaded.
  EXPECT_EQ(compile_and_load(0, kernel_source("once"), kernel_name("once")), fn);
  EXPECT_EQ(test::hiprtc_compiles() - compiles, 1);
  EXPECT_EQ(test::hip_calls("hipModuleLoadData") - loads, 1);
  EXPECT_EQ(test::hiprtc_live_programs(), 0);
  const std::vector<char> code = file_bytes(cache_path("once"));
  // Has to stop the test on failure, since the next check reads the first four bytes.
  ASSERT_GT(code.size(), 64u);
  // The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF" the
  // E would be read as part of the number.
  EXPECT_EQ(std::string(code.data(), 4),
            "\x7f"
            "ELF");  // the raw code object, no header
  // Nothing but the file is left in the folder (the temporary was renamed into place).
  for (const auto& entry : fs::directory_iterator(fs::path(cache_path("once")).parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

// Runs in a process of its own, whose memory cache starts empty; what it shares with the parent
// test is the cache folder. Devices are handled in order within one process, so the second can
// profit from a file the first one stored.
CHILD_SCENARIO(compile_in_child) {
  const std::string tag = std::getenv("WISPEN_TEST_TAG");
  const bool has_rtc = std::getenv("WISPEN_HIPRTC_PATH") != nullptr;
  const long compiles = has_rtc ? test::hiprtc_compiles() : 0;
  for (int dev = 0; dev < 2; ++dev) {
    if (dev == 1 && std::getenv("WISPEN_TEST_HIP_DEVICES") == nullptr) break;
    kernel_function_t fn = nullptr;
    // A refusal is reported as text instead of ending the process, so the exit code stays 0 and
    // the parent can compare the message. The function then stays null.
    try {
      ensure_device(dev);
      fn = compile_and_load(dev, kernel_source(tag), kernel_name(tag));
      report("dev" + std::to_string(dev), "ok");
    } catch (const std::exception& e) {
      report("dev" + std::to_string(dev), e.what());
    }
    // The address is reported as a number and can only be compared with others from the same
    // child.
    report("fn" + std::to_string(dev), reinterpret_cast<long long>(fn));
  }
  report("loads", test::hip_calls("hipModuleLoadData"));
  if (has_rtc) report("compiles", test::hiprtc_compiles() - compiles);
  report("hiprtc", hip_dl::hiprtc_api() != nullptr ? "found" : "none");
}

TEST_F(HipCompile, AnotherProcessLoadsTheFileWithoutACompiler) {
  // Fills the cache folder for the child, which arrives at the same file name from the same
  // source, name and architecture.
  compile_and_load(0, kernel_source("disk"), kernel_name("disk"));
  auto child = run_child("compile_in_child",
                         {{"WISPEN_TEST_TAG", "disk"}, {"WISPEN_HIPRTC_PATH", std::nullopt}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["dev0"], "ok");
  EXPECT_EQ(child["loads"], "1");
  EXPECT_EQ(child["hiprtc"], "none");  // nothing could have compiled it
  // Without the file the same process needs hipRTC, and says so.
  auto fresh = run_child("compile_in_child",
                         {{"WISPEN_TEST_TAG", "nofile"}, {"WISPEN_HIPRTC_PATH", std::nullopt}});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.output;
  // No test compiles the tag "nofile", so no file can exist for it.
  EXPECT_EQ(fresh["dev0"], hip_dl::kNoHiprtcMessage);
}

TEST_F(HipCompile, DamagedFilesAreRecompiledAndReplaced) {
  compile_and_load(0, kernel_source("damaged"), kernel_name("damaged"));
  const std::string path = cache_path("damaged");
  const std::vector<char> whole = file_bytes(path);
  // With no bytes to start from, the truncated and the not-ELF case would both shrink to the empty
  // one.
  ASSERT_FALSE(whole.empty());
  struct Case {
    const char* what;
    std::vector<char> bytes;
  };
  // The truncated file still begins with the ELF magic and the last one has the right size, so
  // neither the first bytes nor the size alone would expose all three.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"truncated", std::vector<char>(whole.begin(), whole.begin() + whole.size() / 2)},
      {"not ELF", std::vector<char>(whole.size(), 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_bytes(path, c.bytes);
    // A new process is needed: this one already holds the kernel in memory and would not read the
    // file again. Each child also repairs the file, which is why every case damages it afresh.
    auto child = run_child("compile_in_child", {{"WISPEN_TEST_TAG", "damaged"}});
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["dev0"], "ok");
    EXPECT_EQ(child["compiles"], "1");
    // Expects the recompiled code object to match byte for byte, so it relies on the compiler
    // giving the same output for the same source.
    EXPECT_EQ(file_bytes(path), whole);
  }
}

TEST_F(HipCompile, DevicesOfOneArchitectureShareTheFileNotTheEntry) {
  // The comma separates two devices. The first carries a feature suffix after the colon, which
  // must not enter the file name, or the second device would look for another file and compile
  // again.
  auto child = run_child("compile_in_child", {{"WISPEN_TEST_TAG", "twodev"},
                                              {"WISPEN_TEST_HIP_DEVICES", "gfx90a:xnack-,gfx90a"}});
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["dev0"], "ok");
  EXPECT_EQ(child["dev1"], "ok");
  EXPECT_EQ(child["compiles"], "1");  // the second device loads the first one's file
  EXPECT_EQ(child["loads"], "2");
  // A module is loaded for each device, so a function found for one must not be handed out for the
  // other.
  EXPECT_NE(child["fn0"], child["fn1"]);
}

TEST_F(HipCompile, UnknownArchitectureStoresUnderGfxunknown) {
  // Set after the fixture has prepared the device, so that the single failure falls on the query
  // made for the file name.
  test::hip_fail("hipGetDevicePropertiesR0600", 1, 1);
  compile_and_load(0, kernel_source("noprops"), kernel_name("noprops"));
  EXPECT_FALSE(file_bytes(cache_path("noprops", "gfxunknown")).empty());
}

TEST_F(HipCompile, IncludeDirectoryComesOnlyFromANonEmptyVariable) {
  test::TempDir dir;
  std::ofstream(dir.path() + "/wispen_test_inc.h") << "#define WISPEN_TEST_VALUE 5.0f\n";
  const std::string source =
      "#include \"wispen_test_inc.h\"\n"
      "extern \"C\" __global__ void wispen_test_inc(float* out) { out[0] = WISPEN_TEST_VALUE; }\n";
  struct Case {
    std::optional<std::string> include;
    bool compiles;
  };
  // The order matters: all cases share one source and name, and the disk key is made from these
  // two without the include directory. Once the last case succeeds, its stored result could serve
  // a repeat whatever the variable says. The failing cases store nothing and so have to come
  // first.
  const Case cases[] = {{std::nullopt, false}, {"", false}, {dir.path(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.include.value_or("(unset)"));
    test::ScopedEnv env;
    env.set("WISPEN_HIP_INCLUDE", c.include);
    const std::string outcome = compile_and_load_error(source, "wispen_test_inc");
    if (c.compiles) {
      EXPECT_EQ(outcome, "ok");
    } else {
      // rfind with position 0 matches only at the start, so this checks the prefix; the compiler's
      // log follows it.
      EXPECT_EQ(outcome.rfind("wispen kernel compile failed:\n", 0), 0u) << outcome;
      // The missing header has to be named in the log, which ties the failure to the include and
      // not to some other error.
      EXPECT_NE(outcome.find("wispen_test_inc.h"), std::string::npos) << outcome;
    }
  }
}

TEST_F(HipCompile, FailuresReportTheirCauseAndLeaveNothingBehind) {
  // A compile error: the compiler's log, no file, the program destroyed.
  const std::string bad =
      "extern \"C\" __global__ void wispen_test_bad(float* out) { out[0] = ; }\n";
  const std::string compile_error = compile_and_load_error(bad, "wispen_test_bad");
  EXPECT_EQ(compile_error.rfind("wispen kernel compile failed:\n", 0), 0u) << compile_error;
  EXPECT_NE(compile_error.find("error"), std::string::npos) << compile_error;
  EXPECT_TRUE(
      file_bytes(hip_dl::kernel_cache_path(kernel_disk_key(bad, "wispen_test_bad"), "gfx90a"))
          .empty());
  EXPECT_EQ(test::hiprtc_live_programs(), 0);

  // The runtime refuses the fresh code object: its size and architecture in the text; the file
  // is already stored, so the next call loads it.
  test::hip_fail("hipModuleLoadData", 200, 1);
  const std::string load_error =
      compile_and_load_error(kernel_source("refused"), kernel_name("refused"));
  // The size is read back from the stored file, because the message must give the exact byte count
  // and that depends on the compiler.
  const std::size_t size = file_bytes(cache_path("refused")).size();
  EXPECT_EQ(load_error, "hipModuleLoadData failed for wispen_test_refused (" +
                            std::to_string(size) +
                            "-byte code object compiled for gfx90a): hipErrorInvalidImage");
  // Only one load was set to fail. Success here shows that the refusal left no broken entry in the
  // memory cache.
  EXPECT_EQ(compile_and_load_error(kernel_source("refused"), kernel_name("refused")), "ok");

  // A name the code object lacks.
  EXPECT_EQ(compile_and_load_error(kernel_source("named"), "wispen_test_other"),
            "src/rocm/compile:134: ::wispen::hip_dl::api().ModuleGetFunction(&fn, mod, "
            "name.c_str()) failed: hipErrorNotFound");
  // The program has to be destroyed even when a step after the compile fails.
  EXPECT_EQ(test::hiprtc_live_programs(), 0);
}

}  // namespace
}  // namespace wispen
