// Host compilation of kernel programs and its on-disk cache (see host_compiler.h).
#include "host_compiler.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>

// Compiles a kernel program into a shared library for the host and keeps the result on disk under
// a hash of its inputs. The program and its entry points become one translation unit; unit, flags,
// headers and shim text all go into the file name, so a change to one of them leads to a new
// library. A library that already exists is returned without a compile. Otherwise the compiler
// runs as a child process and its finished output is renamed into place.
extern char** environ;

namespace wispen::kernel_exec {
namespace {

#ifndef WISPEN_KERNEL_EXEC_SHIM_DIR
#error "WISPEN_KERNEL_EXEC_SHIM_DIR must name the shim directory"
#endif
constexpr const char* kShimDir = WISPEN_KERNEL_EXEC_SHIM_DIR;
// Shim files whose text goes into the cache key.
constexpr const char* kShimFiles[] = {
    "wkx_abi.h",        "wkx_device.h", "wkx_vector_types.h", "wkx_math.h",
    "wkx_intrinsics.h", "wkx_atomic.h", "wkx_warp.h",         "wkx_shared_address.h",
    "wkx_half.h",       "wkx_module.h", "wkx_counting.h",     "wkx_cuda.h",
    "wkx_hip.h",        "cuda_fp16.h",  "hip/hip_runtime.h",  "hip/hip_fp16.h"};

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs argv, returning its exit status and its combined output.
int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end, or the read loop below would never see the end of the
  // stream. Output is drained before waitpid because a compiler with much to say would block on a
  // full pipe and not exit.
  close(fds[1]);
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) output->append(buf, n);
  close(fds[0]);
  if (spawned != 0) {
    *output += "cannot start " + argv[0];
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit code and counts as -1, like a failed start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "sm_86" or "compute_86" in an architecture option gives 860.
std::string cuda_arch_of(const std::string& value) {
  const auto u = value.find('_');
  if (u == std::string::npos) return "";
  std::string digits;
  // Letters are dropped, so sm_90a gives 900. A value without an underscore or without digits
  // gives an empty string, and the caller then defines no __CUDA_ARCH__.
  for (char c : value.substr(u + 1))
    if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
  return digits.empty() ? "" : digits + "0";
}

}  // namespace

std::string host_compiler() {
  if (const char* c = std::getenv("WISPEN_KERNEL_EXEC_CXX"); c && *c) return c;
  return on_path("clang++") ? "clang++" : "g++";
}

std::vector<std::string> translate_options(Dialect dialect,
                                           const std::vector<std::string>& options) {
  std::vector<std::string> flags;
  std::string standard = "c++17", contract = "on";
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    // Accepts a value joined to the prefix, after an equals sign, or in the next option: -DN=4,
    // --define-macro=N=4 and -D followed by N=4 all give N=4. The last form advances i, so that
    // the value is not read again as an option. A prefix at the end of the list with nothing after
    // it gives no value.
    auto value_of = [&](const std::string& prefix) -> std::optional<std::string> {
      if (o.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      if (o.size() > prefix.size()) return o.substr(prefix.size() + (o[prefix.size()] == '='));
      if (i + 1 < options.size()) return options[++i];
      return std::nullopt;
    };
    if (auto v = value_of("--define-macro"); v)
      flags.push_back("-D" + *v);
    else if (auto v = value_of("--undefine-macro"); v)
      flags.push_back("-U" + *v);
    else if (auto v = value_of("-D"); v)
      flags.push_back("-D" + *v);
    else if (auto v = value_of("-U"); v)
      flags.push_back("-U" + *v);
    else if (auto v = value_of("--gpu-architecture"); v) {
      if (auto a = cuda_arch_of(*v); !a.empty()) flags.push_back("-D__CUDA_ARCH__=" + a);
    } else if (auto v = value_of("-arch"); v) {
      if (auto a = cuda_arch_of(*v); !a.empty()) flags.push_back("-D__CUDA_ARCH__=" + a);
    } else if (auto v = value_of("--std"); v)
      standard = *v;
    else if (auto v = value_of("-std"); v)
      standard = *v;
    else if (o == "--fmad=false" || o == "-fmad=false")
      contract = "off";
  }
  // Sources written for C++11/14 compile as C++17 here: the shim needs no newer language, and
  // the device compiler has already held the source to its own standard.
  if (standard == "c++03" || standard == "c++11" || standard == "c++14") standard = "c++17";
  flags.push_back("-std=" + standard);
  flags.push_back("-ffp-contract=" + contract);
  (void)dialect;
  return flags;
}

std::optional<std::string> build_for_host(const HostBuild& build, std::string* error) {
  static const std::string shim_text = [] {
    std::string all;
    for (const char* f : kShimFiles) all += read_file(std::string(kShimDir) + "/" + f).value_or("");
    return all;
  }();
  const std::string compiler = host_compiler();
  const bool clang = compiler.find("clang") != std::string::npos;
  const std::string prelude = build.dialect == Dialect::hip ? "wkx_hip.h" : "wkx_cuda.h";

  // The #line directives make diagnostics name the program and its own line numbers, and set the
  // generated entries apart. The entries come after the source because their expressions refer to
  // kernels declared there.
  std::string unit = "#line 1 \"" + build.program_name + "\"\n" + build.source +
                     "\n#line 1 \"kernel-exec-entries\"\n#include \"wkx_module.h\"\n";
  for (std::size_t i = 0; i < build.entry_expressions.size(); ++i)
    unit += "WKX_KERNEL_ENTRY(" + std::to_string(i) + ", (" + build.entry_expressions[i] + "))\n";

  // -fwrapv and -fno-strict-aliasing give signed overflow and type-punned accesses a defined
  // result. -mavx2 and -mfma mean that the machine running the kernels needs both extensions.
  std::vector<std::string> flags = {"-O1",
                                    "-fPIC",
                                    "-shared",
                                    "-fvisibility=hidden",
                                    "-fno-exceptions",
                                    "-fno-rtti",
                                    "-fno-strict-aliasing",
                                    "-fwrapv",
                                    "-fno-math-errno",
                                    "-mavx2",
                                    "-mfma",
                                    "-w"};
  // g++ does not know this flag. With it, clang stops treating out-of-range float to integer
  // conversions as undefined.
  if (clang) flags.push_back("-fno-strict-float-cast-overflow");
  if (build.counting) {
    if (!clang) {
      *error = "the counting build of " + build.program_name + " needs clang++ as host compiler";
      return std::nullopt;
    }
    // The instrumentation inserts a call at plain loads and stores. By default the pass skips a
    // read that is followed by a write to the same address, so read-before-write is turned on to
    // keep both. The vectorisers are off so that scalar accesses are not merged into vector ones.
    flags.insert(
        flags.end(),
        {"-DWKX_COUNTING=1", "-fsanitize=thread", "-mllvm", "-tsan-instrument-func-entry-exit=0",
         "-mllvm", "-tsan-instrument-atomics=0", "-mllvm", "-tsan-instrument-read-before-write=1",
         "-fno-vectorize", "-fno-slp-vectorize"});
  }
  for (auto& f : translate_options(build.dialect, build.options)) flags.push_back(f);

  std::uint64_t key = kFnvOffsetBasis;
  key = fnv1a_field(key, "kernel-exec-1");
  key = fnv1a_field(key, compiler);
  // A counting build has -DWKX_COUNTING=1 among its flags, so the two builds of a program get
  // different keys.
  for (const auto& f : flags) key = fnv1a_field(key, f);
  key = fnv1a_field(key, prelude);
  key = fnv1a_field(key, shim_text);
  key = fnv1a_field(key, unit);
  for (const auto& h : build.headers)
    key = fnv1a_field(fnv1a_field(key, h.include_name), h.contents);
  char name[32];
  std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(key));

  const std::string dir = host_cache_dir();
  const std::string stem = dir + "/" + name;
  const std::string library = stem + ".so";
  if (access(library.c_str(), R_OK) == 0) return library;

  const std::string source_path = stem + ".cc";
  std::string include_dir;
  if (!build.headers.empty()) {
    include_dir = stem + ".include";
    for (const auto& h : build.headers) {
      // An include name may hold directories: util/math.h needs a util directory below the include
      // directory before the file can be written.
      const std::string path = include_dir + "/" + h.include_name;
      make_dirs(path.substr(0, path.rfind('/')));
      write_file_atomically(path, h.contents);
    }
  }
  if (!write_file_atomically(source_path, unit)) {
    *error = "cannot write " + source_path;
    return std::nullopt;
  }
  // Process id and counter together keep the temporary names of concurrent builds apart, across
  // processes and threads.
  static std::atomic<unsigned> counter{0};
  const std::string tmp =
      library + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  std::vector<std::string> argv = {compiler};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(),
              {"-include", std::string(kShimDir) + "/" + prelude, "-I" + std::string(kShimDir)});
  if (!include_dir.empty()) argv.push_back("-I" + include_dir);
  argv.insert(argv.end(), {source_path, "-o", tmp, "-lm"});
  std::string output;
  if (run(argv, &output) != 0) {
    std::remove(tmp.c_str());
    *error = "host compile of " + build.program_name + " failed (" + source_path + "):\n" + output;
    return std::nullopt;
  }
  // Both names are in one directory, so the rename takes effect in one step: another process finds
  // either no library or a complete one, not a half-written file.
  if (std::rename(tmp.c_str(), library.c_str()) != 0) {
    std::remove(tmp.c_str());
    *error = "cannot move the compiled kernel module to " + library;
    return std::nullopt;
  }
  return library;
}

}  // namespace wispen::kernel_exec
