// The stand-in NVRTC's records of the real compiler's accepted compiles: a program compiled
// again with the same inputs gets the same answers (log, image, cubin, lowered names) without a
// second record, a damaged record is compiled anew, other options or name expressions get
// records of their own, and refused programs are never recorded.
#include <dirent.h>

#include <chrono>
#include <string>
#include <vector>

#include "kernel_exec/cache_files.h"
#include "kernel_test_support.h"

namespace wispen::kernel_exec::testing {
namespace {

std::string records_dir() {
  return host_cache_dir() + "/nvrtc-validated";
}

// The records whose inputs hold `marker` (other tests may add records at the same time).
std::vector<std::string> records_holding(const std::string& marker) {
  std::vector<std::string> paths;
  if (DIR* d = opendir(records_dir().c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string path = records_dir() + "/" + e->d_name;
      if (e->d_name[0] == '.' || path.find(".tmp") != std::string::npos) continue;
      const auto text = read_file(path);
      if (text && text->find(marker) != std::string::npos) paths.push_back(path);
    }
    closedir(d);
  }
  return paths;
}

// One compile of the test program through the stand-in.
CompileResult compile(const std::string& source, const std::vector<std::string>& options,
                      const std::string& expression = "") {
  return compile_cuda(source, "recorded", options, expression);
}

std::string unique_marker() {
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// A template kernel whose unused variable makes the real compiler write a warning to the log.
std::string warning_source(const std::string& marker) {
  return "// " + marker +
         "\ntemplate <int N> __global__ void fill(float* out) {\n"
         "  int never_read = N;\n"
         "  out[threadIdx.x] = N;\n"
         "}\n";
}

void expect_same(const CompileResult& a, const CompileResult& b) {
  EXPECT_EQ(a.result, b.result);
  EXPECT_EQ(a.log, b.log);
  EXPECT_EQ(a.image, b.image);
  EXPECT_EQ(a.cubin, b.cubin);
  EXPECT_EQ(a.lowered, b.lowered);
}

TEST(ValidatedCompiles, SameInputsGetTheRecordedAnswers) {
  REQUIRE_NVRTC();
  const std::string marker = unique_marker();
  const std::string source = warning_source(marker);
  const CompileResult first = compile(source, default_options(), "fill<3>");
  ASSERT_EQ(first.result, 0) << first.log;
  EXPECT_NE(first.log.find("never_read"), std::string::npos) << first.log;
  EXPECT_FALSE(first.cubin.empty());
  EXPECT_NE(first.lowered.find("fill"), std::string::npos);
  const auto records = records_holding(marker);
  ASSERT_EQ(records.size(), 1u);

  expect_same(compile(source, default_options(), "fill<3>"), first);
  EXPECT_EQ(records_holding(marker), records);

  // A damaged record is not trusted: the program is compiled again and recorded afresh.
  const std::string whole = read_file(records[0]).value();
  ASSERT_TRUE(write_file_atomically(records[0], whole.substr(0, whole.size() - 3)));
  expect_same(compile(source, default_options(), "fill<3>"), first);
  EXPECT_EQ(read_file(records[0]).value(), whole);
}

TEST(ValidatedCompiles, OtherOptionsOrNamesGetRecordsOfTheirOwn) {
  REQUIRE_NVRTC();
  const std::string marker = unique_marker();
  const std::string source = warning_source(marker);
  const CompileResult base = compile(source, default_options(), "fill<3>");
  ASSERT_EQ(base.result, 0) << base.log;
  std::vector<std::string> other = default_options();
  other.push_back("-DWISPEN_OTHER=1");
  EXPECT_EQ(compile(source, other, "fill<3>").result, 0);
  const CompileResult four = compile(source, default_options(), "fill<4>");
  ASSERT_EQ(four.result, 0);
  EXPECT_NE(four.lowered, base.lowered);
  // PTX mode: no cubin, on the first compile and from the record alike.
  std::vector<std::string> ptx_mode = {"--gpu-architecture=compute_86", "--std=c++14"};
  const CompileResult ptx = compile(source, ptx_mode, "fill<3>");
  ASSERT_EQ(ptx.result, 0);
  EXPECT_TRUE(ptx.cubin.empty());
  expect_same(compile(source, ptx_mode, "fill<3>"), ptx);
  EXPECT_EQ(records_holding(marker).size(), 4u);
}

TEST(ValidatedCompiles, RefusedProgramsAreNotRecorded) {
  REQUIRE_NVRTC();
  const std::string marker = unique_marker();
  const std::string source = "// " + marker + "\n__global__ void k(float* out) { out[0] = x; }\n";
  const CompileResult first = compile(source, default_options());
  EXPECT_NE(first.result, 0);
  EXPECT_NE(first.log.find("identifier \"x\" is undefined"), std::string::npos) << first.log;
  EXPECT_TRUE(records_holding(marker).empty());
  expect_same(compile(source, default_options()), first);
}

}  // namespace
}  // namespace wispen::kernel_exec::testing
