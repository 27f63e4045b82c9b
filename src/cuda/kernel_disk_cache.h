// The on-disk kernel cache: one file per kernel text, name, NVRTC version, architecture and
// image kind, holding exactly the compiler's output. Its root is WISPEN_CACHE_DIR, else the
// user's own cache directory + "/wispen_cache", else a private per-user directory under the
// temporary directory; files live below it in "kernels".
//
// The process loads and runs what it finds there, so the root and "kernels" are used only when
// each is a real directory (not a link) of the current user that neither group nor others may
// write (created with mode 0700 when missing); otherwise the disk cache is off and every kernel
// is compiled. A cache file is read only when it is a regular file of the user's, not a link,
// of at most kMaxCachedImageBytes; anything else at its name is neither read nor replaced.
// Nothing here waits, throws or prints: an unusable cache only costs compilations. The folder,
// file checks and keys serve both GPU backends; only the file names differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/os/private_directory.h"

namespace wispen::cuda_dl {

// Far above any kernel image; a larger file at a cache name is not read.
inline constexpr std::size_t kMaxCachedImageBytes = std::size_t{64} << 20;

// The cache root as chosen from the environment; "" when the user has neither a cache
// directory nor a private directory under the temporary directory.
std::string kernel_cache_root();

// The root's "kernels" folder, created when missing and opened for one lookup; nullopt when the
// root or the folder fails the checks above (the disk cache is then off).
std::optional<os::PrivateDirectory> open_kernel_cache_folder();

// The file name "%016llx_nvrtc%d_%d_%s%d%d.%s" (disk key, NVRTC major and minor, "sm" or
// "compute", compute capability major and minor, "cubin" or "ptx").
std::string kernel_cache_file_name(std::uint64_t disk_key, int cc_major, int cc_minor,
                                   int nvrtc_major, int nvrtc_minor, bool cubin);

// The full path "<root>/kernels/<file name>". Opens (and so creates) the "kernels" folder;
// "" when the disk cache is off.
std::string kernel_cache_path(std::uint64_t disk_key, int cc_major, int cc_minor, int nvrtc_major,
                              int nvrtc_minor, bool cubin);

// What a lookup found at a cache file's name.
struct CachedImage {
  std::optional<std::vector<char>> image;  // a whole image of the asked kind
  bool replaceable = true;  // false when something there must not be replaced (see above)
};

// Reads the cache file `name` of `folder`; `image` is empty for a missing, empty, truncated or
// foreign file and for anything the checks refuse.
CachedImage read_cached_image(const os::PrivateDirectory& folder, const std::string& name,
                              bool cubin);

// Writes `image` as the cache file `name` of `folder` through the temporary `temp_name`;
// failures are ignored (they only cost a compilation in a later process).
void store_cached_image(const os::PrivateDirectory& folder, const std::string& name,
                        const std::string& temp_name, const std::vector<char>& image);

}  // namespace wispen::cuda_dl

// Shared by both GPU backends' compile caches (their in-memory keys, disk keys and temporary
// names must agree, since they share the cache directory).
namespace wispen {

// Decimal a + "_" + decimal b: the joint of kernel keys and temporary-file suffixes.
std::string key_parts2(int a, int b);

// FNV-1a-64 over the source bytes, "\n" and the kernel name: the key of the disk cache file.
std::uint64_t kernel_disk_key(const std::string& source, const std::string& name);

}  // namespace wispen

// The disk cache under a name without a backend in it, for the pieces both backends share
// (src/cuda_like/backend), whose code names no backend.
namespace wispen::kernel_disk {
using cuda_dl::CachedImage;
using cuda_dl::open_kernel_cache_folder;
using cuda_dl::read_cached_image;
using cuda_dl::store_cached_image;
}  // namespace wispen::kernel_disk
