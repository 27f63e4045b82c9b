// The kernel tools' on-disk cache folder and the file primitives of its entries. The folder is
// WISPEN_KERNEL_EXEC_CACHE when set, else $XDG_CACHE_HOME/wispen/kernel_exec, else
// ~/.cache/wispen/kernel_exec; entries appear there only by an atomic rename, so processes that
// share the folder never read half a file.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_CACHE_FILES_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_CACHE_FILES_H

#include <cstdint>
#include <optional>
#include <string>

namespace wispen::kernel_exec {

// The cache directory in use (created on first use).
std::string host_cache_dir();

// FNV-1a's offset basis, and `h` with the field `s` mixed in, ended by a separator so that the
// fields "ab" + "c" hash apart from "a" + "bc".
constexpr std::uint64_t kFnvOffsetBasis = 1469598103934665603ull;
std::uint64_t fnv1a_field(std::uint64_t h, const std::string& s);

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

// Writes `contents` to a file of its own beside `path` and renames it onto `path`.
bool write_file_atomically(const std::string& path, const std::string& contents);

// Creates every missing folder of `path` (owner only).
void make_dirs(const std::string& path);

}  // namespace wispen::kernel_exec

#endif
