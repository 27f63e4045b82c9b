// Stand-in driver: module loading through the installed executor, function lookup and
// attributes, and the launch checks a real device applies (grid and block limits, dynamic
// shared memory above 48 KiB only after the function's opt-in attribute, the function's own
// context current). Every launch that passes is logged and handed to the module's executor.
// Images that are not the stand-in NVRTC's are refused unless a test asked for them to be
// listed (standin_control.h).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "standin_state.h"

using namespace wispen::cuda_standin;

namespace {

std::string dims_text(unsigned x, unsigned y, unsigned z) {
  return std::to_string(x) + "x" + std::to_string(y) + "x" + std::to_string(z);
}

bool grid_ok(unsigned x, unsigned y, unsigned z) {
  return x >= 1 && x <= 2147483647u && y >= 1 && y <= 65535 && z >= 1 && z <= 65535;
}

bool block_ok(unsigned x, unsigned y, unsigned z) {
  return x >= 1 && y >= 1 && z >= 1 && x <= 1024 && y <= 1024 && z <= 64 &&
         static_cast<unsigned long long>(x) * y * z <= 1024;
}

struct KernelArguments {
  void** caller = nullptr;               // used when the sizes are unknown
  std::vector<std::vector<char>> bytes;  // copied values
  std::vector<void*> pointers;           // into `bytes`, in parameter order
};

KernelArguments copy_arguments(void** args, const std::vector<std::size_t>& sizes) {
  KernelArguments out;
  out.caller = args;
  if (args == nullptr || sizes.empty()) return out;
  out.bytes.reserve(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const char* value = static_cast<const char*>(args[i]);
    out.bytes.emplace_back(value, value + sizes[i]);
    out.pointers.push_back(out.bytes.back().data());
  }
  return out;
}

// Per parameter, the bytes from its value to the end of the live device allocation it points
// into; 0 for parameters that are not such pointers.
std::vector<std::size_t> pointer_extents(void** args, const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> extents(sizes.size(), 0);
  const auto& blocks = state().device_blocks;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (sizes[i] != sizeof(std::uintptr_t)) continue;
    std::uintptr_t value = 0;
    std::memcpy(&value, args[i], sizeof value);
    auto it = blocks.upper_bound(value);
    if (it == blocks.begin()) continue;
    --it;
    if (value < it->first + it->second) extents[i] = it->first + it->second - value;
  }
  return extents;
}

int device_attribute(int ordinal, int attribute) {
  return state().devices.at(ordinal).attributes[attribute];
}

}  // namespace

STANDIN_EXPORT result_t cuModuleLoadData(module_t* module, const void* image) {
  STANDIN_ENTER("cuModuleLoadData");
  if (result_t r = require_context()) return r;
  if (module == nullptr || image == nullptr) return kInvalidValue;
  const int device = current_context()->device;
  result_t result = kInvalidImage;
  std::unique_ptr<LoadedModule> code = state().executor->load(image, device, &result);
  const bool elf = std::memcmp(image,
                               "\x7f"
                               "ELF",
                               4) == 0;
  log_line(std::string("cuModuleLoadData ") + (elf ? "cubin" : "ptx") +
           " device=" + std::to_string(device) + (code ? "" : " failed " + std::to_string(result)));
  if (!code) return result != kSuccess ? result : kInvalidImage;
  auto owned = std::make_unique<ModuleObject>();
  owned->context = current_context();
  owned->code = std::move(code);
  *module = owned.get();
  state().modules.push_back(std::move(owned));
  return kSuccess;
}

STANDIN_EXPORT result_t cuModuleGetFunction(function_t* function, module_t module,
                                            const char* name) {
  STANDIN_ENTER("cuModuleGetFunction");
  log_line(std::string("cuModuleGetFunction ") + (name ? name : "(null)"));
  if (result_t r = require_context()) return r;
  if (function == nullptr || name == nullptr) return kInvalidValue;
  auto& modules = state().modules;
  const bool live =
      std::any_of(modules.begin(), modules.end(), [&](const auto& m) { return m.get() == module; });
  if (!live) return kInvalidHandle;
  auto found = module->functions.find(name);
  if (found == module->functions.end()) {
    const std::vector<std::string> names = module->code->kernel_names();
    if (std::find(names.begin(), names.end(), name) == names.end()) return kNotFound;
    auto owned = std::make_unique<FunctionObject>();
    owned->module = module;
    owned->name = name;
    state().functions.insert(owned.get());
    found = module->functions.emplace(name, std::move(owned)).first;
  }
  *function = found->second.get();
  return kSuccess;
}

STANDIN_EXPORT result_t cuFuncSetAttribute(function_t function, FunctionAttribute attribute,
                                           int value) {
  STANDIN_ENTER("cuFuncSetAttribute");
  const bool known = state().functions.count(function) != 0;
  log_line("cuFuncSetAttribute " + (known ? function->name : std::string("(invalid)")) + " " +
           std::to_string(attribute) + " " + std::to_string(value));
  if (result_t r = require_context()) return r;
  if (!known) return kInvalidHandle;
  if (attribute != CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES) return kInvalidValue;
  const int device = function->module->context->device;
  const int limit = device_attribute(device, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN);
  if (value < 0 || value > limit) return kInvalidValue;
  function->max_dynamic_shared = value;
  return kSuccess;
}

STANDIN_EXPORT result_t cuLaunchKernel(function_t function, unsigned grid_x, unsigned grid_y,
                                       unsigned grid_z, unsigned block_x, unsigned block_y,
                                       unsigned block_z, unsigned shared_bytes, stream_t stream,
                                       void** args, void** extra) {
  STANDIN_ENTER("cuLaunchKernel");
  const bool known = state().functions.count(function) != 0;
  log_line("cuLaunchKernel " + (known ? function->name : std::string("(invalid)")) + " grid=" +
           dims_text(grid_x, grid_y, grid_z) + " block=" + dims_text(block_x, block_y, block_z) +
           " shared=" + std::to_string(shared_bytes) + " stream=" + stream_text(stream));
  if (result_t r = require_context()) return r;
  if (!known || function->module->context != current_context()) return kInvalidHandle;
  if (!usable_stream(stream)) return kInvalidHandle;
  if (extra != nullptr) return kInvalidValue;
  if (!grid_ok(grid_x, grid_y, grid_z) || !block_ok(block_x, block_y, block_z)) {
    return kInvalidValue;
  }
  if (shared_bytes > static_cast<unsigned>(function->max_dynamic_shared)) {
    return kInvalidValue;  // above 48 KiB only after cuFuncSetAttribute, and never past it
  }
  KernelLaunch launch;
  launch.grid = {grid_x, grid_y, grid_z};
  launch.block = {block_x, block_y, block_z};
  launch.shared_bytes = shared_bytes;
  launch.device = current_context()->device;
  // The driver copies argument values at enqueue time (a captured launch replays the values of
  // the capture); that needs the parameter sizes, which only an executor that reads the image
  // knows. Without them the caller's pointers are passed on.
  auto values = std::make_shared<KernelArguments>(
      copy_arguments(args, function->module->code->parameter_sizes(function->name)));
  return submit(
      stream,
      [function, launch, values](stream_t on, bool from_graph) mutable {
        launch.kernel = function->name;
        launch.args = values->pointers.empty() ? values->caller : values->pointers.data();
        launch.stream = on;
        StandinLaunch record{};
        std::snprintf(record.kernel, sizeof record.kernel, "%s", function->name.c_str());
        record.grid[0] = launch.grid.x;
        record.grid[1] = launch.grid.y;
        record.grid[2] = launch.grid.z;
        record.block[0] = launch.block.x;
        record.block[1] = launch.block.y;
        record.block[2] = launch.block.z;
        record.shared_bytes = launch.shared_bytes;
        record.stream = on;
        record.device = launch.device;
        record.from_graph = from_graph ? 1 : 0;
        state().launches.push_back(record);
        state().launch_counts.push_back(StandinCounts{});
        // Only modules loaded in counting mode fill the counts in.
        launch.extents =
            pointer_extents(launch.args, function->module->code->parameter_sizes(function->name));
        launch.counts = &state().launch_counts.back();
        return function->module->code->launch(launch);
      },
      "launch " + function->name);
}
