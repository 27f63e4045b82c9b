// Which kernel cache files the lookup trusts. A whole, valid image of the very kernel asked for
// is planted in cache layouts that another user could have made or changed, or at a name that
// holds something other than a file of the user's. The lookup must not load it: with the
// toolkit headers taken away the kernel (it includes cuda_fp16.h) cannot compile, so success
// there means the planted image was loaded, and a compile error means it was not. Then, with the
// headers back, the kernel compiles, and nothing anywhere in the test's directory has changed:
// no file was written beside the refused entries or through a link, and none was replaced.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cuda/compile.h"
#include "cuda/context.h"
#include "cuda/kernel_disk_cache.h"
#include "cuda/nvrtc_compile.h"
#include "cuda/scoped_env.h"
#include "cuda/standin.h"
#include "cuda/temp_dir.h"

namespace wispen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kName = "wispen_test_trust";
constexpr uid_t kOtherUser = 65534;  // "nobody"

// A kernel that needs the toolkit headers, with a text of its own per tag.
std::string half_source(const std::string& tag) {
  return "#include <cuda_fp16.h>\n// " + tag +
         "\nextern \"C\" __global__ void wispen_test_trust(__half* out) {"
         " out[0] = __float2half(3.0f); }\n";
}

void make_dir(const std::string& path, mode_t mode) {
  fs::create_directories(path);
  chmod(path.c_str(), mode);  // exact, whatever the umask
}

void write_bytes(const std::string& path, const std::vector<char>& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
  chmod(path.c_str(), 0600);
}

void give_away(const std::string& path) {
  ASSERT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0) << path;
}

// Every entry below `dir` (links not followed) with what would show a write or a replacement.
using Tree = std::map<std::string, std::tuple<unsigned, uid_t, long long, ino_t, long long>>;
Tree tree_of(const std::string& dir) {
  Tree tree;
  std::error_code ignored;
  for (const auto& e : fs::recursive_directory_iterator(dir, ignored)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    tree[e.path().string()] = {
        st.st_mode, st.st_uid, static_cast<long long>(st.st_size), st.st_ino,
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return tree;
}

// The roots a layout can be reached by; each sets its variable and clears those before it.
enum class Root { cache_dir, xdg, home };

// Makes the cache root `root` (created with `mode`) the one the binding chooses through `by`.
void choose_root(test::ScopedEnv& env, Root by, const std::string& base, const std::string& root) {
  env.set("WISPEN_CACHE_DIR",
          by == Root::cache_dir ? std::optional<std::string>(root) : std::nullopt);
  env.set("XDG_CACHE_HOME",
          by == Root::xdg ? std::optional<std::string>(base + "/xdg") : std::nullopt);
  env.set("HOME", base + "/home");
}

std::string root_path(Root by, const std::string& base) {
  switch (by) {
    case Root::cache_dir:
      return base + "/root";
    case Root::xdg:
      return base + "/xdg/wispen_cache";
    case Root::home:
      return base + "/home/.cache/wispen_cache";
  }
  return "";
}

// One planted layout: `build` makes it below `base`, planting `image` as the file `file` or
// something else at that name; `trusted` when the lookup may load it.
struct TrustCase {
  const char* what;
  Root by;
  std::function<void(const std::string& base, const std::string& root, const std::string& file,
                     const std::vector<char>& image)>
      build;
  bool trusted;
};

// A private root and kernels folder holding the image.
void private_layout(const std::string& root, const std::string& file,
                    const std::vector<char>& image) {
  make_dir(root, 0700);
  make_dir(root + "/kernels", 0700);
  write_bytes(root + "/kernels/" + file, image);
}

class CacheTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    test::standin().clear_failures();
    dev_ = ensure_device(0);  // compute capability 8.6
    int major = 0, minor = 0;
    cuda_dl::require_nvrtc().Version(&major, &minor);
    nvrtc_major_ = major;
    nvrtc_minor_ = minor;
  }

  // Plants each case in a directory of its own and checks that only trusted layouts are loaded.
  void check(const std::vector<TrustCase>& cases) {
    for (const TrustCase& c : cases) {
      SCOPED_TRACE(c.what);
      const std::string source = half_source(c.what);
      const std::vector<char> image =
          cuda_dl::compile_kernel_image(cuda_dl::require_nvrtc(), source, kName, 8, 6).bytes;
      const std::string file = cuda_dl::kernel_cache_file_name(kernel_disk_key(source, kName), 8, 6,
                                                               nvrtc_major_, nvrtc_minor_, true);
      test::TempDir base;
      test::ScopedEnv env;
      const std::string root = root_path(c.by, base.path());
      choose_root(env, c.by, base.path(), root);
      c.build(base.path(), root, file, image);
      if (HasFatalFailure()) return;
      const Tree before = tree_of(base.path());

      env.set("WISPEN_CUDA_HOME", "/nonexistent/toolkit");
      const std::string without_headers = error_of([&] { compile_and_load(dev_, source, kName); });
      if (c.trusted) {
        EXPECT_EQ(without_headers, "none");
      } else {
        EXPECT_EQ(without_headers.rfind("wispen kernel compile failed:\n", 0), 0u)
            << "the planted image was loaded";
        env.set("WISPEN_CUDA_HOME", std::nullopt);
        EXPECT_EQ(error_of([&] { compile_and_load(dev_, source, kName); }), "none");
      }
      EXPECT_EQ(tree_of(base.path()), before) << "something was written or replaced";
    }
  }

  static std::string error_of(const std::function<void()>& step) {
    try {
      step();
      return "none";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  device_handle_t dev_ = 0;
  int nvrtc_major_ = 0, nvrtc_minor_ = 0;
};

TEST_F(CacheTrust, OnlyFoldersPrivateToTheUserAreUsedWhicheverRootIsChosen) {
  using B = const std::string&;
  using I = const std::vector<char>&;
  const std::vector<TrustCase> cases = {
      {"private root from WISPEN_CACHE_DIR", Root::cache_dir,
       [](B, B root, B file, I image) { private_layout(root, file, image); }, true},
      {"private root under XDG_CACHE_HOME", Root::xdg,
       [](B, B root, B file, I image) { private_layout(root, file, image); }, true},
      {"private root under HOME", Root::home,
       [](B, B root, B file, I image) { private_layout(root, file, image); }, true},
      {"world-writable root", Root::cache_dir,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         chmod(root.c_str(), 0777);
       },
       false},
      {"group-writable root", Root::xdg,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         chmod(root.c_str(), 0770);
       },
       false},
      {"world-writable kernels folder", Root::home,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         chmod((root + "/kernels").c_str(), 0777);
       },
       false},
      {"group-writable kernels folder", Root::cache_dir,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         chmod((root + "/kernels").c_str(), 0730);
       },
       false},
      {"root is a link", Root::cache_dir,
       [](B base, B root, B file, I image) {
         private_layout(base + "/real", file, image);
         fs::create_directory_symlink(base + "/real", root);
       },
       false},
      {"kernels folder is a link", Root::home,
       [](B base, B root, B file, I image) {
         make_dir(root, 0700);
         make_dir(base + "/real_kernels", 0700);
         write_bytes(base + "/real_kernels/" + file, image);
         fs::create_directory_symlink(base + "/real_kernels", root + "/kernels");
       },
       false},
  };
  check(cases);
}

TEST_F(CacheTrust, OnlyRegularFilesOfTheUserWithinTheCapAreRead) {
  using B = const std::string&;
  using I = const std::vector<char>&;
  const std::vector<TrustCase> cases = {
      {"cache file is a link", Root::cache_dir,
       [](B base, B root, B file, I image) {
         private_layout(root, file, {});
         fs::remove(root + "/kernels/" + file);
         make_dir(base + "/elsewhere", 0700);
         write_bytes(base + "/elsewhere/image", image);
         fs::create_symlink(base + "/elsewhere/image", root + "/kernels/" + file);
       },
       false},
      {"FIFO at the file's name", Root::cache_dir,
       [](B, B root, B file, I) {
         private_layout(root, file, {});
         fs::remove(root + "/kernels/" + file);
         ASSERT_EQ(mkfifo((root + "/kernels/" + file).c_str(), 0600), 0);
       },
       false},
      {"link to /dev/zero at the file's name", Root::cache_dir,
       [](B, B root, B file, I) {
         private_layout(root, file, {});
         fs::remove(root + "/kernels/" + file);
         fs::create_symlink("/dev/zero", root + "/kernels/" + file);
       },
       false},
      {"sparse file over the cap that starts with the image", Root::cache_dir,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         fs::resize_file(root + "/kernels/" + file, cuda_dl::kMaxCachedImageBytes + 1);
       },
       false},
  };
  check(cases);
}

TEST_F(CacheTrust, NothingOfAnotherUserIsUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can hand files and folders to another user";
  using B = const std::string&;
  using I = const std::vector<char>&;
  const std::vector<TrustCase> cases = {
      {"root of another user", Root::cache_dir,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         give_away(root);
       },
       false},
      {"world-writable kernels folder of another user under HOME", Root::home,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         chmod((root + "/kernels").c_str(), 0777);
         give_away(root + "/kernels");
         give_away(root + "/kernels/" + file);
       },
       false},
      {"private kernels folder of another user", Root::xdg,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         give_away(root + "/kernels");
       },
       false},
      {"cache file of another user", Root::cache_dir,
       [](B, B root, B file, I image) {
         private_layout(root, file, image);
         give_away(root + "/kernels/" + file);
       },
       false},
  };
  check(cases);
}

TEST_F(CacheTrust, CreatedFoldersAndFilesArePrivate) {
  test::TempDir base;
  test::ScopedEnv env;
  env.set("WISPEN_CACHE_DIR", base.path() + "/new/root");
  const std::string source = half_source("created");
  const mode_t old_umask = umask(0);  // nothing masked: the modes are the cache's own
  const std::string error = error_of([&] { compile_and_load(dev_, source, kName); });
  umask(old_umask);
  ASSERT_EQ(error, "none");
  const std::string file = cuda_dl::kernel_cache_file_name(kernel_disk_key(source, kName), 8, 6,
                                                           nvrtc_major_, nvrtc_minor_, true);
  auto mode_of = [](const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode_of(base.path() + "/new"), 0700u);
  EXPECT_EQ(mode_of(base.path() + "/new/root"), 0700u);
  EXPECT_EQ(mode_of(base.path() + "/new/root/kernels"), 0700u);
  EXPECT_EQ(mode_of(base.path() + "/new/root/kernels/" + file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(base.path() + "/new/root/kernels"),
                          fs::directory_iterator()),
            1);  // no temporary left behind
}

}  // namespace
}  // namespace wispen
