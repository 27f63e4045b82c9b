// The private directory that code caches live in: which directories it accepts, which files it
// reads, and that it writes only complete files of mode 0600 below the directory it opened,
// whatever is planted at a name or swapped in at the directory's path afterwards.
#include "common/os/private_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace wispen::os {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with everything in it afterwards.
class Scratch {
 public:
  // mkdtemp replaces the six X characters in the buffer it is given, so the pattern is a writable
  // string. If it fails, path_ stays empty and the destructor has nothing to remove.
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "wispen_private_dir-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  // The error_code overload reports a failed removal instead of throwing out of the destructor.
  // remove_all deletes a symbolic link itself and not what it points to, so planted links, even
  // the one to /dev/zero, are cleaned up without touching their targets.
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Serves as both user and group id in the chown calls. The tests that use it skip unless the
// effective user is 0, so this id differs from the one running them.
constexpr uid_t kOtherUser = 65534;  // "nobody"

// The stream is a temporary that is closed at the end of the statement, so the text is in the file
// before the function returns. An existing file is truncated first.
void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// shows that the file exists.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reports on a link itself rather than its target. The mask keeps the set-id and sticky bits
// beside the permission bits, so a test for 0700 also rules those out. If lstat fails, the zeroed
// structure gives mode 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

void make_dir(const std::string& path, mode_t mode) {
  fs::create_directory(path);
  // create_directory asks for 0777 less the umask. With a umask of 022 each directory would end up
  // 0755, and the 0770, 0703 and 01777 cases would no longer test a directory that others can
  // write.
  chmod(path.c_str(), mode);  // exact, whatever the umask
}

// Ways to prepare the entry at a directory's path, and whether it may be used.
struct DirectoryCase {
  const char* what;
  // Receives the scratch directory as well as the path under test, because the link cases need a
  // second place beside it.
  std::function<void(const Scratch&, const std::string& path)> prepare;
  bool accepted;
};

// Used for a top directory and again for a subdirectory, so a new case covers both. The sticky bit
// does not excuse world write access: 01777 is refused just like 0770. The missing entry is
// accepted because opening creates it.
std::vector<DirectoryCase> directory_cases() {
  return {
      {"missing (created)", [](const Scratch&, const std::string&) {}, true},
      {"mode 0700", [](const Scratch&, const std::string& p) { make_dir(p, 0700); }, true},
      {"mode 0755", [](const Scratch&, const std::string& p) { make_dir(p, 0755); }, true},
      {"group-writable 0770", [](const Scratch&, const std::string& p) { make_dir(p, 0770); },
       false},
      {"other-writable 0703", [](const Scratch&, const std::string& p) { make_dir(p, 0703); },
       false},
      {"world-writable sticky 01777",
       [](const Scratch&, const std::string& p) { make_dir(p, 01777); }, false},
      {"link to a private directory",
       [](const Scratch& s, const std::string& p) {
         // The target has mode 0700 and would be accepted if opened by its own name, so the
         // refusal can only come from the link.
         make_dir(s / "elsewhere", 0700);
         fs::create_directory_symlink(s / "elsewhere", p);
       },
       false},
      {"dangling link",
       [](const Scratch& s, const std::string& p) { fs::create_symlink(s / "nowhere", p); }, false},
      {"regular file", [](const Scratch&, const std::string& p) { write_text(p, "x"); }, false},
  };
}

TEST(PrivateDirectory, OpenAcceptsOnlyRealDirectoriesNoOneElseCanWrite) {
  for (const DirectoryCase& c : directory_cases()) {
    SCOPED_TRACE(c.what);
    // A new scratch directory for each case keeps a link or file planted by one from being seen by
    // the next.
    Scratch s;
    const std::string path = s / "root";
    c.prepare(s, path);
    std::optional<PrivateDirectory> dir = PrivateDirectory::open(path);
    EXPECT_EQ(dir.has_value(), c.accepted);
    if (dir) {
      // An accepted directory must also be usable. The last argument is the byte count, here 2 for
      // "ok".
      EXPECT_TRUE(dir->replace_file("probe", "probe.tmp", "ok", 2));
      EXPECT_EQ(text_of(path + "/probe"), "ok");
    }
    EXPECT_FALSE(fs::exists(s / "nowhere"));  // a link's target is never created
    // Only the link case makes this directory, so it may be absent. Where it exists, it must have
    // stayed empty, which shows that nothing was written through the link.
    EXPECT_TRUE(!fs::exists(s / "elsewhere") || fs::is_empty(s / "elsewhere"));
  }
}

TEST(PrivateDirectory, SubdirectoriesFollowTheSameRules) {
  for (const DirectoryCase& c : directory_cases()) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::optional<PrivateDirectory> top = PrivateDirectory::open(s / "root");
    ASSERT_TRUE(top.has_value());
    // The case is prepared after the parent is open, so the subdirectory is judged as it stands
    // when open_subdirectory is called.
    c.prepare(s, s / "root/kernels");
    std::optional<PrivateDirectory> sub = top->open_subdirectory("kernels");
    EXPECT_EQ(sub.has_value(), c.accepted);
    if (sub) {
      // 022 selects the write bits of group and others. An existing 0755 directory passes, since
      // 0755 & 022 is 0, while 0770 would leave 020.
      EXPECT_EQ(mode_of(s / "root/kernels") & 022, 0u);
      EXPECT_TRUE(sub->replace_file("probe", "probe.tmp", "ok", 2));
      EXPECT_EQ(text_of(s / "root/kernels/probe"), "ok");
    }
    EXPECT_FALSE(fs::exists(s / "nowhere"));
    EXPECT_TRUE(!fs::exists(s / "elsewhere") || fs::is_empty(s / "elsewhere"));
  }
  Scratch s;
  std::optional<PrivateDirectory> top = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(top.has_value());
  // A subdirectory name must be a single real component. An empty name, the directory itself, its
  // parent and a name containing a slash are all turned down.
  for (const char* name : {"", ".", "..", "a/b"}) {
    EXPECT_FALSE(top->open_subdirectory(name).has_value()) << name;
  }
}

TEST(PrivateDirectory, CreatesMissingParentsForTheUserAlone) {
  Scratch s;
  // The umask belongs to the whole process, so no ASSERT may return between this line and the one
  // that restores it.
  const mode_t old_umask = umask(0);  // even with nothing masked, nobody else gets access
  std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "a/b/c");
  // If the first open failed, sub is empty as well, so the one assertion after the umask is
  // restored covers both steps.
  std::optional<PrivateDirectory> sub = dir ? dir->open_subdirectory("kernels") : std::nullopt;
  umask(old_umask);
  ASSERT_TRUE(sub.has_value());
  for (const char* part : {"a", "a/b", "a/b/c", "a/b/c/kernels"}) {
    // With the umask at 0, a directory created with a wider mode would show it here. Each level is
    // checked, not just the last one.
    EXPECT_EQ(mode_of(s / part), 0700u) << part;
  }
  // Unlike open, open_existing leaves a missing directory missing.
  EXPECT_FALSE(PrivateDirectory::open_existing(s / "missing").has_value());
  EXPECT_FALSE(fs::exists(s / "missing"));
}

TEST(PrivateDirectory, AnotherUsersDirectoryIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand a directory to another user";
  Scratch s;
  // Mode 0700 passes the permission rule, so the owner is the only ground for refusing this
  // directory.
  make_dir(s / "theirs", 0700);
  ASSERT_EQ(chown((s / "theirs").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(PrivateDirectory::open(s / "theirs").has_value());
  std::optional<PrivateDirectory> top = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(top.has_value());
  make_dir(s / "root/kernels", 0777);
  ASSERT_EQ(chown((s / "root/kernels").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_FALSE(top->open_subdirectory("kernels").has_value());
}

// What is planted at a file's name, and what reading it gives.
struct FileCase {
  const char* what;
  std::function<void(const std::string& path, const Scratch&)> plant;
  FileState state;
  std::string bytes;  // when read
};

// Each case plants one entry at the name "file" and reads it back. Absent and refused are distinct
// results, and both come with no bytes. Opening a FIFO for reading normally blocks until a writer
// appears, and none does here, so a read that waited would hang the test.
TEST(PrivateDirectory, ReadsOnlyRegularFilesOfTheUserUpToTheCap) {
  constexpr std::size_t kCap = 4096;
  const std::vector<FileCase> cases = {
      {"nothing", [](const std::string&, const Scratch&) {}, FileState::absent, ""},
      {"small file", [](const std::string& p, const Scratch&) { write_text(p, "image"); },
       FileState::read, "image"},
      {"empty file", [](const std::string& p, const Scratch&) { write_text(p, ""); },
       FileState::read, ""},
      {"file at the cap",
       [](const std::string& p, const Scratch&) { write_text(p, std::string(kCap, 'c')); },
       FileState::read, std::string(kCap, 'c')},
      {"sparse file one byte over the cap",
       [](const std::string& p, const Scratch&) {
         write_text(p, "image");
         // Extending the file makes it 4097 bytes long, one over the cap, while only five were
         // written. The length decides, and the result holds no partial content.
         fs::resize_file(p, kCap + 1);
       },
       FileState::refused, ""},
      {"link to a file",
       [](const std::string& p, const Scratch& s) {
         // The target is an ordinary readable file, so the link alone causes the refusal.
         write_text(s / "target", "image");
         fs::create_symlink(s / "target", p);
       },
       FileState::refused, ""},
      {"link to /dev/zero",
       [](const std::string& p, const Scratch&) { fs::create_symlink("/dev/zero", p); },
       FileState::refused, ""},
      {"FIFO", [](const std::string& p, const Scratch&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       FileState::refused, ""},
      {"directory", [](const std::string& p, const Scratch&) { make_dir(p, 0700); },
       FileState::refused, ""},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    Scratch s;
    std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "root");
    ASSERT_TRUE(dir.has_value());
    c.plant(s / "root/file", s);
    const FileRead got = dir->read_file("file", kCap);
    // The states are compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(got.state), static_cast<int>(c.state));
    EXPECT_EQ(std::string(got.bytes.begin(), got.bytes.end()), c.bytes);
  }
  Scratch s;
  std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(dir.has_value());
  // This file really exists one level above the opened directory. A read that followed
  // "../outside" would return its text, and the expected state is refused, not absent.
  write_text(s / "outside", "secret");
  for (const char* name : {"", ".", "..", "../outside"}) {
    EXPECT_EQ(static_cast<int>(dir->read_file(name, kCap).state),
              static_cast<int>(FileState::refused))
        << name;
  }
}

TEST(PrivateDirectory, AnotherUsersFileIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand a file to another user";
  Scratch s;
  std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(dir.has_value());
  write_text(s / "root/file", "image");
  // Only the file changes owner. The directory around it still belongs to the user, so this
  // exercises the check on the file itself.
  ASSERT_EQ(chown((s / "root/file").c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(static_cast<int>(dir->read_file("file", 4096).state),
            static_cast<int>(FileState::refused));
}

TEST(PrivateDirectory, ReplacesWithPrivateFilesAndNeverWritesThroughAnExistingTemporary) {
  Scratch s;
  std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(dir.has_value());
  const mode_t old_umask = umask(0);
  // The result is kept in a variable so that the umask is restored before an assertion can leave
  // the test. With nothing masked, the 0600 checked below must come from how the file is created.
  const bool first = dir->replace_file("file", "file.tmp1_0", "first", 5);
  umask(old_umask);
  ASSERT_TRUE(first);
  EXPECT_EQ(mode_of(s / "root/file"), 0600u);
  ASSERT_TRUE(dir->replace_file("file", "file.tmp1_1", "second", 6));
  EXPECT_EQ(text_of(s / "root/file"), "second");
  // Both temporary names must be gone after success, leaving only the final file.
  EXPECT_FALSE(fs::exists(s / "root/file.tmp1_0"));
  EXPECT_FALSE(fs::exists(s / "root/file.tmp1_1"));

  // Something already at the temporary name (here a link to another file) is not followed,
  // and what this did not create it does not remove.
  write_text(s / "victim", "keep");
  fs::create_symlink(s / "victim", s / "root/file.tmp2_0");
  EXPECT_FALSE(dir->replace_file("file", "file.tmp2_0", "third", 5));
  EXPECT_EQ(text_of(s / "victim"), "keep");
  EXPECT_EQ(text_of(s / "root/file"), "second");
  EXPECT_TRUE(fs::is_symlink(s / "root/file.tmp2_0"));
  // Neither name may leave the directory. Relative to root, "../escaped" and "../tmp" would land
  // directly in the scratch directory, which is where the two checks below look.
  EXPECT_FALSE(dir->replace_file("../escaped", "tmp", "x", 1));
  EXPECT_FALSE(dir->replace_file("file", "../tmp", "x", 1));
  EXPECT_FALSE(fs::exists(s / "escaped"));
  EXPECT_FALSE(fs::exists(s / "tmp"));
}

TEST(PrivateDirectory, FilesAreReachedThroughTheOpenedDirectoryNotItsPath) {
  Scratch s;
  std::optional<PrivateDirectory> dir = PrivateDirectory::open(s / "root");
  ASSERT_TRUE(dir.has_value());
  // After the check, the path is made to lead somewhere else.
  fs::rename(s / "root", s / "moved");
  // The decoy is private and already holds a file of the same name, so code that went back to the
  // path would find a directory it accepts and read "planted".
  make_dir(s / "decoy", 0700);
  write_text(s / "decoy/file", "planted");
  fs::create_directory_symlink(s / "decoy", s / "root");

  // The directory that was opened, now called "moved", has no such file yet, so absent is the
  // right answer.
  EXPECT_EQ(static_cast<int>(dir->read_file("file", 4096).state),
            static_cast<int>(FileState::absent));
  ASSERT_TRUE(dir->replace_file("file", "file.tmp", "mine", 4));
  // The write lands in the renamed directory, and the decoy's file keeps its text.
  EXPECT_EQ(text_of(s / "moved/file"), "mine");
  EXPECT_EQ(text_of(s / "decoy/file"), "planted");
}

}  // namespace
}  // namespace wispen::os
