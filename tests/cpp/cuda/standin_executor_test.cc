// The stand-in driver's executor seam, as an executor that really runs kernels will use it:
// images go to the installed executor, checked launches reach the loaded module with their
// geometry and device, and argument values are copied when a launch is enqueued, so a graph
// replays the values it captured.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <vector>

#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/nvrtc_compile.h"
#include "cuda/standin.h"
#include "module_executor.h"

namespace wispen::cuda_standin {
namespace {

using cuda_dl::api;

struct Seen {
  std::vector<int> first_arguments;
  std::vector<KernelLaunch> launches;
  std::vector<const void*> images;
};

class RecordingModule final : public LoadedModule {
 public:
  explicit RecordingModule(Seen& seen) : seen_(seen) {}
  std::vector<std::string> kernel_names() const override { return {"wispen_exec_add"}; }
  std::vector<std::size_t> parameter_sizes(std::string_view) const override {
    return {sizeof(int), sizeof(cuda_dl::devptr_t)};
  }
  cuda_dl::result_t launch(const KernelLaunch& launch) override {
    seen_.first_arguments.push_back(*static_cast<const int*>(launch.args[0]));
    seen_.launches.push_back(launch);
    return 0;
  }

 private:
  Seen& seen_;
};

class RecordingExecutor final : public ModuleExecutor {
 public:
  explicit RecordingExecutor(Seen& seen) : seen_(seen) {}
  std::unique_ptr<LoadedModule> load(const void* image, int, cuda_dl::result_t*) override {
    seen_.images.push_back(image);
    return std::make_unique<RecordingModule>(seen_);
  }

 private:
  Seen& seen_;
};

TEST(StandinExecutor, LaunchesReachTheInstalledExecutorWithCopiedArguments) {
  using InstallFn = void (*)(void*);
  auto install =
      reinterpret_cast<InstallFn>(dlsym(test::standin().library, "cuda_standin_install_executor"));
  ASSERT_NE(install, nullptr);
  Seen seen;
  install(new RecordingExecutor(seen));

  ensure_device(1);
  const char image[] = "any image the executor understands";
  cuda_dl::module_t mod = nullptr;
  ASSERT_EQ(api().ModuleLoadData(&mod, image), 0);
  install(nullptr);  // later loads use the default executor again; this module keeps its own
  ASSERT_EQ(seen.images, std::vector<const void*>{image});
  cuda_dl::function_t fn = nullptr;
  ASSERT_EQ(api().ModuleGetFunction(&fn, mod, "wispen_exec_add"), 0);
  EXPECT_NE(api().ModuleGetFunction(&fn, mod, "wispen_other"), 0);
  ASSERT_EQ(api().ModuleGetFunction(&fn, mod, "wispen_exec_add"), 0);

  int value = 5;
  cuda_dl::devptr_t out = 0;
  void* args[] = {&value, &out};
  ASSERT_EQ(api().LaunchKernel(fn, 3, 2, 1, 64, 1, 1, 0, nullptr, args, nullptr), 0);

  cuda_dl::stream_t stream = nullptr;
  ASSERT_EQ(api().StreamCreate(&stream, 0), 0);
  value = 6;
  ASSERT_EQ(api().StreamBeginCapture(stream, cuda_dl::CU_STREAM_CAPTURE_MODE_GLOBAL), 0);
  ASSERT_EQ(api().LaunchKernel(fn, 1, 1, 1, 32, 1, 1, 0, stream, args, nullptr), 0);
  cuda_dl::graph_t graph = nullptr;
  ASSERT_EQ(api().StreamEndCapture(stream, &graph), 0);
  value = 7;  // after the capture: the graph keeps 6
  cuda_dl::graph_exec_t exec = nullptr;
  ASSERT_EQ(api().GraphInstantiate(&exec, graph, nullptr, nullptr, 0), 0);
  ASSERT_EQ(api().GraphLaunch(exec, stream), 0);
  ASSERT_EQ(api().GraphLaunch(exec, stream), 0);

  EXPECT_EQ(seen.first_arguments, (std::vector<int>{5, 6, 6}));
  ASSERT_EQ(seen.launches.size(), 3u);
  EXPECT_EQ(seen.launches[0].kernel, "wispen_exec_add");
  EXPECT_EQ(seen.launches[0].grid.x, 3u);
  EXPECT_EQ(seen.launches[0].grid.y, 2u);
  EXPECT_EQ(seen.launches[0].block.x, 64u);
  EXPECT_EQ(seen.launches[0].device, 1);
  EXPECT_EQ(seen.launches[2].stream, stream);
  const auto records = test::standin().launches();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[records.size() - 1].from_graph, 1);
  EXPECT_EQ(records[records.size() - 3].from_graph, 0);

  api().GraphExecDestroy(exec);
  api().GraphDestroy(graph);
  api().StreamDestroy(stream);
}

// Images the stand-in cannot run (the real compiler's cubins and PTX) are refused as a real
// driver refuses an image that is not its own, unless a test asks for them to be listed.
TEST(StandinExecutor, ForeignImagesAreRefusedUnlessListingIsAskedFor) {
  ensure_device(0);
  const std::vector<char> cubin =
      cuda_dl::compile_kernel_image(
          cuda_dl::require_nvrtc(),
          "extern \"C\" __global__ void wispen_test_foreign(int* p) { *p = 1; }\n",
          "wispen_test_foreign", 8, 6)
          .bytes;
  const char ptx[] =
      ".version 9.0\n.target sm_86\n.address_size 64\n"
      ".visible .entry wispen_test_foreign_ptx()\n{\n\tret;\n}\n";
  struct Listing {  // puts the setting of these tests back on every exit
    ~Listing() { test::standin().list_foreign_images(1); }
  } restore;
  cuda_dl::module_t mod = nullptr;
  test::standin().list_foreign_images(0);
  EXPECT_EQ(api().ModuleLoadData(&mod, cubin.data()), 200);  // CUDA_ERROR_INVALID_IMAGE
  EXPECT_EQ(api().ModuleLoadData(&mod, ptx), 200);
  test::standin().list_foreign_images(1);
  EXPECT_EQ(api().ModuleLoadData(&mod, cubin.data()), 0);
  EXPECT_EQ(api().ModuleLoadData(&mod, ptx), 0);
}

}  // namespace
}  // namespace wispen::cuda_standin
