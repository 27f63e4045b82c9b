// Every text of the generators' compile tables (the tables the NVRTC tests read), written through
// the HIP dialect, compiles with the real hipRTC for gfx90a (wave64) with an empty log, and the
// first entries of every table, one text of every generator, compile for gfx1030 (wave32) too.
// Texts are bundled many to a program: each inside a namespace of its own (the preludes repeat),
// its entry renamed by its place, its macros undefined after it; the programs compile two at a
// time (the odd ones in a child process).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codegen/hip_backend.h"
#include "codegen/kernels/kernel_case_tables.h"
#include "cuda/child_process.h"
#include "rocm/real_hiprtc.h"
#include "rocm/standin.h"

namespace wispen::codegen {
namespace {

// Kernels per program: few hipRTC invocations, and still several programs for two threads.
constexpr std::size_t kPerProgram = 24;

// The seed of the sampled shapes: WISPEN_TEST_SEED when set, else a fresh one (printed).
std::uint32_t table_seed() {
  if (const char* s = std::getenv("WISPEN_TEST_SEED"); s != nullptr && *s != '\0') {
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
  }
  return static_cast<std::uint32_t>(std::random_device{}());
}

struct Program {
  std::string what;    // the keys of its kernels
  std::string source;  // the bundle
};

// The names of the "#define NAME" lines of `text` (a macro's name ends at "(" or a blank).
std::set<std::string> defined_names(const std::string& text) {
  std::set<std::string> names;
  const std::string_view define = "#define ";
  for (std::size_t at = text.find(define); at != std::string::npos;
       at = text.find(define, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::size_t from = at + define.size();
    const std::size_t to = text.find_first_of(" (\n", from);
    names.insert(text.substr(from, to - from));
  }
  return names;
}

// `text` with every whole-word `name` followed by `suffix`.
std::string rename_word(std::string text, const std::string& name, const std::string& suffix) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const std::size_t end = at + name.size();
    if ((at > 0 && word(text[at - 1])) || (end < text.size() && word(text[end]))) continue;
    text.insert(end, suffix);
  }
  return text;
}

// The dynamic shared arrays ("extern __shared__ T name[]") of `text` renamed by `suffix`: such
// arrays are one entity across namespaces, and two texts of a bundle may give them other types.
std::string rename_shared(std::string text, const std::string& suffix) {
  const std::string_view decl = "extern __shared__ ";
  std::set<std::string> names;
  for (std::size_t at = text.find(decl); at != std::string::npos; at = text.find(decl, at + 1)) {
    const std::size_t open = text.find('[', at);
    if (open == std::string::npos) continue;
    std::size_t from = open;
    while (from > at &&
           (std::isalnum(static_cast<unsigned char>(text[from - 1])) || text[from - 1] == '_')) {
      --from;
    }
    names.insert(text.substr(from, open - from));
  }
  for (const std::string& name : names) text = rename_word(std::move(text), name, suffix);
  return text;
}

// Programs of at most kPerProgram kernels; a text already seen is compiled once.
std::vector<Program> bundle(const std::vector<const GeneratedKernel*>& kernels) {
  std::vector<Program> programs;
  std::set<std::string> seen;
  std::size_t count = 0;
  for (const GeneratedKernel* k : kernels) {
    if (!seen.insert(k->source).second) continue;
    if (count % kPerProgram == 0) programs.emplace_back();
    Program& p = programs.back();
    std::string text = k->source;
    const std::string entry = k->launch.entry + "(";
    const std::size_t at = text.find(" " + entry);
    EXPECT_NE(at, std::string::npos) << k->key;
    const std::string place = std::to_string(count);
    if (at != std::string::npos) {
      text.replace(at + 1, entry.size(), k->launch.entry + "_" + place + "(");
    }
    text = rename_shared(std::move(text), "_" + place);
    p.what += k->key + " ";
    p.source += "namespace table_" + place + " {\n" + text + "}\n";
    for (const std::string& name : defined_names(text)) p.source += "#undef " + name + "\n";
    ++count;
  }
  return programs;
}

// The family prefix of a shape key: everything before its first "_<digit>" or "_-".
std::string key_prefix(const std::string& key) {
  for (std::size_t at = key.find('_'); at != std::string::npos; at = key.find('_', at + 1)) {
    if (at + 1 < key.size() &&
        (std::isdigit(static_cast<unsigned char>(key[at + 1])) || key[at + 1] == '-')) {
      return key.substr(0, at);
    }
  }
  return key;
}

// The programs of the run seed `run`: every table text (for gfx90a) and the first entries of
// every table, one text per generator (for gfx1030). Checks that no HIP text includes a CUDA
// header.
struct TablePrograms {
  std::size_t texts64 = 0, texts32 = 0;
  std::vector<Program> wave64, wave32;
};

TablePrograms table_programs(std::uint32_t run) {
  const std::uint32_t seed = run + 41;  // as the NVRTC gradient test draws it
  const std::vector<test::KernelFamily> families = test::every_compile_table(hip_backend(), seed);
  std::vector<const GeneratedKernel*> every, firsts;
  for (const test::KernelFamily& f : families) {
    EXPECT_FALSE(f.groups.empty()) << f.name;
    if (f.groups.empty()) continue;
    for (const test::KernelGroup& g : f.groups) {
      for (const GeneratedKernel& k : g.kernels) {
        EXPECT_EQ(k.source.find("cuda_fp16"), std::string::npos) << k.key;
        every.push_back(&k);
      }
    }
    // One text per generator: the first of each entry name and key prefix.
    std::set<std::string> generators;
    for (const GeneratedKernel& k : f.groups.front().kernels) {
      if (generators.insert(k.launch.entry + " " + key_prefix(k.key)).second) firsts.push_back(&k);
    }
  }
  if (test::kSanitizerBuild) {  // the compiler is not instrumented: a token program per target
    every.resize(2);
    firsts.resize(2);
  }
  return {every.size(), firsts.size(), bundle(every), bundle(firsts)};
}

// Warnings count as problems: every text must compile with an empty log.
constexpr const char* kArch64 = "gfx90a";
constexpr const char* kArch32 = "gfx1030";

// The second core's share: the odd programs of both lists, compiled in a child process (hipRTC
// is not safe to call from two threads of one process).
CHILD_SCENARIO(hiprtc_table_odd_programs) {
  const TablePrograms t = table_programs(table_seed());
  for (std::size_t j = 1; j < t.wave64.size(); j += 2) {
    test::report("wave64_" + std::to_string(j),
                 test::hiprtc_problems(t.wave64[j].source, kArch64, "table.hip",
                                       test::HiprtcLog::kWarningsToo));
  }
  for (std::size_t j = 1; j < t.wave32.size(); j += 2) {
    test::report("wave32_" + std::to_string(j),
                 test::hiprtc_problems(t.wave32[j].source, kArch32, "table.hip",
                                       test::HiprtcLog::kWarningsToo));
  }
}

TEST(HiprtcKernelTable, EveryTableTextCompilesForWave64AndEveryGeneratorForWave32) {
  if (!test::real_hiprtc_present()) GTEST_SKIP() << "no real hipRTC (libamdhip64.so.5)";
  const std::uint32_t run = table_seed();
  std::printf("kernel test seed: %u (WISPEN_TEST_SEED reproduces it)\n", run);
  const TablePrograms t = table_programs(run);
  std::printf("hipRTC: %zu texts in %zu programs for %s, %zu in %zu programs for %s\n", t.texts64,
              t.wave64.size(), kArch64, t.texts32, t.wave32.size(), kArch32);
  std::future<test::ChildResult> odd =
      std::async(std::launch::async, test::run_child, "hiprtc_table_odd_programs",
                 test::EnvChanges{{"WISPEN_TEST_SEED", std::to_string(run)}});
  std::vector<std::string> p64(t.wave64.size()), p32(t.wave32.size());
  for (std::size_t j = 0; j < p64.size(); j += 2)
    p64[j] = test::hiprtc_problems(t.wave64[j].source, kArch64, "table.hip",
                                   test::HiprtcLog::kWarningsToo);
  for (std::size_t j = 0; j < p32.size(); j += 2)
    p32[j] = test::hiprtc_problems(t.wave32[j].source, kArch32, "table.hip",
                                   test::HiprtcLog::kWarningsToo);
  const test::ChildResult child = odd.get();
  ASSERT_EQ(child.exit_code, 0) << child.output;
  for (std::size_t j = 1; j < p64.size(); j += 2) p64[j] = child["wave64_" + std::to_string(j)];
  for (std::size_t j = 1; j < p32.size(); j += 2) p32[j] = child["wave32_" + std::to_string(j)];
  for (std::size_t j = 0; j < p64.size(); ++j) EXPECT_EQ(p64[j], "") << t.wave64[j].what;
  for (std::size_t j = 0; j < p32.size(); ++j) EXPECT_EQ(p32[j], "") << t.wave32[j].what;
}

}  // namespace
}  // namespace wispen::codegen
