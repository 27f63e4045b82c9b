/*
 * Reserves a uniquely named empty file beside the resolved target, then either renames it over the
 * target or unlinks it. The pending_ flag is true only while the temporary is this object's to
 * remove, so destruction after a commit or discard does nothing. The constructor closes its
 * descriptor, so the bytes are written by reopening the temporary's path.
 */
#include "audio/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "audio/audio_types.h"

namespace wispen::audio {

namespace {

// The file a symlinked target names (the target itself otherwise, or when the link dangles).
std::string resolve_target(const std::string& target) {
  struct stat info {};
  // lstat examines the link itself; renaming onto an unresolved link would replace the link
  // instead of the file it names.
  if (::lstat(target.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return target;
  char* resolved = ::realpath(target.c_str(), nullptr);
  if (resolved == nullptr) return target;
  std::string result(resolved);
  std::free(resolved);
  return result;
}

std::string directory_prefix(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // The slash is kept: "out/a.wav" gives "out/", and a bare name gives an empty prefix, which
  // means the current directory.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

ReplacingFile::ReplacingFile(const std::string& target, const char* component,
                             const std::string& open_error)
    : target_(resolve_target(target)), component_(component) {
  // Refuse what cannot be replaced by a file before creating anything beside it.
  struct stat info {};
  if (::stat(target_.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw_audio_error(component_, open_error);
  }
  std::random_device seed;
  std::mt19937_64 random(seed());
  // For "out/a.wav" this is "out/.a.wav.part-", completed below by 16 hex digits.
  const std::string prefix = directory_prefix(target_) + "." + base_name(target_) + ".part-";
  for (int attempt = 0; attempt < 64; ++attempt) {
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    std::string candidate = prefix + suffix;
    // O_EXCL makes the create fail on an existing name, so a file that is already there is never
    // taken over.
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      temporary_ = std::move(candidate);
      pending_ = true;
      return;
    }
    // Only a name collision is worth another random name; other errors end the attempts.
    if (errno != EEXIST) break;
  }
  throw_audio_error(component_, open_error);
}

ReplacingFile::~ReplacingFile() {
  discard();
}

void ReplacingFile::commit() {
  if (!pending_) return;
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    discard();
    throw_audio_error(component_, "cannot replace " + target_);
  }
  // The temporary's name is gone after the rename, so the destructor must not unlink it.
  pending_ = false;
}

void ReplacingFile::discard() noexcept {
  if (!pending_) return;
  ::unlink(temporary_.c_str());
  pending_ = false;
}

}  // namespace wispen::audio
