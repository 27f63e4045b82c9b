#include "cuda/kernel_disk_cache.h"

#include <cstdio>
#include <cstdlib>

#include "common/os/atomic_file.h"
#include "common/os/cache_dir.h"
#include "cuda/image_check.h"

namespace wispen::cuda_dl {

std::string kernel_cache_root() {
  if (const char* dir = std::getenv("WISPEN_CACHE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  const std::string home = os::user_cache_home();
  if (!home.empty()) return home + "/wispen_cache";
  return os::private_temp_directory("wispen_cache");
}

std::string kernel_cache_path(std::uint64_t disk_key, int cc_major, int cc_minor, int nvrtc_major,
                              int nvrtc_minor, bool cubin) {
  const std::string root = kernel_cache_root();
  if (root.empty()) return "";
  const std::string dir = root + "/kernels";
  os::make_directories(dir);
  char name[128];
  std::snprintf(name, sizeof name, "%016llx_nvrtc%d_%d_%s%d%d.%s",
                static_cast<unsigned long long>(disk_key), nvrtc_major, nvrtc_minor,
                cubin ? "sm" : "compute", cc_major, cc_minor, cubin ? "cubin" : "ptx");
  return dir + "/" + name;
}

std::optional<std::vector<char>> read_cached_image(const std::string& path, bool cubin) {
  if (path.empty()) return std::nullopt;
  std::optional<std::vector<char>> bytes = os::read_whole_file(path);
  if (!bytes || !is_complete_image(*bytes, cubin)) return std::nullopt;
  return bytes;
}

}  // namespace wispen::cuda_dl
