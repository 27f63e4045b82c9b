// The kernel tools' cache folder and file primitives (see cache_files.h).
#include "cache_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wispen::kernel_exec {

// Chooses the cache folder from the environment and supplies the hashing and file steps for its
// entries. The choice is made and the folder created on the first call, so later changes to the
// environment have no effect; a variable set to an empty string counts as unset.
std::string host_cache_dir() {
  static const std::string dir = [] {
    std::string d;
    if (const char* c = std::getenv("WISPEN_KERNEL_EXEC_CACHE"); c && *c)
      d = c;
    else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
      d = std::string(x) + "/wispen/kernel_exec";
    else if (const char* h = std::getenv("HOME"); h && *h)
      d = std::string(h) + "/.cache/wispen/kernel_exec";
    else
      d = "/tmp/wispen-kernel-exec-" + std::to_string(getuid());
    make_dirs(d);
    return d;
  }();
  return dir;
}

std::uint64_t fnv1a_field(std::uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file_atomically(const std::string& path, const std::string& contents) {
  static std::atomic<unsigned> counter{0};
  // Process id and counter keep concurrent writers on separate files, and staying beside `path`
  // keeps the rename within one folder.
  const std::string tmp =
      path + ".tmp" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1));
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << contents;
    if (!out.good()) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  // The stream closed with its scope, so its buffer has been handed over before the name appears.
  if (std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

void make_dirs(const std::string& path) {
  // Tries each prefix in turn, "/a" then "/a/b"; a failing mkdir, as for an existing folder, is
  // ignored.
  for (std::size_t p = 1; p <= path.size(); ++p)
    if (p == path.size() || path[p] == '/') mkdir(path.substr(0, p).c_str(), 0700);
}

}  // namespace wispen::kernel_exec
