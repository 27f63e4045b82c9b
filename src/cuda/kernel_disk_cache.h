// The on-disk kernel cache: one file per kernel text, name, NVRTC version, architecture and
// image kind, holding exactly the compiler's output. Its root is WISPEN_CACHE_DIR, else the
// user's own cache directory + "/wispen_cache", else a private per-user directory under the
// temporary directory; files live below it in "kernels".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wispen::cuda_dl {

// The cache root; "" when no directory safe from other users exists.
std::string kernel_cache_root();

// The full path of a cache file, "<root>/kernels/%016llx_nvrtc%d_%d_%s%d%d.%s" (disk key, NVRTC
// major and minor, "sm" or "compute", compute capability major and minor, "cubin" or "ptx").
// Creates the "kernels" directory (errors ignored); "" when there is no cache root.
std::string kernel_cache_path(std::uint64_t disk_key, int cc_major, int cc_minor, int nvrtc_major,
                              int nvrtc_minor, bool cubin);

// The image stored at `path` when the file holds a whole image of the given kind; nullopt for
// a missing, empty, truncated or foreign file.
std::optional<std::vector<char>> read_cached_image(const std::string& path, bool cubin);

}  // namespace wispen::cuda_dl
