/*
 * Picks per-user directories from the environment or the account entry and creates them on
 * request. Environment values count only when absolute, so a relative one falls through to the
 * next choice instead of depending on the working directory. The functions that choose a base path
 * create nothing.
 */
#include "common/os/cache_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/os/private_directory.h"

namespace wispen::os {
namespace {

bool is_absolute(const char* path) {
  return path != nullptr && path[0] == '/';
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string account_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no size to suggest, and 16384 bytes are used then. The strings of
  // `entry` lie in this buffer, so the home path is returned as a copy.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return "";
  }
  return is_absolute(found->pw_dir) ? std::string(found->pw_dir) : std::string();
}

}  // namespace

std::string user_cache_home() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); is_absolute(xdg)) return xdg;
  if (const char* home = std::getenv("HOME"); is_absolute(home))
    return std::string(home) + "/.cache";
  const std::string home = account_home();
  return home.empty() ? std::string() : home + "/.cache";
}

std::string temp_directory() {
  if (const char* tmp = std::getenv("TMPDIR"); is_absolute(tmp)) return tmp;
  return "/tmp";
}

bool make_directories(const std::string& path) {
  if (path.empty()) return false;
  // Searching from 1 skips a leading slash: "/a/b" makes "/a", then "/a/b" once no further slash
  // is found.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file too, so the final path is checked.
  return is_directory(path);
}

std::string private_temp_directory(const std::string& name) {
  const std::string path = temp_directory() + "/" + name + "-" + std::to_string(geteuid());
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return "";
  return PrivateDirectory::open_existing(path) ? path : "";
}

int process_id() {
  return static_cast<int>(getpid());
}

}  // namespace wispen::os
