// Stream capture in the stand-in driver as the conjugate-gradient inverse relies on it: fills,
// copies, event records and the allocations of a relaxed capture become graph nodes in enqueue
// order and run only when the graph is launched, once per launch; a freed block fails the
// replay instead of being written; unsafe calls in the global mode invalidate the capture; and
// failures injected at capture begin, end and instantiation return their code and change nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cuda/context.h"
#include "cuda/driver_api.h"
#include "cuda/gpu_wrappers.h"
#include "cuda/standin.h"

namespace wispen::cuda_dl {
namespace {

std::vector<std::string> last_graph() {
  auto* size = reinterpret_cast<std::size_t (*)()>(
      dlsym(test::standin().library, "cuda_standin_last_graph_size"));
  auto* node = reinterpret_cast<const char* (*)(std::size_t)>(
      dlsym(test::standin().library, "cuda_standin_last_graph_node"));
  EXPECT_NE(size, nullptr);
  EXPECT_NE(node, nullptr);
  std::vector<std::string> out;
  for (std::size_t i = 0; size != nullptr && node != nullptr && i < size(); ++i) {
    out.emplace_back(node(i));
  }
  return out;
}

std::vector<unsigned char> bytes_of(devptr_t d, std::size_t n) {
  std::vector<unsigned char> v(n);
  EXPECT_EQ(memcpyDtoH(v.data(), d, n), 0);
  return v;
}

struct Capture {
  stream_t stream = nullptr;
  Capture() { EXPECT_EQ(api().StreamCreate(&stream, 1), 0); }
  ~Capture() { api().StreamDestroy(stream); }
};

TEST(StandinCapture, FillsCopiesEventsAndAllocationsReplayInOrder) {
  ensure_device(0);
  devptr_t d = 0, e = 0;
  ASSERT_EQ(api().MemAlloc(&d, 16), 0);
  ASSERT_EQ(api().MemAlloc(&e, 16), 0);
  ASSERT_EQ(api().MemsetD8(d, 1, 16), 0);
  ASSERT_EQ(api().MemsetD8(e, 1, 16), 0);
  unsigned char host[16];
  std::memset(host, 5, sizeof host);
  event_t ev = nullptr;
  ASSERT_EQ(eventCreate(&ev), 0);
  Capture cap;
  ASSERT_EQ(api().StreamBeginCapture(cap.stream, CU_STREAM_CAPTURE_MODE_RELAXED), 0);
  devptr_t f = 0;
  ASSERT_EQ(api().MemAlloc(&f, 16), 0);  // allowed while a relaxed capture is open
  ASSERT_EQ(memsetD8Async(d, 3, 16, cap.stream), 0);
  ASSERT_EQ(memcpyDtoDAsync(e, d, 8, cap.stream), 0);
  ASSERT_EQ(memsetD8Async(d, 9, 4, cap.stream), 0);
  ASSERT_EQ(memcpyHtoDAsync(f, host, 16, cap.stream), 0);
  ASSERT_EQ(eventRecord(ev, cap.stream), 0);
  graph_t graph = nullptr;
  ASSERT_EQ(api().StreamEndCapture(cap.stream, &graph), 0);
  EXPECT_EQ(bytes_of(d, 16), std::vector<unsigned char>(16, 1));  // captured, not run
  graph_exec_t exec = nullptr;
  ASSERT_EQ(api().GraphInstantiate(&exec, graph, nullptr, nullptr, 0), 0);
  EXPECT_EQ(last_graph(), (std::vector<std::string>{"alloc 16", "memset 16", "copy DtoD 8",
                                                    "memset 4", "copy HtoD 16", "event record"}));
  std::memset(host, 6, sizeof host);  // the copy node reads the host memory when it runs
  ASSERT_EQ(graphLaunch(exec, cap.stream), 0);
  std::vector<unsigned char> want_d(16, 3), want_e(16, 1);
  std::fill(want_d.begin(), want_d.begin() + 4, 9);
  std::fill(want_e.begin(), want_e.begin() + 8, 3);
  EXPECT_EQ(bytes_of(d, 16), want_d);
  EXPECT_EQ(bytes_of(e, 16), want_e);
  EXPECT_EQ(bytes_of(f, 16), std::vector<unsigned char>(16, 6));
  // A second launch runs every node again, in the same order.
  ASSERT_EQ(api().MemsetD8(e, 1, 16), 0);
  ASSERT_EQ(graphLaunch(exec, cap.stream), 0);
  EXPECT_EQ(bytes_of(e, 16), want_e);
  // The block the graph allocated is gone: the replay fails before writing anything.
  ASSERT_EQ(api().MemFree(f), 0);
  ASSERT_EQ(api().MemsetD8(d, 0, 16), 0);
  EXPECT_EQ(graphLaunch(exec, cap.stream), 700);  // CUDA_ERROR_ILLEGAL_ADDRESS
  EXPECT_EQ(bytes_of(d, 16), std::vector<unsigned char>(16, 0));
  EXPECT_EQ(api().GraphExecDestroy(exec), 0);
  EXPECT_EQ(api().GraphDestroy(graph), 0);
  api().EventDestroy(ev);
  api().MemFree(d);
  api().MemFree(e);
}

// (mode, call): in the global and thread-local modes an allocation, a free or a synchronous
// copy is refused (900) and the capture ends without a graph (901); relaxed allows them.
TEST(StandinCapture, UnsafeCallsInvalidateAStrictCapture) {
  ensure_device(0);
  devptr_t d = 0;
  ASSERT_EQ(api().MemAlloc(&d, 16), 0);
  unsigned char host[16] = {};
  using Call = result_t (*)(devptr_t, unsigned char*);
  const std::vector<std::pair<const char*, Call>> calls = {
      {"alloc",
       [](devptr_t, unsigned char*) {
         devptr_t p = 0;
         const result_t r = api().MemAlloc(&p, 8);
         if (r == 0) api().MemFree(p);
         return r;
       }},
      {"free", [](devptr_t, unsigned char*) { return api().MemFree(0); }},
      {"copy", [](devptr_t p, unsigned char* h) { return memcpyDtoH(h, p, 16); }},
  };
  for (StreamCaptureMode mode : {CU_STREAM_CAPTURE_MODE_GLOBAL, CU_STREAM_CAPTURE_MODE_THREAD_LOCAL,
                                 CU_STREAM_CAPTURE_MODE_RELAXED}) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(name) + " mode " + std::to_string(mode));
      Capture cap;
      ASSERT_EQ(api().StreamBeginCapture(cap.stream, mode), 0);
      ASSERT_EQ(memsetD8Async(d, 2, 16, cap.stream), 0);
      const bool strict = mode != CU_STREAM_CAPTURE_MODE_RELAXED;
      EXPECT_EQ(call(d, host), strict ? 900 : 0);
      graph_t graph = reinterpret_cast<graph_t>(&host);
      EXPECT_EQ(api().StreamEndCapture(cap.stream, &graph), strict ? 901 : 0);
      EXPECT_EQ(graph == nullptr, strict);
      if (graph != nullptr) {
        EXPECT_EQ(api().GraphDestroy(graph), 0);
      }
    }
  }
  api().MemFree(d);
}

// (symbol, code): the injected failure is returned and the call does nothing.
TEST(StandinCapture, InjectedFailuresAtBeginEndAndInstantiate) {
  ensure_device(0);
  devptr_t d = 0;
  ASSERT_EQ(api().MemAlloc(&d, 16), 0);
  auto& s = test::standin();
  for (const char* symbol :
       {"cuStreamBeginCapture_v2", "cuStreamEndCapture", "cuGraphInstantiate_v2"}) {
    SCOPED_TRACE(symbol);
    Capture cap;
    s.fail(symbol, 900, 0, 1);
    const result_t begun = api().StreamBeginCapture(cap.stream, CU_STREAM_CAPTURE_MODE_RELAXED);
    EXPECT_EQ(begun, std::string(symbol) == "cuStreamBeginCapture_v2" ? 900 : 0);
    ASSERT_EQ(memsetD8Async(d, 4, 16, cap.stream), 0);  // runs now unless capturing
    graph_t graph = nullptr;
    const result_t ended = api().StreamEndCapture(cap.stream, &graph);
    if (begun != 0) {
      EXPECT_EQ(ended, 401);  // nothing to end
      EXPECT_EQ(bytes_of(d, 1)[0], 4);
    } else if (std::string(symbol) == "cuStreamEndCapture") {
      EXPECT_EQ(ended, 900);
      EXPECT_EQ(graph, nullptr);
      EXPECT_EQ(api().StreamEndCapture(cap.stream, &graph), 0);  // still open
      EXPECT_EQ(api().GraphDestroy(graph), 0);
    } else {
      ASSERT_EQ(ended, 0);
      graph_exec_t exec = nullptr;
      EXPECT_EQ(api().GraphInstantiate(&exec, graph, nullptr, nullptr, 0), 900);
      EXPECT_EQ(exec, nullptr);
      EXPECT_EQ(api().GraphDestroy(graph), 0);
    }
    s.clear_failures();
    ASSERT_EQ(api().MemsetD8(d, 0, 16), 0);
  }
  api().MemFree(d);
}

}  // namespace
}  // namespace wispen::cuda_dl
