// Kernel lookup and the three caches in front of NVRTC: the function cache by key, the compile
// cache by text, the on-disk cache by file name and contents, and how each failure leaves them.
// The real NVRTC compiles; the stand-in driver loads and counts the images.
#include "cuda/compile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/os/atomic_file.h"
#include "cuda/child_process.h"
#include "cuda/context.h"
#include "cuda/nvrtc_compile.h"
#include "cuda/scoped_env.h"
#include "cuda/standin.h"
#include "cuda/temp_dir.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;
using test::report;
using test::run_child;
using test::standin;

// A kernel text of its own per tag, so that no two tests share a cache entry.
std::string kernel_source(const std::string& tag) {
  // The tag becomes part of a C identifier, so it may hold only letters, digits and underscores.
  // Its length is the stored value: "by_key" gives wispen_test_by_key writing 6.0f.
  return "extern \"C\" __global__ void wispen_test_" + tag +
         "(float* out) { out[0] = " + std::to_string(tag.size()) + ".0f; }\n";
}
std::string kernel_name(const std::string& tag) {
  return "wispen_test_" + tag;
}

// Needs the toolkit headers: compiling it without them fails.
constexpr const char* kHalfSource =
    "#include <cuda_fp16.h>\n"
    "extern \"C\" __global__ void wispen_test_half(__half* out) { out[0] = __float2half(3.0f); }\n";

// Lists the names in the kernels folder, sorted because directory order is unspecified. With the
// error_code overload a missing folder gives an empty list instead of an exception, which the
// compile error test relies on.
std::vector<std::string> cache_files(const std::string& root) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(root + "/kernels", ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be read comes back empty, so a caller comparing contents should first check
// that it got some bytes.
std::vector<char> file_bytes(const std::string& path) {
  return os::read_whole_file(path).value_or(std::vector<char>{});
}

// Returns 0 when stat fails, so tests assert a nonzero value before comparing. Renaming a new file
// over the old one changes the inode even when the bytes are equal, which makes a rewrite visible.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string nvrtc_version_text() {
  int major = 0, minor = 0;
  cuda_dl::require_nvrtc().Version(&major, &minor);
  return std::to_string(major) + "_" + std::to_string(minor);
}

// Spells the expected name out by hand, so the tests notice a change in the cache's naming. With
// key 0x44bd31d473cd01cb, NVRTC 13.0 and cc "86" it gives 44bd31d473cd01cb_nvrtc13_0_sm86.cubin.
std::string cubin_file_name(const std::string& source, const std::string& name, const char* cc) {
  // Sixteen hex digits, zero-padded, and the terminator.
  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(kernel_disk_key(source, name)));
  return std::string(key) + "_nvrtc" + nvrtc_version_text() + "_sm" + cc + ".cubin";
}

class CompileCache : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("WISPEN_CACHE_DIR", dir_.path());
    standin().clear_failures();
    standin().clear_log();
  }
  // A failure that was armed but not used up would otherwise hit a later test.
  void TearDown() override { standin().clear_failures(); }

  // get_function with a factory that counts its calls.
  kernel_function_t lookup(const std::string& key, int dev, const std::string& source,
                           const std::string& name) {
    // The factory runs only when get_function needs the text, so factory_calls_ tells a hit by key
    // from a miss.
    return get_function(
        key, ensure_device(dev),
        [&] {
          ++factory_calls_;
          return source;
        },
        name.c_str());
  }
  // Turns the outcome into text, "none" for success, so that one comparison covers both whether a
  // step failed and with what message.
  std::string error_of(const std::function<void()>& step) {
    try {
      step();
      return "none";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  long loads() const { return standin().calls("cuModuleLoadData"); }

  test::TempDir dir_;
  test::ScopedEnv env_;
  int factory_calls_ = 0;
};

TEST_F(CompileCache, KeyIsServedFromMemoryWithoutGeneratingAgain) {
  const std::string src = kernel_source("by_key"), name = kernel_name("by_key");
  kernel_function_t first = lookup("by_key_1_2", 0, src, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(lookup("by_key_1_2", 0, src, name), first);
  EXPECT_EQ(factory_calls_, 1);
  EXPECT_EQ(loads(), 1);
  // The key is the same but the device differs, so the function cache must not answer with device
  // 0's handle. The different architecture also needs a second file, and "sm75" sorts before
  // "sm86".
  kernel_function_t other_device = lookup("by_key_1_2", 1, src, name);  // compute capability 7.5
  EXPECT_NE(other_device, first);
  EXPECT_EQ(factory_calls_, 2);
  EXPECT_EQ(cache_files(dir_.path()), (std::vector<std::string>{cubin_file_name(src, name, "75"),
                                                                cubin_file_name(src, name, "86")}));
}

TEST_F(CompileCache, EqualTextsUnderTwoKeysCompileOnce) {
  const std::string src = kernel_source("two_keys"), name = kernel_name("two_keys");
  kernel_function_t a = lookup("two_keys_a", 0, src, name);
  kernel_function_t b = lookup("two_keys_b", 0, src, name);
  EXPECT_EQ(a, b);
  EXPECT_EQ(factory_calls_, 2);  // the second key still generates its text ...
  EXPECT_EQ(loads(), 1);         // ... which the compile cache recognises
}

TEST_F(CompileCache, DevicesOfOneArchitectureShareTheDiskFile) {
  const std::string src = kernel_source("shared_arch"), name = kernel_name("shared_arch");
  kernel_function_t on0 = lookup("shared_arch", 0, src, name);
  const std::string path = dir_.path() + "/kernels/" + cubin_file_name(src, name, "86");
  const ino_t written = inode_of(path);
  ASSERT_NE(written, 0u);
  kernel_function_t on2 = lookup("shared_arch", 2, src, name);  // also 8.6
  EXPECT_NE(on0, on2);                                          // one module per device context
  EXPECT_EQ(loads(), 2);
  // The second load alone would not tell a disk hit from a recompilation; the unchanged inode
  // does.
  EXPECT_EQ(inode_of(path), written);  // served from the file, not compiled and written again
  EXPECT_EQ(cache_files(dir_.path()).size(), 1u);
}

TEST_F(CompileCache, FileHoldsExactlyTheCompilerOutputUnderItsName) {
  const std::string src = kernel_source("file_bytes"), name = kernel_name("file_bytes");
  lookup("file_bytes", 0, src, name);
  const std::string file = cubin_file_name(src, name, "86");
  ASSERT_EQ(cache_files(dir_.path()), std::vector<std::string>{file});  // no temporary left
  // Compiles the same text again outside the cache, which works as a reference because NVRTC is
  // expected to give identical bytes for identical input.
  const auto image = cuda_dl::compile_kernel_image(cuda_dl::require_nvrtc(), src, name, 8, 6);
  EXPECT_EQ(file_bytes(dir_.path() + "/kernels/" + file), image.bytes);
}

// The fixed constants pin the key across builds: a changed hash would leave existing cache files
// under names that are no longer looked up. The pairs ("ab", "c") and ("a", "bc") both join to
// "abc", so they differ only if the key keeps the boundary between source and name.
TEST_F(CompileCache, DiskKeyIsFnv1aOfSourceNewlineAndName) {
  EXPECT_EQ(kernel_disk_key("", ""), 0x44bd31d473cd01cbull);
  EXPECT_EQ(kernel_disk_key("abc", "k"), 0xc1b0c3972574c03aull);
  EXPECT_EQ(kernel_disk_key("extern \"C\" __global__ void k() {}\n", "k"), 0xed9daf99cbf0a4c2ull);
  EXPECT_NE(kernel_disk_key("ab", "c"), kernel_disk_key("a", "bc"));
  EXPECT_EQ(key_parts2(12, -3), "12_-3");
}

TEST_F(CompileCache, CompileErrorRaisesTheLogAndCachesNothing) {
  const std::string bad = "extern \"C\" __global__ void wispen_test_bad() { nope(); }\n";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string text = error_of([&] { lookup("bad", 0, bad, "wispen_test_bad"); });
    // rfind with position 0 can match only at the start, so this is a prefix test. The compiler
    // log that follows must name the undeclared function.
    EXPECT_EQ(text.rfind("wispen kernel compile failed:\n", 0), 0u) << text;
    EXPECT_NE(text.find("nope"), std::string::npos) << text;
    EXPECT_EQ(factory_calls_, attempt);  // nothing was stored, so it generates and compiles again
  }
  EXPECT_TRUE(cache_files(dir_.path()).empty());
  EXPECT_EQ(loads(), 0);
}

TEST_F(CompileCache, FreshImageRefusedByTheDriverNamesImageAndArchitecture) {
  const std::string src = kernel_source("refused"), name = kernel_name("refused");
  // Arms error 200 for the first load only, with none skipped, so the retry at the end of the test
  // goes through.
  standin().fail("cuModuleLoadData", 200, 0, 1);
  const std::string text = error_of([&] { lookup("refused", 0, src, name); });
  const std::string path = dir_.path() + "/kernels/" + cubin_file_name(src, name, "86");
  // Read after the failed lookup: the image must already be on disk, and its size is the byte
  // count the message has to quote.
  const std::size_t size = file_bytes(path).size();
  ASSERT_GT(size, 0u);  // written before the load was tried
  EXPECT_EQ(text, "cuModuleLoadData failed for wispen_test_refused (" + std::to_string(size) +
                      "-byte cubin compiled for sm_86): stand-in: invalid module image");
  EXPECT_NE(lookup("refused", 0, src, name), nullptr);  // the next request loads the file
}

// The expected texts contain line numbers of src/cuda/compile (63, 64 and 137), so moving those
// calls means updating this test too.
TEST_F(CompileCache, DriverFailuresNameTheirCallsAndLines) {
  const std::string src = kernel_source("lines"), name = kernel_name("lines");
  struct Case {
    const char* symbol;
    // How many calls succeed before the failure: 0 fails the query for the major version, 1 lets
    // that pass and fails the one for the minor.
    int skip;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"cuDeviceGetAttribute", 0,
       "src/cuda/compile:63: ::wispen::cuda_dl::api().DeviceGetAttribute(&major, "
       "CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR, dev) failed: stand-in: invalid argument"},
      {"cuDeviceGetAttribute", 1,
       "src/cuda/compile:64: ::wispen::cuda_dl::api().DeviceGetAttribute(&minor, "
       "CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR, dev) failed: stand-in: invalid argument"},
  };
  // Taken before any failure is armed, so that only the calls inside compile_and_load can use one
  // up.
  const device_handle_t dev = ensure_device(0);
  for (const Case& c : cases) {
    standin().fail(c.symbol, 1, c.skip, 1);
    EXPECT_EQ(error_of([&] { compile_and_load(dev, src, name); }), c.expected);
  }
  // The text compiles and its image loads, but it defines no kernel of this name, so the failure
  // comes from the function lookup.
  EXPECT_EQ(error_of([&] { compile_and_load(dev, src, "wispen_test_absent"); }),
            "src/cuda/compile:137: ::wispen::cuda_dl::api().ModuleGetFunction(&fn, mod, "
            "name.c_str()) failed: stand-in: named symbol not found");
}

TEST_F(CompileCache, UnusableCacheDirectoryOnlyCostsCompilations) {
  const std::string not_a_dir = dir_.path() + "/plain_file";
  std::ofstream(not_a_dir) << "x";
  // No kernels folder can exist below a regular file, so neither reading nor writing the disk
  // cache can work, yet the lookup must still return a function.
  env_.set("WISPEN_CACHE_DIR", not_a_dir);
  EXPECT_NE(lookup("no_dir", 0, kernel_source("no_dir"), kernel_name("no_dir")), nullptr);
}

TEST_F(CompileCache, ConcurrentRequestsForOneKeyGenerateAndCompileOnce) {
  const std::string src = kernel_source("threads"), name = kernel_name("threads");
  // Atomic, and used instead of the fixture's lookup helper, whose plain int counter would be a
  // data race if several threads ran the factory.
  std::atomic<int> generated{0};
  std::vector<kernel_function_t> found(4, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < found.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that is never resized, so no lock is needed.
    threads.emplace_back([&, i] {
      // CUDA's current context belongs to a thread, so each thread calls ensure_device for itself.
      const device_handle_t dev = ensure_device(0);
      found[i] = get_function(
          "threads", dev,
          [&] {
            ++generated;
            return src;
          },
          name.c_str());
    });
  }
  // All threads must have finished before the results are read.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(generated.load(), 1);
  EXPECT_EQ(loads(), 1);
  for (kernel_function_t fn : found) EXPECT_EQ(fn, found[0]);
}

TEST_F(CompileCache, EmptyFactoryIsACallableError) {
  // Calling an empty std::function throws bad_function_call, and get_function must let that
  // exception reach its caller.
  EXPECT_THROW(get_function("empty", ensure_device(0), KernelSourceFactory(), "wispen_test_empty"),
               std::bad_function_call);
}

// One lookup of the half-precision kernel in a fresh process, with the parent's environment.
CHILD_SCENARIO(lookup_half_kernel) {
  standin();
  const device_handle_t dev = ensure_device(0);
  // Caught here rather than left to run_scenario, so that a compile error arrives as "result" with
  // exit code 0 and the load count is still reported.
  try {
    get_function(
        "half", dev, [] { return std::string(kHalfSource); }, "wispen_test_half");
    report("result", "ok");
  } catch (const std::exception& e) {
    report("result", e.what());
  }
  report("loads", standin().calls("cuModuleLoadData"));
}

TEST_F(CompileCache, SecondProcessLoadsFromDiskWithoutCompiling) {
  test::EnvChanges env = {{"WISPEN_CACHE_DIR", dir_.path()}};
  auto first = run_child("lookup_half_kernel", env);
  ASSERT_EQ(first.exit_code, 0) << first.output;
  ASSERT_EQ(first["result"], "ok");
  const std::string path =
      dir_.path() + "/kernels/" + cubin_file_name(kHalfSource, "wispen_test_half", "86");
  const ino_t written = inode_of(path);
  ASSERT_NE(written, 0u);

  // Without the toolkit headers a compilation would fail, so success means no compilation.
  env.push_back({"WISPEN_CUDA_HOME", "/nonexistent/toolkit"});
  // A new process starts with empty caches in memory, so only the file written by the first child
  // can supply the kernel.
  auto second = run_child("lookup_half_kernel", env);
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_EQ(second["result"], "ok");
  EXPECT_EQ(second["loads"], "1");
  EXPECT_EQ(inode_of(path), written);

  fs::remove(path);  // and the same process without the file cannot build it
  // This is the control for the second child: it shows that compiling really fails in this
  // environment, so the earlier success can only have come from the file.
  auto third = run_child("lookup_half_kernel", env);
  EXPECT_EQ(third["result"].rfind("wispen kernel compile failed:\n", 0), 0u) << third.output;
}

TEST_F(CompileCache, DamagedOrForeignFilesAreRecompiledAndReplaced) {
  const test::EnvChanges env = {{"WISPEN_CACHE_DIR", dir_.path()}};
  ASSERT_EQ(run_child("lookup_half_kernel", env)["result"], "ok");
  const std::string path =
      dir_.path() + "/kernels/" + cubin_file_name(kHalfSource, "wispen_test_half", "86");
  const std::vector<char> good = file_bytes(path);
  // The cases below slice off the first 64 bytes, which needs an image longer than that.
  ASSERT_GT(good.size(), 64u);
  // A complete cubin for the same architecture that holds a different kernel. It passes as whole
  // and reaches the driver, but cannot supply wispen_test_half, so the fresh image is the second
  // load.
  const auto foreign = cuda_dl::compile_kernel_image(
      cuda_dl::require_nvrtc(), kernel_source("foreign"), kernel_name("foreign"), 8, 6);

  struct Case {
    const char* what;
    std::vector<char> bytes;
    const char* loads;  // images the driver saw: only the fresh one unless the file looked whole
  };
  const std::vector<Case> cases = {
      {"empty", {}, "1"},
      {"garbage", std::vector<char>(good.size(), 'x'), "1"},
      {"header only", std::vector<char>(good.begin(), good.begin() + 64), "1"},
      {"truncated by half", std::vector<char>(good.begin(), good.begin() + good.size() / 2), "1"},
      {"missing its last byte", std::vector<char>(good.begin(), good.end() - 1), "1"},
      {"another kernel's cubin", foreign.bytes, "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Plants the bytes under the real cache name by way of a temporary, which must be gone
    // afterwards for the one-file check below to hold.
    ASSERT_TRUE(
        os::replace_file_atomically(path, path + ".planted", c.bytes.data(), c.bytes.size()));
    auto child = run_child("lookup_half_kernel", env);
    ASSERT_EQ(child.exit_code, 0) << child.output;
    EXPECT_EQ(child["result"], "ok");
    EXPECT_EQ(child["loads"], c.loads);
    // The recompiled file must equal the first one byte for byte, which also means each case
    // starts from the same good state.
    EXPECT_EQ(file_bytes(path), good);
    EXPECT_EQ(cache_files(dir_.path()).size(), 1u);
  }
}

CHILD_SCENARIO(lookup_ptx_kernel) {
  standin();
  const device_handle_t dev = ensure_device(0);
  // Nothing is caught here, so a failing lookup ends the child with exit code 3, which the
  // parent's exit code check turns into a test failure.
  get_function(
      "ptx", dev, [] { return kernel_source("ptx_mode"); }, "wispen_test_ptx_mode");
  report("loads", standin().calls("cuModuleLoadData"));
  report("load_log", standin().log_of("cuModuleLoadData").at(0));
}

TEST_F(CompileCache, PtxModeNamesFilesByVirtualArchitectureAndVersion) {
  const std::string src = kernel_source("ptx_mode"), name = kernel_name("ptx_mode");
  char key[17];
  std::snprintf(key, sizeof key, "%016llx",
                static_cast<unsigned long long>(kernel_disk_key(src, name)));
  // Selects a compiler library that yields PTX and sets the version it reports. The order matters,
  // because the version entry is changed below by its index, 2.
  test::EnvChanges env = {{"WISPEN_CACHE_DIR", dir_.path()},
                          {"WISPEN_NVRTC_PATH", test::kNvrtcPtxOnlyPath},
                          {"WISPEN_TEST_NVRTC_VERSION", "13.0"}};
  auto child = run_child("lookup_ptx_kernel", env);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child["load_log"], "cuModuleLoadData ptx device=0");
  // PTX names carry "compute86" and the extension .ptx where cubin names carry "sm86" and .cubin;
  // version 13.0 becomes "13_0".
  const std::string first = std::string(key) + "_nvrtc13_0_compute86.ptx";
  ASSERT_EQ(cache_files(dir_.path()), std::vector<std::string>{first});
  const std::vector<char> ptx = file_bytes(dir_.path() + "/kernels/" + first);
  ASSERT_FALSE(ptx.empty());
  EXPECT_EQ(ptx.back(), '\0');  // the image as NVRTC returns it, terminator included

  // A PTX file that lost its terminator is never handed to the driver.
  const std::vector<char> cut(ptx.begin(), ptx.end() - 1);
  // The temporary lies outside the kernels folder but in the same test directory, so it never
  // counts among the cache files.
  ASSERT_TRUE(os::replace_file_atomically(dir_.path() + "/kernels/" + first, dir_.path() + "/cut",
                                          cut.data(), cut.size()));
  child = run_child("lookup_ptx_kernel", env);
  // One load means that only the recompiled PTX reached the driver; handing over the cut file
  // first would have made it two.
  EXPECT_EQ(child["loads"], "1") << child.output;
  EXPECT_EQ(file_bytes(dir_.path() + "/kernels/" + first), ptx);

  env[2].second = "13.9";  // another compiler version writes a file of its own
  child = run_child("lookup_ptx_kernel", env);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // The file for 13.0 must remain beside the new one, so switching compiler versions does not
  // discard earlier work. The names differ first at "13_0" and "13_9", which fixes their sorted
  // order.
  EXPECT_EQ(cache_files(dir_.path()),
            (std::vector<std::string>{first, std::string(key) + "_nvrtc13_9_compute86.ptx"}));
}

}  // namespace
}  // namespace wispen
