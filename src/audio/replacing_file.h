// A file that replaces its target only once it is complete. Writers put their bytes into a
// temporary created exclusively beside the target (same directory, so the final rename is
// atomic on one file system); commit renames it over the target, and anything else removes it,
// so a failed or interrupted write never leaves a half-written file where a good one was. A
// symlinked target is followed: the file it points to is replaced, the link stays. The
// temporary is created with mode 0666 less the umask, as a plain create would be.
#pragma once

#include <string>

namespace wispen::audio {

class ReplacingFile {
 public:
  // Creates the temporary for `target`; throws "wispen/<component>: cannot open <target>..."
  // (the message passed as `open_error`) when the directory does not take one.
  ReplacingFile(const std::string& target, const char* component, const std::string& open_error);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Where the bytes go until commit.
  const std::string& temporary_path() const { return temporary_; }
  // Renames the temporary over the target; throws "wispen/<component>: cannot replace <target>"
  // (the temporary is removed then).
  void commit();
  // Removes the temporary; the target stays as it was.
  void discard() noexcept;

 private:
  std::string target_;
  std::string temporary_;
  const char* component_;
  bool pending_ = false;
};

}  // namespace wispen::audio
