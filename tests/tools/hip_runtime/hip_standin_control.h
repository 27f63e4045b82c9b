/* Test control of the stand-in HIP runtime (libwispen_hip_standin.so). Beside the 36 runtime
 * entry points the module binds, the library exports these functions, which tests resolve with
 * dlsym. Devices come from WISPEN_TEST_HIP_DEVICES, read when the library loads: a
 * comma-separated list of architecture names as the runtime reports them
 * ("gfx90a:sramecc+:xnack-,gfx1030"; empty for no device; unset for one
 * "gfx90a:sramecc+:xnack-" device). Device i is named "Stand-in HIP device i". */
#ifndef WISPEN_HIP_STANDIN_CONTROL_H_
#define WISPEN_HIP_STANDIN_CONTROL_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One kernel launch as the runtime ran it (also launches replayed from a graph). */
struct HipStandinLaunch {
  char kernel[128];      /* kernel name, truncated to 127 characters; "" for a made-up handle */
  unsigned grid[3];      /* grid x, y, z */
  unsigned block[3];     /* block x, y, z */
  unsigned shared_bytes; /* dynamic shared memory */
  void* stream;          /* stream handle, null for the default stream */
  int device;            /* the device selected on the launching thread */
  int from_graph;        /* 1 when replayed by hipGraphLaunch */
};

/* Any device attribute (hipDeviceGetAttribute); 74, the opt-in shared memory per block, starts
 * at 65536 on every device. */
void hip_standin_set_attribute(int ordinal, int attribute, int value);

/* The next `times` calls (< 0: every later call) of the exported function `symbol` return
 * `result` without doing anything. Replaces an earlier injection. */
void hip_standin_fail(const char* symbol, int result, int times);
/* The same after letting the next `skip` calls of `symbol` through. */
void hip_standin_fail_after(const char* symbol, int result, int skip, int times);

/* Calls per exported function since the library loaded or the last clear. */
long hip_standin_calls(const char* symbol);
void hip_standin_clear_calls(void);

/* The call log (one line per launch as it is enqueued: "hipModuleLaunchKernel wispen_k
 * grid=4x2x1 block=256x1x1 shared=0 stream=0"; one per stream creation "hipStreamCreateWithFlags
 * <stream> <flags>", capture begin "hipStreamBeginCapture <stream> <mode>", capture end
 * "hipStreamEndCapture <stream>", instantiation "hipGraphInstantiate <N> nodes", graph launch
 * "hipGraphLaunch stream=<stream>", stream wait "hipStreamWaitEvent <stream>" and allocation
 * "hipMalloc <bytes>") and the launch
 * records (as the launches run, graph replays included), in order; cleared together.
 * A log line stays valid until the next clear; null past the end. hip_standin_launch copies
 * record i into *out: 0 on success, -1 past the end. */
size_t hip_standin_log_size(void);
const char* hip_standin_log_line(size_t i);
size_t hip_standin_launch_count(void);
int hip_standin_launch(size_t i, struct HipStandinLaunch* out);
void hip_standin_clear_log(void);

/* The nodes of the graph instantiated last, in capture order: "launch <kernel>", "memset <bytes>",
 * "copy HtoD <bytes>", "copy DtoD <bytes>", "copy 2D", "event record", "graph launch",
 * "alloc <bytes>" and "free" (allocations and frees made while a relaxed capture was open). A
 * node text stays valid until the next instantiation; null past the end. */
size_t hip_standin_last_graph_size(void);
const char* hip_standin_last_graph_node(size_t i);

/* Device blocks allocated by hipMalloc and not yet freed. */
size_t hip_standin_live_device_blocks(void);

/* The last launch: grid x, y, z, block x, y, z and shared bytes into out[0..6]. */
void hip_standin_last_launch(unsigned out[7]);

/* The last 2-D copy parameter record as the runtime received it, 128 bytes. */
void hip_standin_last_copy(void* record_out);

/* The device last selected by hipSetDevice on the calling thread (0 before any). */
int hip_standin_current_device(void);

#ifdef __cplusplus
}
#endif

#endif /* WISPEN_HIP_STANDIN_CONTROL_H_ */
