// Module loading and launches of the kernel executor (see executor.h).
#include "executor.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "block_pool.h"
#include "divide_fault.h"
#include "host_compiler.h"
#include "source_rewrite.h"

namespace wispen::kernel_exec {
namespace {

// Turns a kernel image into runnable host kernels and runs them block by block. Loading decodes
// the image, rewrites its source, has it compiled to a shared library and resolves entry points
// there by number, so a kernel's position in the image ties its name, entry expression and
// exported symbols together. A launch is checked against the device limits and the kernel's own
// bounds before any block starts. Plain and counted launches share that path and differ in whether
// a counting sink is passed along.
std::string text(const Dim3& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "(%u,%u,%u)", d.x, d.y, d.z);
  return buf;
}

// C++ expression that names the kernel exported as `name`: the name itself for extern "C"
// kernels, else the demangled function cast to its type (which also picks an overload or
// instantiates a template).
std::optional<std::string> entry_expression(const std::string& name, std::string* error) {
  // A mangled example: _Z5scalePfi demangles to scale(float*, int) and gives
  // static_cast<void(*)(float*, int)>(&scale).
  if (name.compare(0, 2, "_Z") != 0) return "&" + name;
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  if (status != 0 || !d) {
    *error = "cannot demangle kernel name " + name;
    return std::nullopt;
  }
  std::string s = d;
  std::free(d);
  if (s.compare(0, 5, "void ") == 0) s = s.substr(5);  // template instances carry the return type
  // The parameter list starts at the first parenthesis outside template brackets; one inside them,
  // as in apply<(Mode)1>(float*), belongs to a template argument.
  int depth = 0;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '<') ++depth;
    if (s[i] == '>') --depth;
    if (s[i] == '(' && depth == 0) {
      open = i;
      break;
    }
  }
  if (open == std::string::npos || s.find("(anonymous namespace)") != std::string::npos) {
    *error = "kernel " + s + " cannot be named from the host compile";
    return std::nullopt;
  }
  return "static_cast<void(*)" + s.substr(open) + ">(&" + s.substr(0, open) + ")";
}

void* open_module(const std::string& path, std::string* error) {
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a launch.
  // RTLD_LOCAL keeps modules apart, since they export the same wkx_ names.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) *error = dlerror();
  return handle;
}

}  // namespace

const DeviceLimits& device_limits() {
  static const DeviceLimits limits;
  return limits;
}

// Static shared memory is clamped before the subtraction because the sizes are unsigned: 16 KiB
// static leaves 32 KiB, while 60 KiB static leaves 0 instead of wrapping round.
Kernel::Kernel(KernelEntry entry, ThreadEntry run, std::string library, TlsAnchor tls_anchor)
    : entry_(std::move(entry)),
      run_(run),
      library_(std::move(library)),
      tls_anchor_(tls_anchor),
      max_dynamic_shared_(
          device_limits().shared_per_block -
          std::min<std::size_t>(entry_.static_shared_bytes, device_limits().shared_per_block)) {}

std::uint32_t Kernel::max_threads_per_block() const {
  const auto device = device_limits().max_threads_per_block;
  return entry_.max_threads > 0 ? std::min(entry_.max_threads, device) : device;
}

Outcome Kernel::set_max_dynamic_shared(std::size_t bytes) const {
  if (bytes + entry_.static_shared_bytes > device_limits().shared_per_block_optin)
    return Outcome::failure(
        Status::invalid_value,
        "kernel " + name() + ": " + std::to_string(bytes) + " bytes of dynamic shared memory and " +
            std::to_string(entry_.static_shared_bytes) + " static exceed the device's " +
            std::to_string(device_limits().shared_per_block_optin));
  max_dynamic_shared_.store(bytes);
  return Outcome::success();
}

std::shared_ptr<Module> Module::load(const void* data, Outcome* outcome, Build kind) {
  install_divide_fault_handler();
  std::string error;
  auto image = decode_image(data, &error);
  if (!image) {
    *outcome = Outcome::failure(Status::invalid_image, error);
    return nullptr;
  }
  auto rewritten = rewrite_for_host(image->source, &error, kind == Build::counting);
  HostBuild build;
  build.counting = kind == Build::counting;
  build.dialect = image->dialect;
  build.program_name = image->program_name;
  build.options = image->options;
  build.headers = image->headers;
  for (const auto& k : image->kernels) {
    auto expression = entry_expression(k.name, &error);
    if (!expression) break;
    // Position i here becomes the number of the generated entry, which the lookups of
    // wkx_kernel_run_ and wkx_kernel_params_ below rely on.
    build.entry_expressions.push_back(*expression);
  }
  if (!rewritten || build.entry_expressions.size() != image->kernels.size()) {
    *outcome = Outcome::failure(Status::compile_failed, error);
    return nullptr;
  }
  build.source = std::move(*rewritten);

  // One host compile at a time: compiles are heavy, and a second thread wanting the same
  // program then finds it in the cache.
  static std::mutex compile_mutex;
  std::unique_lock<std::mutex> lock(compile_mutex);
  auto library = build_for_host(build, &error);
  if (!library) {
    *outcome = Outcome::failure(Status::compile_failed, error);
    return nullptr;
  }
  void* handle = open_module(*library, &error);
  if (!handle) {  // a cached file that does not load is built again
    // The file has to go first, since build_for_host returns a readable library under that name
    // without compiling. The lock is still held, so no other thread of this process loads the same
    // program in between.
    std::remove(library->c_str());
    library = build_for_host(build, &error);
    handle = library ? open_module(*library, &error) : nullptr;
  }
  lock.unlock();
  if (!handle) {
    *outcome = Outcome::failure(Status::compile_failed, "cannot load kernel module: " + error);
    return nullptr;
  }
  // Modules stay loaded for the life of the process, as a GPU context keeps its modules.
  using AbiFn = unsigned (*)();
  using BindFn = void (*)(const wkx_runtime*);
  using ParamsFn = unsigned (*)(unsigned long long*, unsigned);
  auto abi = reinterpret_cast<AbiFn>(dlsym(handle, "wkx_module_abi"));
  auto bind = reinterpret_cast<BindFn>(dlsym(handle, "wkx_module_bind"));
  // The version is checked before bind, because binding hands the module a runtime table whose
  // layout both sides must agree on.
  if (!abi || !bind || abi() != WKX_ABI_VERSION) {
    *outcome = Outcome::failure(Status::compile_failed, "kernel module has a different ABI");
    return nullptr;
  }
  bind(runtime_table());
  Kernel::TlsAnchor tls_anchor = nullptr;
  if (kind == Build::counting) {
    tls_anchor = reinterpret_cast<Kernel::TlsAnchor>(dlsym(handle, "wkx_module_tls_anchor"));
    if (!tls_anchor) {
      *outcome = Outcome::failure(Status::compile_failed, "kernel module is not a counting build");
      return nullptr;
    }
  }

  std::shared_ptr<Module> module(new Module);
  module->dialect_ = image->dialect;
  for (std::size_t i = 0; i < image->kernels.size(); ++i) {
    KernelEntry& k = image->kernels[i];
    const std::string n = std::to_string(i);
    auto run = reinterpret_cast<ThreadEntry>(dlsym(handle, ("wkx_kernel_run_" + n).c_str()));
    auto params = reinterpret_cast<ParamsFn>(dlsym(handle, ("wkx_kernel_params_" + n).c_str()));
    if (!run || !params) {
      *outcome = Outcome::failure(Status::compile_failed, "kernel module lacks entry " + n);
      return nullptr;
    }
    unsigned long long sizes[256];
    const unsigned count = params(sizes, 256);
    std::vector<std::uint32_t> host(sizes, sizes + std::min(count, 256u));
    // An image that lists no parameter sizes takes those of the host compile and so passes the
    // comparison below. Listed sizes must agree in number and order: {8, 4} against a host {8, 8}
    // fails.
    if (k.param_sizes.empty() && count > 0) k.param_sizes = host;
    if (host != k.param_sizes) {
      *outcome =
          Outcome::failure(Status::compile_failed,
                           "kernel " + k.name +
                               ": the host compile sees other parameter sizes than the device "
                               "compiler");
      return nullptr;
    }
    module->kernels_.emplace_back(new Kernel(std::move(k), run, *library, tls_anchor));
  }
  *outcome = Outcome::success();
  return module;
}

const Kernel* Module::find(std::string_view name) const {
  for (const auto& k : kernels_)
    if (k->name() == name) return k.get();
  return nullptr;
}

// The launch itself; `counting` is null for launches not counted.
Outcome run_launch(const Kernel& kernel, const LaunchConfig& config, void** args,
                   CountingSink* counting);

AddressRange Kernel::static_shared_of_this_thread() const {
  // A module's thread-local block stays where it is for the life of the OS thread.
  thread_local std::unordered_map<std::string, AddressRange> known;
  auto it = known.find(library_);
  if (it != known.end()) return it->second;
  tls_anchor_();  // allocates this thread's block
  struct Search {
    const std::string* library;
    AddressRange range;
  } search{&library_, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* p) {
        auto* s = static_cast<Search*>(p);
        // The loader reports the thread-local block of the calling thread, and null if that thread
        // has none yet, hence the anchor call first. Returning 0 goes on to the next loaded
        // object, 1 stops the walk.
        if (!info->dlpi_name || *s->library != info->dlpi_name || !info->dlpi_tls_data) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS) {
            const auto begin = reinterpret_cast<std::uintptr_t>(info->dlpi_tls_data);
            // p_memsz also covers the zero-initialised thread-locals, which p_filesz would leave
            // out.
            s->range = AddressRange{begin, begin + info->dlpi_phdr[i].p_memsz};
          }
        return 1;
      },
      &search);
  return known[library_] = search.range;
}

Outcome launch(const Kernel& kernel, const LaunchConfig& config, void** args) {
  return run_launch(kernel, config, args, nullptr);
}

// Wraps run_launch with a sink that holds an address range and one flag per byte of it for each
// parameter. `counts` is overwritten even when the launch fails, but left alone when the kernel is
// not of a counting build.
Outcome launch_counted(const Kernel& kernel, const LaunchConfig& config, void** args,
                       const std::vector<std::size_t>& extents, LaunchCounts* counts) {
  if (!kernel.counting())
    return Outcome::failure(Status::invalid_value,
                            "kernel " + kernel.name() + " is not of a counting build");
  CountingSink sink;
  const auto& sizes = kernel.parameter_sizes();
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    AddressRange r;
    // A pointer-sized parameter with a non-zero extent gets a range: value 0x1000 with extent 64
    // gives [0x1000, 0x1040). The others push the default range, so that index i means parameter i
    // throughout the sink.
    if (i < extents.size() && extents[i] > 0 && sizes[i] == sizeof(void*)) {
      std::memcpy(&r.begin, args[i], sizeof(void*));
      r.end = r.begin + extents[i];
    }
    sink.params.push_back(r);
    sink.touched.push_back(std::make_unique<std::atomic<std::uint8_t>[]>(r.end - r.begin));
  }
  sink.totals.params.assign(sizes.size(), ByteCounts{});
  Outcome o = run_launch(kernel, config, args, &sink);
  sink.totals.distinct.assign(sizes.size(), 0);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    for (std::uintptr_t b = 0; b < sink.params[i].end - sink.params[i].begin; ++b)
      sink.totals.distinct[i] += sink.touched[i][b].load(std::memory_order_relaxed);
  *counts = std::move(sink.totals);
  return o;
}

Outcome run_launch(const Kernel& kernel, const LaunchConfig& config, void** args,
                   CountingSink* counting) {
  const DeviceLimits& limits = device_limits();
  const Dim3 &g = config.grid, &b = config.block;
  const std::string head = "kernel " + kernel.name() + ": ";
  // Each axis and the product are checked apart: (1024,2,1) is within the axis limits but has 2048
  // threads, above the device's 1024.
  if (b.x == 0 || b.y == 0 || b.z == 0 || b.x > limits.max_block.x || b.y > limits.max_block.y ||
      b.z > limits.max_block.z || b.count() > limits.max_threads_per_block)
    return Outcome::failure(Status::invalid_value,
                            head + "block " + text(b) + " is outside the device's limits");
  if (g.x == 0 || g.y == 0 || g.z == 0 || g.x > limits.max_grid.x || g.y > limits.max_grid.y ||
      g.z > limits.max_grid.z)
    return Outcome::failure(Status::invalid_value,
                            head + "grid " + text(g) + " is outside the device's limits");
  if (b.count() > kernel.max_threads_per_block())
    return Outcome::failure(Status::out_of_resources,
                            head + "block of " + std::to_string(b.count()) +
                                " threads exceeds the kernel's launch bound of " +
                                std::to_string(kernel.max_threads_per_block()) +
                                " (too many resources requested for launch)");
  if (config.dynamic_shared_bytes > kernel.max_dynamic_shared())
    return Outcome::failure(
        Status::invalid_value,
        head + std::to_string(config.dynamic_shared_bytes) +
            " bytes of dynamic shared memory exceed the kernel's allowance of " +
            std::to_string(kernel.max_dynamic_shared()));
  BlockJob job;
  job.entry = kernel.run_;
  // The blocks share these argument pointers, so the values must stay in place until run_blocks
  // returns.
  job.args = args;
  job.kernel_name = kernel.name().c_str();
  job.block_dim = b;
  job.grid_dim = g;
  job.dynamic_shared_bytes = config.dynamic_shared_bytes;
  job.counting = counting;
  const std::size_t window = limits.shared_per_block_optin;
  return run_blocks(g.count(), [&](std::uint64_t i) {
    BlockJob mine = job;
    // Looked up inside the lambda because the thread-local block belongs to the OS thread that
    // runs this GPU block, not to the launching one.
    if (counting) mine.static_shared = kernel.static_shared_of_this_thread();
    // The linear index counts x fastest, then y, then z: in a (4,3,2) grid, i = 17 gives (1,1,1),
    // as 1 + 1*4 + 1*12 = 17. The product of x and y is widened because the largest grid exceeds
    // 32 bits.
    mine.block_idx =
        Dim3{static_cast<std::uint32_t>(i % g.x), static_cast<std::uint32_t>(i / g.x % g.y),
             static_cast<std::uint32_t>(i / (std::uint64_t{g.x} * g.y))};
    return BlockRunner::of_this_thread(window).run(mine);
  });
}

// Each value starts on a new max_align_t slot, which aligns it for ordinary types. With 16-byte
// slots, sizes 8, 4 and 24 take 1, 1 and 2 slots. The storage gets its final size before point(),
// since a later resize could move it away from the pointers.
ArgumentPack::ArgumentPack(const Kernel& kernel, void** args) : sizes_(kernel.parameter_sizes()) {
  std::size_t slots = 0;
  for (auto s : sizes_) slots += (s + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  storage_.resize(slots);
  point();
  for (std::size_t i = 0; i < sizes_.size(); ++i) std::memcpy(pointers_[i], args[i], sizes_[i]);
}

// Copied pointers would still lead into the other pack's storage, so they are worked out anew.
ArgumentPack::ArgumentPack(const ArgumentPack& other)
    : sizes_(other.sizes_), storage_(other.storage_) {
  point();
}

// Must round sizes exactly as the constructor does, or values would overlap or run past the
// storage: sizes 8, 4 and 24 start at slots 0, 1 and 2.
void ArgumentPack::point() {
  pointers_.clear();
  std::size_t slot = 0;
  for (auto s : sizes_) {
    pointers_.push_back(storage_.data() + slot);
    slot += (s + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
  }
}

}  // namespace wispen::kernel_exec
