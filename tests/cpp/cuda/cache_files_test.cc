// Where the kernel cache lives and how its files are read and written: the root chosen from
// the environment, the private directory under the temporary directory, the all-or-nothing
// replacement and the whole-image checks that keep damaged files away from the driver.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/os/atomic_file.h"
#include "common/os/cache_dir.h"
#include "cuda/image_check.h"
#include "cuda/kernel_disk_cache.h"
#include "cuda/nvrtc_compile.h"
#include "cuda/scoped_env.h"
#include "cuda/temp_dir.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// The marker keeps a file that cannot be read apart from an empty one.
std::string text_of(const std::string& path) {
  const auto bytes = os::read_whole_file(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
}

// Uses lstat, so a link would show its own mode and not its target's. A missing path gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(CacheRoot, ChosenFromTheEnvironmentInOrder) {
  struct Case {
    std::optional<std::string> cache_dir, xdg, home;
    std::string expected;
  };
  // WISPEN_CACHE_DIR is used exactly as given, while the other two get a subdirectory appended. A
  // relative XDG_CACHE_HOME is passed over in favour of HOME.
  const std::vector<Case> cases = {
      {"/chosen/root", "/xdg", "/home/u", "/chosen/root"},
      {"", "/xdg", "/home/u", "/xdg/wispen_cache"},  // empty counts as unset
      {std::nullopt, "/xdg", "/home/u", "/xdg/wispen_cache"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.cache/wispen_cache"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.cache/wispen_cache"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    // All three variables are set in every case, with nullopt for unset, so the values of the
    // machine running the test do not decide the result.
    env.set("WISPEN_CACHE_DIR", c.cache_dir);
    env.set("XDG_CACHE_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(cuda_dl::kernel_cache_root(), c.expected);
  }
}

TEST(CacheRoot, FilePathsAreFormedBelowKernels) {
  TempDir dir;
  ScopedEnv env;
  env.set("WISPEN_CACHE_DIR", dir.path() + "/nested/root");
  // The key is padded to 16 hexadecimal digits, followed by the compiler version 13, 0. The flag
  // picks the ending: true gives sm86.cubin, and false, further down, gives compute75.ptx for 7,
  // 5.
  EXPECT_EQ(cuda_dl::kernel_cache_path(0xabcull, 8, 6, 13, 0, true),
            dir.path() + "/nested/root/kernels/0000000000000abc_nvrtc13_0_sm86.cubin");
  // Asking for the path has already created the directories, including the missing parents.
  EXPECT_TRUE(fs::is_directory(dir.path() + "/nested/root/kernels"));
  EXPECT_EQ(mode_of(dir.path() + "/nested/root/kernels"), 0700u);
  EXPECT_EQ(cuda_dl::kernel_cache_path(0xffffffffffffffffull, 7, 5, 12, 4, false),
            dir.path() + "/nested/root/kernels/ffffffffffffffff_nvrtc12_4_compute75.ptx");
}

TEST(PrivateTempDirectory, CreatedForTheUserAloneAndRefusedOtherwise) {
  TempDir tmp;
  ScopedEnv env;
  env.set("TMPDIR", tmp.path());
  // The effective user id is part of the name, so different users get different directories below
  // a shared temporary directory.
  const std::string expected = tmp.path() + "/cache-" + std::to_string(geteuid());
  EXPECT_EQ(os::private_temp_directory("cache"), expected);
  EXPECT_EQ(mode_of(expected), 0700u);
  EXPECT_EQ(os::private_temp_directory("cache"), expected);  // found again as it is

  const std::string open_to_all = tmp.path() + "/open-" + std::to_string(geteuid());
  fs::create_directory(open_to_all);
  // chmod sets the mode exactly, since the umask would normally have removed the write bits that
  // this case depends on.
  chmod(open_to_all.c_str(), 0777);
  EXPECT_EQ(os::private_temp_directory("open"), "");

  const std::string link = tmp.path() + "/link-" + std::to_string(geteuid());
  // The link leads to the directory accepted above, so only its being a link can cause the
  // refusal.
  fs::create_directory_symlink(expected, link);
  EXPECT_EQ(os::private_temp_directory("link"), "");

  std::ofstream(tmp.path() + "/file-" + std::to_string(geteuid())) << "x";
  EXPECT_EQ(os::private_temp_directory("file"), "");

  if (geteuid() == 0) {  // only root can hand a directory to someone else
    // The suffix is 0 because this branch runs only when the effective user id is 0. Mode 0700
    // leaves the owner as the one thing wrong.
    const std::string foreign = tmp.path() + "/foreign-0";
    fs::create_directory(foreign);
    chmod(foreign.c_str(), 0700);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(os::private_temp_directory("foreign"), "");
  }
}

TEST(AtomicFile, ReplacesWholeFilesAndNeverWritesThroughAnExistingTemporary) {
  TempDir dir;
  const std::string target = dir.path() + "/target", temp = dir.path() + "/target.tmp1_0";
  ASSERT_TRUE(os::replace_file_atomically(target, temp, "first", 5));
  // The same temporary name works twice only because the first replacement left nothing there; an
  // existing entry makes the call fail, as shown below.
  ASSERT_TRUE(os::replace_file_atomically(target, temp, "second", 6));
  EXPECT_EQ(text_of(target), "second");
  EXPECT_FALSE(fs::exists(temp));

  // Something already at the temporary name (here a link to another file) is not followed.
  const std::string victim = dir.path() + "/victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, temp);
  EXPECT_FALSE(os::replace_file_atomically(target, temp, "third", 5));
  EXPECT_EQ(text_of(victim), "keep");
  EXPECT_EQ(text_of(target), "second");
  EXPECT_TRUE(fs::is_symlink(temp));  // what it did not create, it does not remove

  // Missing parent directories are not created, so the call reports failure.
  EXPECT_FALSE(os::replace_file_atomically(dir.path() + "/missing/dir/file",
                                           dir.path() + "/missing/dir/tmp", "x", 1));
  EXPECT_FALSE(os::read_whole_file(dir.path() + "/missing").has_value());
}

TEST(ImageCheck, CompiledCubinIsWholeAndEveryCutOfItIsNot) {
  // Compiles a minimal kernel for architecture 8, 6, so the checks run on a real image rather than
  // a handmade one.
  const auto image = cuda_dl::compile_kernel_image(
      cuda_dl::require_nvrtc(),
      "extern \"C\" __global__ void wispen_test_cut(int* p) { *p = 1; }\n", "wispen_test_cut", 8,
      6);
  ASSERT_TRUE(image.cubin);
  EXPECT_TRUE(cuda_dl::is_complete_cubin(image.bytes));
  // The step grows with the size, going 0, 1, 2 and so on up to 8, then 10, 12, 14, 16, 19. Short
  // cuts are tested densely and long ones sparsely, which keeps the number of copies small.
  for (std::size_t size = 0; size < image.bytes.size(); size += 1 + size / 8) {
    const std::vector<char> cut(image.bytes.begin(), image.bytes.begin() + size);
    EXPECT_FALSE(cuda_dl::is_complete_cubin(cut)) << size;
  }
  // The growing step can jump over the cut that lacks just one byte, so that one is tested by
  // itself.
  std::vector<char> last_byte_missing(image.bytes.begin(), image.bytes.end() - 1);
  EXPECT_FALSE(cuda_dl::is_complete_cubin(last_byte_missing));
  EXPECT_FALSE(cuda_dl::is_complete_ptx(image.bytes));  // a cubin holds many NULs
}

TEST(ImageCheck, PtxEndsAtItsOnlyNul) {
  // Copies by length, so NUL characters inside the string are kept.
  auto bytes = [](const std::string& s) { return std::vector<char>(s.begin(), s.end()); };
  EXPECT_TRUE(cuda_dl::is_complete_ptx(bytes(std::string(".version 9.0\n", 13) + '\0')));
  EXPECT_FALSE(cuda_dl::is_complete_ptx(bytes(".version 9.0\n")));
  // The explicit length of 11 is needed because a plain literal would end at its first NUL. The
  // text does end in a NUL, but the earlier one makes it invalid.
  EXPECT_FALSE(cuda_dl::is_complete_ptx(bytes(std::string(".ver\0sion\n\0", 11))));
  EXPECT_FALSE(cuda_dl::is_complete_ptx({}));
  // The four ELF magic bytes alone are not a whole image. The literal is split because E is a
  // hexadecimal digit and would otherwise be read as part of the \x7f escape.
  EXPECT_FALSE(
      cuda_dl::is_complete_cubin(bytes("\x7f"
                                       "ELF")));
}

}  // namespace
}  // namespace wispen
