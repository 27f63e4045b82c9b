// Shared state of the stand-in driver: the objects behind the opaque handles, the device table,
// allocations, the call log and failure injection. One recursive lock guards all of it; every
// exported function holds it for its whole call (STANDIN_ENTER). Work on streams runs at once,
// in order, when it is enqueued, unless the stream is capturing into a graph: then launches,
// fills, copies and event records become graph nodes in enqueue order, and allocations made
// while a relaxed capture is open are recorded as nodes too (at replay they check that the
// block the graph refers to is still allocated). In the global and thread-local capture modes
// allocations, frees and synchronous copies are refused and invalidate the capture, as a real
// driver refuses calls that are unsafe while capturing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cuda/driver_entry_points.h"
#include "module_executor.h"
#include "standin_control.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

// Every driver entry point the module binds is declared from the module's own table, so a
// definition here with other parameter types does not compile. The table names the driver's
// types unqualified, hence the using-directive (this library has no other global names).
using namespace ::wispen::cuda_dl;
#define STANDIN_DECLARE_ENTRY(member, symbol, fallback, params) \
  STANDIN_EXPORT result_t symbol params;
WISPEN_CUDA_DRIVER_ENTRY_POINTS(STANDIN_DECLARE_ENTRY)
#undef STANDIN_DECLARE_ENTRY

namespace wispen::cuda_standin {

// Result codes the stand-in returns (the driver's numbering).
enum : result_t {
  kSuccess = 0,
  kInvalidValue = 1,
  kOutOfMemory = 2,
  kNotInitialized = 3,
  kNoDevice = 100,
  kInvalidDevice = 101,
  kInvalidImage = 200,
  kInvalidContext = 201,
  kNoBinaryForDevice = 209,
  kInvalidPtx = 218,
  kInvalidHandle = 400,
  kIllegalState = 401,
  kNotFound = 500,
  kIllegalAddress = 700,
  kLaunchOutOfResources = 701,
  kLaunchTimeout = 702,
  kLaunchFailed = 719,
  kNotSupported = 801,
  kCaptureUnsupported = 900,
  kCaptureInvalidated = 901,
  kUnknown = 999,
};

// Work enqueued on a stream; runs with the stream it finally executes on.
using Operation = std::function<result_t(stream_t stream, bool from_graph)>;

}  // namespace wispen::cuda_standin

struct wispen::cuda_dl::ContextObject {
  int device = 0;  // ordinal
};
struct wispen::cuda_dl::ModuleObject {
  ContextObject* context = nullptr;
  std::unique_ptr<wispen::cuda_standin::LoadedModule> code;
  std::map<std::string, std::unique_ptr<FunctionObject>> functions;
};
struct wispen::cuda_dl::FunctionObject {
  ModuleObject* module = nullptr;
  std::string name;
  int max_dynamic_shared = 49152;
};
struct wispen::cuda_dl::StreamObject {
  ContextObject* context = nullptr;
  GraphObject* capture = nullptr;  // graph being captured into, or null
  int capture_mode = 0;            // StreamCaptureMode of the open capture
  bool capture_invalidated = false;
};
struct wispen::cuda_dl::EventObject {
  ContextObject* context = nullptr;
  bool recorded = false;
  std::chrono::steady_clock::time_point when;
};
struct wispen::cuda_dl::GraphObject {
  std::vector<wispen::cuda_standin::Operation> nodes;
  std::vector<std::string> kinds;  // beside `nodes`: "launch <kernel>", "memset <bytes>", ...
};
struct wispen::cuda_dl::GraphExecObject {
  std::vector<wispen::cuda_standin::Operation> nodes;
};

namespace wispen::cuda_standin {

inline constexpr int kMaxDevices = 16;

struct DeviceRecord {
  device_t handle = 0;
  std::map<int, int> attributes;
  std::unique_ptr<ContextObject> primary;  // made by the first retain
};

struct Injection {
  result_t result = 0;
  long skip = 0;
  long times = 0;  // < 0: forever
};

struct State {
  std::recursive_mutex mutex;
  bool initialised = false;
  int device_count = 1;
  std::vector<DeviceRecord> devices;  // kMaxDevices records; the first device_count are visible
  std::map<std::uintptr_t, std::size_t> device_blocks;  // start -> size
  std::map<void*, std::size_t> host_blocks;
  std::map<StreamObject*, std::unique_ptr<StreamObject>> streams;
  std::map<EventObject*, std::unique_ptr<EventObject>> events;
  std::map<GraphObject*, std::unique_ptr<GraphObject>> graphs;
  std::map<GraphExecObject*, std::unique_ptr<GraphExecObject>> execs;
  std::vector<std::unique_ptr<ModuleObject>> modules;  // never unloaded
  std::set<const FunctionObject*> functions;
  std::unique_ptr<ModuleExecutor> executor;
  bool list_foreign_images = false;  // cuda_standin_list_foreign_images
  std::map<std::string, Injection> injections;
  std::map<std::string, long> calls;
  std::vector<std::string> log;
  std::vector<StandinLaunch> launches;
  std::vector<StandinCounts> launch_counts;  // beside `launches`
  bool count_launches = false;               // cuda_standin_count_launches
  std::deque<float> scripted_elapsed;        // cuda_standin_script_elapsed_ms, used up in order
  std::vector<std::string> last_graph;       // node kinds of the graph instantiated last
};

State& state();
// The executor the driver starts with: kernel images run on the kernel executor; any other
// image is refused as a real driver refuses a foreign one, or only listed while
// list_foreign_images is on.
std::unique_ptr<ModuleExecutor> make_default_executor();
// The calling thread's current context (cuCtxSetCurrent), or null.
ContextObject*& current_context();

// Holds the driver lock for one call, counts it and applies an injected failure.
class Entry {
 public:
  explicit Entry(const char* symbol);
  result_t injected() const { return injected_; }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  result_t injected_ = 0;
};

#define STANDIN_ENTER(symbol)                           \
  ::wispen::cuda_standin::Entry standin_entry_(symbol); \
  if (standin_entry_.injected() != 0) return standin_entry_.injected()

// Checks shared by the entry points.
result_t require_initialised();
result_t require_context();  // initialised and a context current
DeviceRecord* device_by_handle(device_t handle);
int device_compute_capability(int ordinal);  // e.g. 86
// A stream usable in the current context: null or a live stream of that context.
bool usable_stream(stream_t stream);
// Whether [address, address + bytes) lies inside one live device allocation.
bool device_range(devptr_t address, std::size_t bytes);
// Runs `op` on `stream` now, or appends it to the graph the stream is capturing as a node of
// kind `kind`.
result_t submit(stream_t stream, Operation op, std::string kind);
// For calls that are unsafe while a capture is open (allocations, frees, synchronous copies):
// kCaptureUnsupported when a stream captures in the global or thread-local mode, which also
// invalidates that capture; kSuccess otherwise.
result_t refuse_unsafe_during_capture();
// Appends a node of kind `kind` running `op` to every graph a relaxed capture is filling.
void record_in_relaxed_captures(const Operation& op, const std::string& kind);

void log_line(std::string line);
std::string stream_text(stream_t stream);

}  // namespace wispen::cuda_standin
