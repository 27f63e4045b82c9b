// Where per-user cache files may live. A cache that holds code the process will run (compiled
// GPU kernels) must sit where no other user can plant or swap files: the user's own cache
// directory, or, when the user has none, a private directory under the temporary directory
// that is created for the user alone. Whichever is chosen, it is used only through
// PrivateDirectory (private_directory.h), which refuses any that someone else could have made
// or changed.
#pragma once

#include <string>

namespace wispen::os {

// The user's cache directory: $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache
// (or the home of the user's account entry); "" when the user has no home.
std::string user_cache_home();

// The system temporary directory: $TMPDIR when it is an absolute path, else "/tmp".
std::string temp_directory();

// Creates `path` with any missing parents (new directories get mode 0700). True when `path` is
// a directory afterwards.
bool make_directories(const std::string& path);

// temp_directory() + "/" + name + "-" + the user id, created with mode 0700 when missing.
// Returns "" unless it passes the checks of PrivateDirectory (private_directory.h): a real
// directory (not a link) owned by the current user that neither group nor others may write.
std::string private_temp_directory(const std::string& name);

// The id of the current process.
int process_id();

}  // namespace wispen::os
