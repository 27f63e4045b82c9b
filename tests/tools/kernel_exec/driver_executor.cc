// Adapter from the stand-in driver's executor interface to the kernel executor (see
// driver_executor.h). Executor statuses become the driver result codes a GPU would give: launch
// geometry outside the limits CUDA_ERROR_INVALID_VALUE, more threads than the launch bounds
// CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES, a kernel that would hang CUDA_ERROR_LAUNCH_TIMEOUT, a
// trap CUDA_ERROR_LAUNCH_FAILED, an image that does not compile for the host
// CUDA_ERROR_INVALID_PTX. In counting mode modules load as counting builds and their launches
// are counted into the driver's launch records.
#include "driver_executor.h"

#include <algorithm>
#include <string>

#include "executor.h"

namespace wispen::kernel_exec {
namespace {

thread_local std::string t_last_failure;

cuda_dl::result_t driver_result(const Outcome& o) {
  t_last_failure = o.message;
  switch (o.status) {
    case Status::ok:
      return 0;
    case Status::invalid_image:
      return 200;  // CUDA_ERROR_INVALID_IMAGE
    case Status::compile_failed:
      return 218;  // CUDA_ERROR_INVALID_PTX
    case Status::not_found:
      return 500;  // CUDA_ERROR_NOT_FOUND
    case Status::invalid_value:
      return 1;  // CUDA_ERROR_INVALID_VALUE
    case Status::out_of_resources:
      return 701;  // CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES
    case Status::deadlock:
      return 702;  // CUDA_ERROR_LAUNCH_TIMEOUT
    case Status::trap:
      return 719;  // CUDA_ERROR_LAUNCH_FAILED
  }
  return 999;  // CUDA_ERROR_UNKNOWN
}

void store_counts(const LaunchCounts& c, StandinCounts* out) {
  *out = StandinCounts{};
  out->counted = 1;
  out->params = static_cast<int>(c.params.size());
  for (std::size_t i = 0; i < c.params.size() && i < STANDIN_COUNTED_PARAMS; ++i) {
    out->param_read[i] = c.params[i].read;
    out->param_written[i] = c.params[i].written;
    if (i < c.distinct.size()) out->param_distinct[i] = c.distinct[i];
  }
  out->shared_read = c.shared.bytes.read;
  out->shared_written = c.shared.bytes.written;
  out->warp_accesses = c.shared.warp_accesses;
  out->wavefronts = c.shared.wavefronts;
  out->bank_conflicts = c.shared.conflicts;
  out->max_ways = c.shared.max_ways;
  out->blocks = c.blocks;
  out->barriers = c.barriers;
  out->max_block_barriers = c.max_block_barriers;
}

class ExecutorModule final : public cuda_standin::LoadedModule {
 public:
  explicit ExecutorModule(std::shared_ptr<Module> module) : module_(std::move(module)) {}

  std::vector<std::string> kernel_names() const override {
    std::vector<std::string> names;
    for (const auto& k : module_->kernels()) names.push_back(k->name());
    return names;
  }

  std::vector<std::size_t> parameter_sizes(std::string_view kernel) const override {
    const Kernel* k = module_->find(kernel);
    if (!k) return {};
    return {k->parameter_sizes().begin(), k->parameter_sizes().end()};
  }

  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    const Kernel* k = module_->find(l.kernel);
    if (!k) return driver_result(Outcome::failure(Status::not_found, std::string(l.kernel)));
    // The driver has checked the dynamic shared memory against the function's attribute.
    if (l.shared_bytes > k->max_dynamic_shared())
      if (Outcome o = k->set_max_dynamic_shared(l.shared_bytes); !o.ok()) return driver_result(o);
    const LaunchConfig config{Dim3{l.grid.x, l.grid.y, l.grid.z},
                              Dim3{l.block.x, l.block.y, l.block.z}, l.shared_bytes};
    if (!l.counts || !k->counting()) return driver_result(kernel_exec::launch(*k, config, l.args));
    LaunchCounts counts;
    const cuda_dl::result_t r =
        driver_result(launch_counted(*k, config, l.args, l.extents, &counts));
    store_counts(counts, l.counts);
    return r;
  }

 private:
  std::shared_ptr<Module> module_;
};

class DriverExecutor final : public cuda_standin::ModuleExecutor {
 public:
  explicit DriverExecutor(std::unique_ptr<cuda_standin::ModuleExecutor> fallback)
      : fallback_(std::move(fallback)) {}

  std::unique_ptr<cuda_standin::LoadedModule> load(const void* image, int device,
                                                   cuda_dl::result_t* result) override {
    if (!find_image(image)) return fallback_->load(image, device, result);
    Outcome o;
    auto module = Module::load(image, &o, counting_ ? Build::counting : Build::plain);
    *result = driver_result(o);
    if (!module) return nullptr;
    return std::make_unique<ExecutorModule>(std::move(module));
  }

  void count_launches(bool on) override { counting_ = on; }

 private:
  std::unique_ptr<cuda_standin::ModuleExecutor> fallback_;
  bool counting_ = false;
};

}  // namespace

std::unique_ptr<cuda_standin::ModuleExecutor> make_driver_executor(
    std::unique_ptr<cuda_standin::ModuleExecutor> fallback) {
  return std::make_unique<DriverExecutor>(std::move(fallback));
}

}  // namespace wispen::kernel_exec

const char* wispen_kernel_exec_last_failure(void) {
  return wispen::kernel_exec::t_last_failure.c_str();
}
