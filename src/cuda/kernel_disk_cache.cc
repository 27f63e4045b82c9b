#include "cuda/kernel_disk_cache.h"

#include <cstdio>
#include <cstdlib>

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

std::optional<os::PrivateDirectory> open_kernel_cache_folder() {
  const std::string root = kernel_cache_root();
  if (root.empty()) return std::nullopt;
  std::optional<os::PrivateDirectory> top = os::PrivateDirectory::open(root);
  if (!top) return std::nullopt;
  return top->open_subdirectory("kernels");
}

std::string kernel_cache_file_name(std::uint64_t disk_key, int cc_major, int cc_minor,
                                   int nvrtc_major, int nvrtc_minor, bool cubin) {
  char name[128];
  std::snprintf(name, sizeof name, "%016llx_nvrtc%d_%d_%s%d%d.%s",
                static_cast<unsigned long long>(disk_key), nvrtc_major, nvrtc_minor,
                cubin ? "sm" : "compute", cc_major, cc_minor, cubin ? "cubin" : "ptx");
  return name;
}

std::string kernel_cache_path(std::uint64_t disk_key, int cc_major, int cc_minor, int nvrtc_major,
                              int nvrtc_minor, bool cubin) {
  if (!open_kernel_cache_folder()) return "";
  return kernel_cache_root() + "/kernels/" +
         kernel_cache_file_name(disk_key, cc_major, cc_minor, nvrtc_major, nvrtc_minor, cubin);
}

CachedImage read_cached_image(const os::PrivateDirectory& folder, const std::string& name,
                              bool cubin) {
  os::FileRead file = folder.read_file(name, kMaxCachedImageBytes);
  CachedImage out;
  out.replaceable = file.state != os::FileState::refused;
  if (file.state == os::FileState::read && is_complete_image(file.bytes, cubin)) {
    out.image = std::move(file.bytes);
  }
  return out;
}

void store_cached_image(const os::PrivateDirectory& folder, const std::string& name,
                        const std::string& temp_name, const std::vector<char>& image) {
  folder.replace_file(name, temp_name, image.data(), image.size());
}

}  // namespace wispen::cuda_dl
