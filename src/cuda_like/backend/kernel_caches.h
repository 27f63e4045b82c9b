// The caches in front of kernel compilation, alike in both backends. `get_function` serves a
// kernel by the caller's key without even generating its text (FunctionCache); on a miss the
// generated text goes to the backend's `compile_and_load` (its compile.h), which serves equal
// texts once per device (CompileCache), then tries the on-disk cache through `DiskKernel`, and
// only then compiles and stores the image for the next process. Everything runs under
// runtime_mutex, one kernel at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/os/private_directory.h"
#include "gpu_types.h"

namespace wispen {

// Produces the kernel text of the backend's dialect; runs under runtime_mutex, at most once per
// key.
using KernelSourceFactory = std::function<std::string()>;

// The kernel `name` of the text that `factory` generates for device handle `dev` (from
// ensure_device), compiled and loaded at the first request of key + name + device and served
// from memory afterwards without generating the text again. An empty factory throws
// std::bad_function_call; compile failures throw as compile_and_load does and cache nothing.
kernel_function_t get_function(const std::string& key, device_handle_t dev,
                               const KernelSourceFactory& factory, const char* name);

// The CompileCache key of kernel `name` of `source` for device handle `dev`.
std::string compile_cache_key(device_handle_t dev, const std::string& name,
                              const std::string& source);

// The CompileCache kernel of `key`, or null when there is none (nothing is inserted).
kernel_function_t compiled_kernel(const std::string& key);

// The CompileCache entry of `key`, inserted empty (null) when absent.
kernel_function_t& compile_cache_slot(const std::string& key);

// One compilation's use of the on-disk cache: the kernels folder is opened once, for the lookup
// of the image file and for writing a fresh image there. When the folder is not the user's alone
// the disk cache is off: nothing is read or written.
class DiskKernel {
 public:
  // Opens the folder and reads `file` (of the image kind `cubin`, see read_cached_image).
  DiskKernel(const std::string& file, bool cubin);

  // The kernel `name` from the cached image, or null when there is none or the backend refuses
  // it.
  kernel_function_t load(const std::string& name) const;

  // Writes `image` for the next process through a temporary file unique to this process, when
  // the file may be written (nothing there that must not be replaced).
  void store(const std::vector<char>& image) const;

 private:
  std::string file_;
  std::optional<os::PrivateDirectory> folder_;
  std::optional<std::vector<char>> image_;  // a whole image of the asked kind
  bool replaceable_ = true;                 // what is at the file may be written over
};

}  // namespace wispen
