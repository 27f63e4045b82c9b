// Reads of a file mapping that survive the file shrinking underneath them. When another process
// truncates a file while it is mapped, a read of a page past the new end raises SIGBUS, which
// would end the process. A watched range is registered with one process-wide SIGBUS handler;
// for a fault inside a watched range the handler maps anonymous zero pages from the faulting
// page to the range's end (so the read, and every later one, sees zeros instead of faulting)
// and marks the range as changed. The reader finishes its work on the zeros and then checks the
// mark: a changed range means its result is not the file's content. Nothing unwinds through the
// reader's frames, so decoders written in C keep their state and free it as usual.
//
// A SIGBUS outside every watched range goes to the handler that was installed before ours (or
// ends the process as it would have without us). The handler is installed on the first watch
// and installed again on a later watch if someone has replaced it meanwhile.
#pragma once

#include <cstddef>

namespace wispen::os {

// One watched range; unwatches itself. Not copyable, movable.
class MappedReadGuard {
 public:
  MappedReadGuard() = default;
  MappedReadGuard(const MappedReadGuard&) = delete;
  MappedReadGuard& operator=(const MappedReadGuard&) = delete;
  MappedReadGuard(MappedReadGuard&& other) noexcept;
  MappedReadGuard& operator=(MappedReadGuard&& other) noexcept;
  ~MappedReadGuard() { unwatch(); }

  // Watches the pages of [base, base + bytes) (base page-aligned, as mmap returns it); false
  // when every slot of the process-wide table is taken or the handler cannot be installed, in
  // which case nothing is watched.
  bool watch(const void* base, std::size_t bytes);
  // Stops watching; the range must no longer be read. Safe on an unwatched guard.
  void unwatch() noexcept;
  // True once a read inside the range faulted and was served zeros.
  bool changed() const noexcept;

 private:
  int slot_ = -1;
};

// Ranges that can be watched at the same time in one process.
inline constexpr int kMaxWatchedRanges = 256;

}  // namespace wispen::os
