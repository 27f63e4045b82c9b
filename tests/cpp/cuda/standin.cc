#include "cuda/standin.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace wispen::test {
namespace {

// The slot's declared type drives the cast, so a signature in the struct must match the library's
// by hand.
template <typename Fn>
void bind(void* library, Fn& slot, const char* name) {
  slot = reinterpret_cast<Fn>(dlsym(library, name));
  // Stops at load time with the symbol's name, instead of a null call in some later test.
  if (slot == nullptr) throw std::runtime_error(std::string("stand-in lacks ") + name);
}

Standin load_standin() {
  Standin s;
  s.library = dlopen(kStandinPath, RTLD_NOW | RTLD_LOCAL);
  if (s.library == nullptr) throw std::runtime_error(dlerror());
  bind(s.library, s.set_device_count, "cuda_standin_set_device_count");
  bind(s.library, s.set_attribute, "cuda_standin_set_attribute");
  bind(s.library, s.device_handle, "cuda_standin_device_handle");
  bind(s.library, s.fail, "cuda_standin_fail");
  bind(s.library, s.clear_failures, "cuda_standin_clear_failures");
  bind(s.library, s.calls, "cuda_standin_calls");
  bind(s.library, s.log_size, "cuda_standin_log_size");
  bind(s.library, s.log_line, "cuda_standin_log_line");
  bind(s.library, s.launch_count, "cuda_standin_launch_count");
  bind(s.library, s.launch, "cuda_standin_launch");
  bind(s.library, s.clear_log, "cuda_standin_clear_log");
  bind(s.library, s.live_device_blocks, "cuda_standin_live_device_blocks");
  bind(s.library, s.list_foreign_images, "cuda_standin_list_foreign_images");
  s.list_foreign_images(1);
  // Being set is enough, even to an empty value; image listing is already on by then.
  if (std::getenv("WISPEN_TEST_CUDA_DEVICES") != nullptr) return s;  // the caller's table
  s.set_device_count(4);
  s.set_attribute(1, 75, 7);  // compute capability 7.5 ...
  s.set_attribute(1, 76, 5);
  s.set_attribute(1, 97, 65536);  // ... with its opt-in shared memory
  return s;
}

}  // namespace

// If loading throws, the static stays unset and the next call tries again.
Standin& standin() {
  static Standin s = load_standin();
  return s;
}

std::vector<std::string> Standin::log() const {
  std::vector<std::string> lines;
  for (std::size_t i = 0, n = log_size(); i < n; ++i) lines.emplace_back(log_line(i));
  return lines;
}

// A plain prefix match: "cuMemAlloc" also picks up "cuMemAlloc_v2" lines, and an empty prefix
// keeps every line.
std::vector<std::string> Standin::log_of(const std::string& prefix) const {
  std::vector<std::string> lines;
  for (const std::string& line : log()) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

std::vector<StandinLaunch> Standin::launches() const {
  std::vector<StandinLaunch> records(launch_count());
  for (std::size_t i = 0; i < records.size(); ++i) launch(i, &records[i]);
  return records;
}

}  // namespace wispen::test
