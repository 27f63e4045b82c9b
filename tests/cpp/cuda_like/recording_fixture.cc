#include "recording_fixture.h"

#include <dlfcn.h>

#include <memory>
#include <utility>

#include "cuda_like/tune.h"
#include "module_executor.h"
#include "window_arg.h"

namespace wispen::test {
namespace {

// These counts and widths must match the kernels' parameter lists, because launch() reads the
// arguments by them without a further check.
ParameterLayout framed_layout(std::string_view kernel) {
  if (kernel == "wispen_stft") return {4, {4, 4}};
  if (kernel == "wispen_mel") return {7, {4, 4}};
  if (kernel == "wispen_frames") return {3, {4, 4}};
  if (kernel == "wispen_rsplit") return {3, {4}};
  if (kernel == "wispen_smode") return {2, {4}};
  if (kernel == "wispen_melred") return {5, {8}};
  return {0, {}};
}

class RecordingModule final : public cuda_standin::LoadedModule {
 public:
  RecordingModule(std::vector<std::string> kernels, LayoutOf layout)
      : kernels_(std::move(kernels)), layout_(layout) {}
  std::vector<std::string> kernel_names() const override { return kernels_; }
  std::vector<std::size_t> parameter_sizes(std::string_view kernel) const override {
    const ParameterLayout p = layout_(kernel);
    // Pointers count as 8 bytes and come first, so wispen_stft yields 8, 8, 8, 8, 4, 4.
    std::vector<std::size_t> sizes(static_cast<std::size_t>(p.pointers), 8);
    sizes.insert(sizes.end(), p.ints.begin(), p.ints.end());
    return sizes;
  }
  cuda_dl::result_t launch(const cuda_standin::KernelLaunch& l) override {
    RecordedLaunch s;
    s.kernel = std::string(l.kernel);
    s.gx = l.grid.x;
    s.gy = l.grid.y;
    s.block = l.block.x;
    s.shared = l.shared_bytes;
    const ParameterLayout p = layout_(l.kernel);
    for (int i = 0; i < p.pointers; ++i) s.ptrs.push_back(*static_cast<const devptr_t*>(l.args[i]));
    for (std::size_t i = 0; i < p.ints.size(); ++i) {
      const void* a = l.args[static_cast<std::size_t>(p.pointers) + i];
      // Taking 8 bytes from a 4-byte argument would pick up bytes that are not part of it.
      s.ints.push_back(p.ints[i] == 8 ? *static_cast<const std::int64_t*>(a)
                                      : *static_cast<const std::int32_t*>(a));
    }
    recorded_launches().push_back(s);
    return 0;
  }

 private:
  std::vector<std::string> kernels_;
  LayoutOf layout_;
};

class RecordingExecutor final : public cuda_standin::ModuleExecutor {
 public:
  RecordingExecutor(std::vector<std::string> kernels, LayoutOf layout)
      : kernels_(std::move(kernels)), layout_(layout) {}
  // The image is ignored, so a load gives the same kernel names whatever was compiled.
  std::unique_ptr<cuda_standin::LoadedModule> load(const void*, int, cuda_dl::result_t*) override {
    return std::make_unique<RecordingModule>(kernels_, layout_);
  }

 private:
  std::vector<std::string> kernels_;
  LayoutOf layout_;
};

}  // namespace

std::vector<RecordedLaunch>& recorded_launches() {
  static std::vector<RecordedLaunch> all;
  return all;
}

void RecordingDriverTest::SetUp() {
  DriverTest::SetUp();
  install_ =
      reinterpret_cast<void (*)(void*)>(dlsym(standin().library, "cuda_standin_install_executor"));
  ASSERT_NE(install_, nullptr);
  recorded_launches().clear();
  install_(new RecordingExecutor(kernels_, layout_));
}

void RecordingDriverTest::TearDown() {
  // GoogleTest runs TearDown even after the assertion in SetUp has failed, and install_ is then
  // null.
  if (install_ != nullptr) install_(nullptr);
  if (cap_ > 0) standin().set_attribute(0, kOptInShared, cap_);
  DriverTest::TearDown();
}

void RecordingDriverTest::limit_shared(int bytes) {
  // Saved before the override so that TearDown can restore it. A second call in the same test
  // would save the lowered value, so call this once per test.
  cap_ = max_shared_per_block(ensure_device(0));
  standin().set_attribute(0, kOptInShared, bytes);
  clear_shape_hints();
}

FramedDriverTest::FramedDriverTest()
    : RecordingDriverTest({"wispen_stft", "wispen_mel", "wispen_frames", "wispen_rsplit",
                           "wispen_smode", "wispen_melred", "wispen_fft", "wispen_rfft"},
                          framed_layout) {}

WindowArg FramedDriverTest::named(WindowKind kind) {
  return named_window(kind);
}

}  // namespace wispen::test
