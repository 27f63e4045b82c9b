// What the stand-in NVRTC and the executor's loader do with a program: real compiler errors,
// the kernel table read from the device compiler's output, C++ (mangled) kernel names, the
// rewrites for the host (dynamic shared memory, the cp.async inline PTX of the sm_80 paths), a
// HIP-dialect source, damaged images, and the host-compile cache.
#include <dirent.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "kernel_exec/host_compiler.h"
#include "kernel_exec/image_format.h"
#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

// Names of the cache files that hold `marker` in their translation unit, with the unit's
// shared object beside it: the host build of one program, whatever other tests running at the
// same time add to the shared cache.
std::vector<std::string> builds_holding(const std::string& dir, const std::string& marker) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty list, so a cache not yet created counts as
  // holding no build.
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      // The length is tested first because size() - 3 is unsigned: for a name such as "." it would
      // wrap round and compare would throw.
      if (name.size() < 3 || name.compare(name.size() - 3, 3, ".cc") != 0) continue;
      std::ifstream unit(dir + "/" + name);
      const std::string text((std::istreambuf_iterator<char>(unit)),
                             std::istreambuf_iterator<char>());
      if (text.find(marker) == std::string::npos) continue;
      names.push_back(name);
      // Swaps the last three characters, so abc.cc is looked up as abc.so. The library is listed
      // only if it opens, which makes a finished build count as two names and a lone unit as one.
      const std::string library = name.substr(0, name.size() - 3) + ".so";
      if (std::ifstream(dir + "/" + library).good()) names.push_back(library);
    }
    closedir(d);
  }
  return names;
}

TEST(ProgramLoading, CompilerErrorsAreTheRealCompilers) {
  REQUIRE_NVRTC();
  CompileResult c =
      compile_cuda("extern \"C\" __global__ void k(float* y) { y[0] = undeclared; }", "broken");
  EXPECT_EQ(c.result, 6);  // NVRTC_ERROR_COMPILATION
  EXPECT_NE(c.log.find("undeclared"), std::string::npos) << c.log;
  EXPECT_TRUE(c.image.empty());
  c = compile_cuda("extern \"C\" __global__ void k() {}", "bad_arch", {"--gpu-architecture=sm_1"});
  EXPECT_EQ(c.result, 5);  // NVRTC_ERROR_INVALID_OPTION
}

TEST(ProgramLoading, ImageCarriesTheDeviceCompilersKernelTable) {
  REQUIRE_NVRTC();
  CompileResult c = compile_cuda(R"(
struct Params { float scale; double offset; };
extern "C" __global__ void __launch_bounds__(128, 4) table(float* y, int n, Params p) {
  __shared__ float tile[300];
  tile[threadIdx.x] = p.scale;
  __syncthreads();
  if (threadIdx.x < n) y[threadIdx.x] = tile[127 - threadIdx.x] + (float)p.offset;
}
__global__ void overloaded(float* y, int n) { if (threadIdx.x < n) y[threadIdx.x] = 1.0f; }
__global__ void overloaded(double* y, int n) { if (threadIdx.x < n) y[threadIdx.x] = 2.0; }
namespace ns { template <int N> __global__ void scaled(float* y) { y[threadIdx.x] *= N; } }
template __global__ void ns::scaled<3>(float*);
)",
                                 "table");
  ASSERT_EQ(c.result, 0) << c.log;
  std::string error;
  auto image = decode_image(c.image.data(), &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->options, default_options());
  ASSERT_EQ(image->kernels.size(), 4u);
  const KernelEntry& t = image->kernels[0];
  EXPECT_EQ(t.name, "table");
  EXPECT_EQ(t.max_threads, 128u);
  EXPECT_EQ(t.min_blocks, 4u);
  EXPECT_EQ(t.static_shared_bytes, 1200u);
  // Params takes 16 bytes, not 12: the double is aligned to 8, which leaves 4 bytes of padding
  // after the float.
  EXPECT_EQ(t.param_sizes, (std::vector<std::uint32_t>{8, 4, 16}));

  Outcome o;
  auto m = Module::load(c.image.data(), &o);
  ASSERT_TRUE(m) << o.message;
  std::vector<float> f(4, 0.0f);
  std::vector<double> d(4, 0.0);
  int n = 4;
  // Both overloads share the plain name, so the mangled one decides which buffer fits: in Pdi the
  // parameters are a pointer to double and an int. Passing the float vector to the double kernel
  // would make it write 32 bytes into 16.
  for (const auto& k : m->kernels()) {
    if (k->name().find("overloaded") == std::string::npos) continue;
    const bool is_double = k->name() == "_Z10overloadedPdi";
    void* y = is_double ? static_cast<void*>(d.data()) : static_cast<void*>(f.data());
    ASSERT_TRUE(run(*k, grid1d(1, 4), y, n).ok()) << k->name();
  }
  EXPECT_EQ(f, std::vector<float>(4, 1.0f));
  EXPECT_EQ(d, std::vector<double>(4, 2.0));
  const Kernel* scaled = m->find("_ZN2ns6scaledILi3EEEvPf");
  ASSERT_NE(scaled, nullptr);
  // scaled multiplies in place, so this relies on the ones the float overload left in f: 1 * 3 =
  // 3.
  ASSERT_TRUE(run(*scaled, grid1d(1, 4), f.data()).ok());
  EXPECT_EQ(f, std::vector<float>(4, 3.0f));
}

// The binding's kernel cache keeps PTX only when its one NUL ends it, and a cubin only when it is
// a whole ELF file; both forms of the stand-in's output must load and run.
TEST(ProgramLoading, OutputIsPtxLikeTextAndAnElfCubin) {
  REQUIRE_NVRTC();
  const char* source = "extern \"C\" __global__ void fill(int* y, int v) { y[threadIdx.x] = v; }";
  CompileResult c = compile_cuda(source, "forms");
  ASSERT_EQ(c.result, 0) << c.log;
  ASSERT_FALSE(c.image.empty());
  // memchr returns the first NUL; if that is the last byte, there is no other. The check above for
  // an empty image has to come first, since back() needs an element.
  EXPECT_EQ(std::memchr(c.image.data(), '\0', c.image.size()), &c.image.back());
  ASSERT_GE(c.cubin.size(), 64u) << "sm_86 asks for a cubin";
  // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(std::memcmp(c.cubin.data(),
                        "\x7f"
                        "ELF",
                        4),
            0);
  std::string error;
  auto from_ptx = decode_image(c.image.data(), &error);
  ASSERT_TRUE(from_ptx) << error;
  auto from_cubin = decode_image(c.cubin.data(), &error);
  ASSERT_TRUE(from_cubin) << error;
  EXPECT_EQ(from_cubin->source, from_ptx->source);
  EXPECT_EQ(from_cubin->options, from_ptx->options);
  ASSERT_EQ(from_cubin->kernels.size(), 1u);
  EXPECT_EQ(from_cubin->kernels[0].param_sizes, (std::vector<std::uint32_t>{8, 4}));
  Outcome o;
  auto m = Module::load(c.cubin.data(), &o);
  ASSERT_TRUE(m) << o.message;
  std::vector<int> y(5, 0);
  ASSERT_TRUE(run(*m->find("fill"), grid1d(1, 5), y.data(), 9).ok());
  EXPECT_EQ(y, std::vector<int>(5, 9));

  c = compile_cuda(source, "virtual", {"--gpu-architecture=compute_86", "--std=c++14"});
  ASSERT_EQ(c.result, 0) << c.log;
  EXPECT_FALSE(c.image.empty());
  EXPECT_TRUE(c.cubin.empty()) << "a virtual architecture gives no cubin";
}

TEST(ProgramLoading, AsyncCopyPathOfNewerArchitecturesRuns) {
  REQUIRE_NVRTC();
  const char* source = R"(
extern "C" __global__ void staged(const float* __restrict__ xb, float* __restrict__ out, int* path) {
  __shared__ __align__(16) float bufA[256];
  extern __shared__ __align__(16) float bufB[];
  const int i = threadIdx.x;
#if __CUDA_ARCH__ >= 800
  { unsigned sa = (unsigned)__cvta_generic_to_shared(&bufA[4 * i]);
    asm volatile("cp.async.cg.shared.global [%0], [%1], 16;" :: "r"(sa), "l"(((const float4*)xb) + i)); }
  { unsigned sb = (unsigned)__cvta_generic_to_shared(&bufB[4 * i]);
    asm volatile("cp.async.ca.shared.global [%0], [%1], 16, %2;" :: "r"(sb), "l"(((const float4*)xb) + i), "r"(8)); }
  asm volatile("cp.async.commit_group;");
  asm volatile("cp.async.wait_group 0;");
  if (i == 0) *path = 800;
#else
  for (int k = 0; k < 4; ++k) { bufA[4 * i + k] = xb[4 * i + k]; bufB[4 * i + k] = k < 2 ? xb[4 * i + k] : 0.0f; }
  if (i == 0) *path = 0;
#endif
  __syncthreads();
  for (int k = 0; k < 4; ++k) out[4 * i + k] = bufA[255 - 4 * i - k] + 1000.0f * bufB[4 * i + k];
})";
  auto m = load_cuda(source);
  std::vector<float> x(256), out(256, 0.0f);
  for (int i = 0; i < 256; ++i) x[i] = static_cast<float>(i);
  int path = -1;
  // 1024 bytes of dynamic shared memory give bufB 256 floats, four for each of the 64 threads.
  ASSERT_TRUE(run(*m->find("staged"), grid1d(1, 64, 1024), x.data(), out.data(), &path).ok());
  EXPECT_EQ(path, 800) << "__CUDA_ARCH__ follows --gpu-architecture";
  for (int j = 0; j < 256; ++j) {
    const float zero_filled = (j % 4) < 2 ? x[j] : 0.0f;  // source size 8 of 16 bytes
    // Thread i reads bufA where thread 63 - i filled it, so the result also depends on the
    // barrier. For j = 5 this is 250 + 1000 * 5 = 5250; for j = 6 the second half of the 16 bytes
    // is zero and 249 remains. The sums stay below 2^24, so floats hold them exactly.
    ASSERT_EQ(out[j], x[255 - j] + 1000.0f * zero_filled) << j;
  }
}

TEST(ProgramLoading, UnsupportedInlinePtxIsRefusedWithItsText) {
  REQUIRE_NVRTC();
  CompileResult c = compile_cuda(
      "extern \"C\" __global__ void k(float* y) { asm volatile(\"membar.gl;\"); y[0] = 1; }",
      "ptx");
  // The real compiler takes this PTX, so compiling succeeds; the refusal comes when the module is
  // loaded.
  ASSERT_EQ(c.result, 0) << c.log;
  Outcome o;
  EXPECT_EQ(Module::load(c.image.data(), &o), nullptr);
  EXPECT_EQ(o.status, Status::compile_failed);
  EXPECT_NE(o.message.find("inline PTX is not supported by the kernel executor: membar.gl"),
            std::string::npos)
      << o.message;
}

TEST(ProgramLoading, HipDialectSourceRuns) {
  // The image is filled in by hand, so NVRTC plays no part and the test runs without
  // REQUIRE_NVRTC.
  KernelImage image;
  image.dialect = Dialect::hip;
  image.program_name = "hip_kernel.hip";
  image.source = R"(
#include <hip/hip_runtime.h>
typedef __half2 cplx;
extern "C" __global__ void __launch_bounds__(64) warp_sum(const float* x, float* out, __half2* h) {
  float v = x[threadIdx.x];
  for (int m = 16; m > 0; m >>= 1) v += __shfl_xor(v, m, 32);
  out[threadIdx.x] = v;
  cplx z = __floats2half2_rn(v, -v);
  h[threadIdx.x] = __hadd2(z, z);
})";
  image.kernels.push_back(KernelEntry{"warp_sum", 64, 0, 0, {}});
  std::string error;
  const auto bytes = encode_image(image, &error).value();
  Outcome o;
  auto m = Module::load(bytes.data(), &o);
  ASSERT_TRUE(m) << o.message;
  // The table entry above lists no parameter sizes, so those of the three 8-byte pointers must
  // have been worked out during loading.
  EXPECT_EQ(m->find("warp_sum")->parameter_sizes(), (std::vector<std::uint32_t>{8, 8, 8}));
  std::vector<float> x(64), out(64);
  std::vector<_Float16> h(128);
  for (int i = 0; i < 64; ++i) x[i] = static_cast<float>(i);
  ASSERT_TRUE(run(*m->find("warp_sum"), grid1d(1, 64), x.data(), out.data(), h.data()).ok());
  for (int i = 0; i < 64; ++i) {
    // The steps 16, 8, 4, 2, 1 add up the whole warp: 0 + ... + 31 = 496 for the first, and 496 +
    // 32 * 32 = 1520 for the second.
    const float ref = i < 32 ? 496.0f : 1520.0f;
    EXPECT_EQ(out[i], ref) << i;
    // z is added to itself, so the first half is 2 * 1520 = 3040 in the second warp, which a half
    // still holds exactly.
    EXPECT_EQ(static_cast<float>(h[2 * i]), 2.0f * static_cast<float>(static_cast<_Float16>(ref)));
  }
  EXPECT_EQ(run(*m->find("warp_sum"), grid1d(1, 128), x.data(), out.data(), h.data()).status,
            Status::out_of_resources);
}

TEST(ProgramLoading, DamagedImagesAreRefused) {
  KernelImage image;
  image.source = "extern \"C\" __global__ void k() {}";
  image.kernels.push_back(KernelEntry{"k", 0, 0, 0, {}});
  std::string error;
  const auto bytes = encode_image(image, &error).value();
  // The intact image has to decode first; otherwise the refusals below could have a cause other
  // than the damage.
  auto back = decode_image(bytes.data(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->source, image.source);
  EXPECT_EQ(back->kernels[0].name, "k");
  // Leaves out the closing NUL, which c_str() supplies again for each damaged copy.
  const std::string text(bytes.begin(), bytes.end() - 1);
  const std::size_t body = text.find('\n') + 1;
  const std::size_t body_size = text.size() - body;
  // The search starts at the version digit, the same index 9 that the version case overwrites, and
  // stops at the space behind it.
  const std::size_t size_digit = text.find(' ', 9) + 1;  // first digit of the body size
  // Each damage, applied to a copy that stays NUL-terminated (as a loader handed only a pointer
  // needs), must be refused for its reason.
  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
    // Part of the message expected. A cut body no longer fits its checksum either, but must be
    // reported as truncated, so the size has to be judged before the checksum. Putting a 9 before
    // the size, 120 becoming 9120, makes a whole body look cut in the same way; dropping the first
    // digit, 120 becoming 20, leaves bytes over.
    const char* reason;
  } cases[] = {
      {"magic", [](std::string& t) { t[0] ^= 0x5a; }, "bad magic"},
      {"version", [](std::string& t) { t[9] = '1'; }, "format version 1 is not supported"},
      {"header line", [&](std::string& t) { t[body - 1] = ' '; }, "header is malformed"},
      {"checksum digit", [&](std::string& t) { t[body - 2] = t[body - 2] == '0' ? '1' : '0'; },
       "checksum"},
      {"first body byte", [&](std::string& t) { t[body] ^= 0x20; }, "checksum"},
      {"last body byte", [&](std::string& t) { t.back() ^= 0x20; }, "checksum"},
      {"cut in the middle", [&](std::string& t) { t.resize(body + body_size / 2); }, "truncated"},
      {"cut after the header", [&](std::string& t) { t.resize(body); }, "truncated"},
      {"cut in the header", [&](std::string& t) { t.resize(body / 2); }, "header is malformed"},
      {"bytes appended", [](std::string& t) { t += "extra"; }, "does not end where"},
      {"larger size",
       [&](std::string& t) { t = t.substr(0, size_digit) + "9" + t.substr(size_digit); },
       "truncated"},
      {"smaller size", [&](std::string& t) { t.erase(size_digit, 1); }, "does not end where"},
  };
  for (const Damage& d : cases) {
    std::string copy = text;
    d.apply(copy);
    Outcome o;
    EXPECT_EQ(Module::load(copy.c_str(), &o), nullptr) << d.what;
    EXPECT_EQ(o.status, Status::invalid_image) << d.what;
    EXPECT_NE(o.message.find(d.reason), std::string::npos) << d.what << ": " << o.message;
  }
}

TEST(ProgramLoading, HostCompileIsCachedByContent) {
  REQUIRE_NVRTC();
  // The clock value goes into a comment of the source: it makes the text new to the cache without
  // changing what the kernel does, and gives builds_holding something to search for.
  const std::string unique =
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  const std::string source =
      "// " + unique + "\nextern \"C\" __global__ void k(int* y) { y[threadIdx.x] = 7; }";
  EXPECT_TRUE(builds_holding(host_cache_dir(), unique).empty());
  auto first = load_cuda(source);
  const auto after_first = builds_holding(host_cache_dir(), unique);
  EXPECT_EQ(after_first.size(), 2u);  // the translation unit and the shared object
  auto second = load_cuda(source);
  EXPECT_EQ(builds_holding(host_cache_dir(), unique), after_first);
  std::vector<int> y(3, 0);
  ASSERT_TRUE(run(*second->find("k"), grid1d(1, 3), y.data()).ok());
  EXPECT_EQ(y, std::vector<int>(3, 7));
}

TEST(ProgramLoading, ArgumentPackKeepsValuesForLaterLaunches) {
  REQUIRE_NVRTC();
  auto m =
      load_cuda("extern \"C\" __global__ void put(int* y, int v, double w) { y[0] = v + (int)w; }");
  const Kernel& k = *m->find("put");
  int y = 0, v = 5;
  double w = 2.0;
  int* yp = &y;
  // Each entry is the address of an argument, so for the pointer y it is the address of yp, not yp
  // itself.
  void* args[] = {&yp, &v, &w};
  ArgumentPack pack(k, args);
  ArgumentPack copy(pack);
  // Changed after packing, and launched through the copy, so both the pack and its copy must hold
  // the values themselves: 5 + 2 = 7, where late reads would give 200.
  v = 100;
  w = 100.0;
  ASSERT_TRUE(launch(k, grid1d(1, 1), copy.pointers()).ok());
  EXPECT_EQ(y, 7);
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
