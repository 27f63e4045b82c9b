// Mapped files: what open() refuses without waiting, reads of a file truncated while it is
// mapped (zeros and the changed mark instead of SIGBUS), and SIGBUS outside the mappings still
// reaching whoever handled it before. Tests that install signal handlers or fault on purpose
// run in forked children, with an alarm so that a hang fails instead of stalling.
#include "common/os/mapped_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "common/os/mapped_read_guard.h"

namespace wispen::os {
namespace {

using testing::run_in_forked_child;

constexpr std::size_t kFileBytes = 16 * 4096 + 100;

// A fresh directory under the test temp dir, removed with its files at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "wispen_mapped_XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(path_.c_str());
  }
  std::string file(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Writes `bytes` bytes, byte i = (i * 7 + 1) & 0xFF (never 0 at multiples of 256).
void write_pattern(const std::string& path, std::size_t bytes) {
  std::vector<unsigned char> data(bytes);
  for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>((i * 7 + 1) & 0xFF);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, data.data(), bytes), static_cast<ssize_t>(bytes));
  ::close(fd);
}

unsigned char pattern_byte(std::size_t i) {
  return static_cast<unsigned char>((i * 7 + 1) & 0xFF);
}

// Index of the first byte of the mapping that differs from the pattern over [0, valid) and
// from zero after it; -1 when none.
std::int64_t first_wrong_byte(const MappedFile& file, std::size_t valid) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(file.size()); ++i) {
    const unsigned char expected = i < valid ? pattern_byte(i) : 0;
    if (file.data()[i] != expected) return static_cast<std::int64_t>(i);
  }
  return -1;
}

TEST(MappedFile, OpensOnlyRegularFilesAndNeverWaits) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string empty = dir.file("empty");
  write_pattern(empty, 0);
  const std::string regular = dir.file("regular");
  write_pattern(regular, kFileBytes);
  struct Case {
    std::string path;
    MappedFile::Opened expected;
  };
  const std::vector<Case> cases = {
      {fifo, MappedFile::Opened::NotRegular},  // no writer: a blocking open would wait
      {dir.path(), MappedFile::Opened::NotRegular},
      {"/dev/null", MappedFile::Opened::NotRegular},
      {dir.path() + "/missing", MappedFile::Opened::Unmapped},
      {empty, MappedFile::Opened::Unmapped},
      {"", MappedFile::Opened::Unmapped},
      {regular, MappedFile::Opened::Mapped},
  };
  for (const Case& c : cases) {
    const int result = run_in_forked_child(
        [&] {
          MappedFile file;
          return static_cast<int>(file.open(c.path));
        },
        20);
    EXPECT_EQ(result, static_cast<int>(c.expected)) << c.path;
  }
  MappedFile file;
  ASSERT_EQ(file.open(regular), MappedFile::Opened::Mapped);
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(kFileBytes));
  EXPECT_EQ(first_wrong_byte(file, kFileBytes), -1);
  EXPECT_FALSE(file.changed());
}

TEST(MappedFile, TruncatedWhileMappedReadsZerosAndReportsTheChange) {
  TempDir dir;
  const std::string path = dir.file("cut");
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5000}, std::size_t{3 * 4096}}) {
    write_pattern(path, kFileBytes);
    MappedFile file;
    ASSERT_EQ(file.open(path), MappedFile::Opened::Mapped);
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    // Bytes below the cut keep the file's content, the rest of the cut page is zero as the
    // kernel fills it, and the pages after it read as zeros instead of faulting.
    EXPECT_EQ(first_wrong_byte(file, cut), -1) << cut;
    EXPECT_TRUE(file.changed()) << cut;
    file.close();
    EXPECT_TRUE(file.changed()) << "the mark outlives the mapping";
  }
  // A file that only grows does not fault and is not reported.
  write_pattern(path, kFileBytes);
  MappedFile file;
  ASSERT_EQ(file.open(path), MappedFile::Opened::Mapped);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_EQ(::write(fd, "more", 4), 4);
  ::close(fd);
  EXPECT_EQ(first_wrong_byte(file, kFileBytes), -1);
  EXPECT_FALSE(file.changed());
}

TEST(MappedFile, ThreadsFaultingInTheirOwnMappingsAtOnceAreEachServed) {
  TempDir dir;
  const std::string path = dir.file("shared");
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    write_pattern(path, kFileBytes);
    std::vector<MappedFile> files(kThreads);
    for (MappedFile& file : files) ASSERT_EQ(file.open(path), MappedFile::Opened::Mapped);
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    std::atomic<int> ready{0};
    std::vector<std::int64_t> wrong(kThreads, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        wrong[t] = first_wrong_byte(files[t], 4096);
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
      EXPECT_EQ(wrong[t], -1) << round << " " << t;
      EXPECT_TRUE(files[t].changed()) << round << " " << t;
    }
  }
}

TEST(MappedFile, MoreOpenFilesThanGuardSlotsAreReadIntoMemory) {
  TempDir dir;
  const std::string path = dir.file("many");
  write_pattern(path, kFileBytes);
  std::vector<MappedFile> files(kMaxWatchedRanges + 3);
  for (MappedFile& file : files) ASSERT_EQ(file.open(path), MappedFile::Opened::Mapped);
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  int changed = 0;
  for (const MappedFile& file : files) {
    // A guarded mapping reads zeros (and says so); a copy read before the cut keeps it all.
    if (first_wrong_byte(file, 0) == -1) {
      EXPECT_TRUE(file.changed());
      ++changed;
    } else {
      EXPECT_EQ(first_wrong_byte(file, kFileBytes), -1);
      EXPECT_FALSE(file.changed());
    }
  }
  EXPECT_EQ(changed, kMaxWatchedRanges);
}

// A handler of the test's own that ends the child with a code of its own.
void exit_43(int, siginfo_t*, void*) {
  _exit(43);
}

void install_exit_43() {
  struct sigaction action {};
  action.sa_sigaction = &exit_43;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, nullptr);
}

// Maps `path` without a guard and reads past the end it is then truncated to: a real SIGBUS
// outside every watched range. Returns only when the fault was survived.
int fault_outside_the_guards(const std::string& path) {
  write_pattern(path, kFileBytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  void* view = ::mmap(nullptr, kFileBytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED || ::truncate(path.c_str(), 0) != 0) return 98;
  return static_cast<const volatile unsigned char*>(view)[8 * 4096];
}

TEST(MappedReadGuard, FaultsOutsideTheMappingsReachThePreviousHandler) {
  TempDir dir;
  const std::string guarded = dir.file("guarded");
  const std::string other = dir.file("other");
  write_pattern(guarded, kFileBytes);
  // With the disposition found at start (the default, or a sanitizer's report, which exits or
  // aborts as its options say), the process ends exactly as it does without a guard.
  const int unguarded = run_in_forked_child([&] { return fault_outside_the_guards(other); });
  EXPECT_NE(unguarded, 0);
  EXPECT_EQ(run_in_forked_child([&] {
              MappedFile file;
              if (file.open(guarded) != MappedFile::Opened::Mapped) return 97;
              return fault_outside_the_guards(other);
            }),
            unguarded);
  // A handler installed before ours is called.
  EXPECT_EQ(run_in_forked_child([&] {
              install_exit_43();
              MappedFile file;
              if (file.open(guarded) != MappedFile::Opened::Mapped) return 97;
              return fault_outside_the_guards(other);
            }),
            43);
  // A handler installed after ours replaces it; the next open installs ours again in front of
  // it, so a truncated mapping is served while other faults still reach that handler.
  EXPECT_EQ(run_in_forked_child([&] {
              MappedFile first;
              if (first.open(guarded) != MappedFile::Opened::Mapped) return 97;
              first.close();
              install_exit_43();
              MappedFile file;
              if (file.open(guarded) != MappedFile::Opened::Mapped) return 97;
              if (::truncate(guarded.c_str(), 0) != 0) return 96;
              if (first_wrong_byte(file, 0) != -1 || !file.changed()) return 95;
              return fault_outside_the_guards(other);
            }),
            43);
}

}  // namespace
}  // namespace wispen::os
