/*
 * Chooses the cache root, opens its "kernels" folder and moves images between memory and the files
 * there. Reads and writes go through the opened folder object, and an image is handed back only
 * after it passes the completeness check. File names combine a content hash, computed at the end
 * from kernel text and name, with the compiler version and target architecture.
 */
#include "cuda/kernel_disk_cache.h"

#include <cstdio>
#include <cstdlib>

#include "common/os/cache_dir.h"
#include "cuda/image_check.h"

namespace wispen::cuda_dl {

std::string kernel_cache_root() {
  // An empty variable counts as unset, so the search goes on to the user's cache directory.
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
  // Key 0x1f with NVRTC 12.4 and capability 8.6 gives "000000000000001f_nvrtc12_4_sm86.cubin" in
  // cubin mode. Zero padding keeps the key at 16 digits, and the longest possible result stays
  // well below 128 characters.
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
  // A truncated or foreign file that could be read yields no image but stays replaceable, so a
  // fresh compilation may overwrite it; only a refused entry blocks that.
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

namespace wispen {
namespace {

// The FNV-1a basis used by this module's content hashes (one digit shorter than the customary
// one; stored cache file names depend on it, so it stays).
constexpr std::uint64_t kFnvBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

std::uint64_t fnv1a(std::uint64_t hash, const std::string& bytes) {
  // The unsigned loop variable matters: a signed char of 0x80 or above would sign-extend and
  // change the upper bits of the hash, and so the file name.
  for (unsigned char c : bytes) hash = (hash ^ c) * kFnvPrime;
  return hash;
}

}  // namespace

std::string key_parts2(int a, int b) {
  return std::to_string(a) + "_" + std::to_string(b);
}

std::uint64_t kernel_disk_key(const std::string& source, const std::string& name) {
  // The newline keeps the boundary between text and name in the hash: "ab" + "c" and "a" + "bc"
  // feed different bytes.
  return fnv1a(fnv1a(fnv1a(kFnvBasis, source), "\n"), name);
}

}  // namespace wispen
