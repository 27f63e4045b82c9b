/* Test control of the stand-in CUDA driver (libwispen_cuda_standin.so). The library exports the
 * driver entry points that the module binds and, beside them, these functions, which tests
 * resolve with dlsym on the same library. Devices start from WISPEN_TEST_CUDA_DEVICES, a
 * comma-separated list of compute capabilities ("8.6,7.5"; empty for no device; unset for one
 * 8.6 device), read when the library loads. Everything here takes the driver's lock and may be
 * called from any thread. */
#ifndef WISPEN_CUDA_STANDIN_CONTROL_H_
#define WISPEN_CUDA_STANDIN_CONTROL_H_

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One kernel launch as the driver received it (also launches replayed from a graph). */
struct StandinLaunch {
  char kernel[128];      /* kernel name, truncated to 127 characters */
  unsigned grid[3];      /* grid x, y, z */
  unsigned block[3];     /* block x, y, z */
  unsigned shared_bytes; /* dynamic shared memory */
  void* stream;          /* stream handle, null for the default stream */
  int device;            /* ordinal of the device whose context was current */
  int from_graph;        /* 1 when replayed by cuGraphLaunch */
};

/* Device table: how many devices cuDeviceGetCount reports (at most 16; new ones are 8.6). */
void cuda_standin_set_device_count(int count);
/* Any device attribute, e.g. 75/76 compute capability, 8 and 97 shared memory per block
 * (plain and opt-in), 16 multiprocessor count, 38 L2 size. */
void cuda_standin_set_attribute(int ordinal, int attribute, int value);
/* The device handle cuDeviceGet returns for an ordinal (never equal to an ordinal), or -1. */
int cuda_standin_device_handle(int ordinal);

/* Failure injection: after `skip` further calls of the exported function `symbol` (for example
 * "cuLaunchKernel" or "cuMemAlloc_v2") succeed normally, the next `times` calls return `result`
 * without doing anything (`times` < 0: every later call). Replaces an earlier injection. */
void cuda_standin_fail(const char* symbol, int result, int skip, int times);
void cuda_standin_clear_failures(void);

/* Call counts per exported function, the readable call log (one line per call, with the
 * arguments that matter, e.g. "cuLaunchKernel wispen_k grid=4x2x1 block=256x1x1 shared=0
 * stream=0") and the launch records; cleared together. */
long cuda_standin_calls(const char* symbol);
size_t cuda_standin_log_size(void);
/* Line i of the log, valid until the next clear; null past the end. */
const char* cuda_standin_log_line(size_t i);
size_t cuda_standin_launch_count(void);
/* Copies launch record i into *out; 0 on success, -1 past the end. */
int cuda_standin_launch(size_t i, struct StandinLaunch* out);
void cuda_standin_clear_log(void);

/* The nodes of the graph instantiated last, in capture order: "launch <kernel>", "memset <bytes>",
 * "copy HtoD <bytes>", "copy DtoD <bytes>", "copy 2D", "event record", "graph launch",
 * "alloc <bytes>" and "free" (allocations and frees made while a relaxed capture was open; a
 * replayed alloc node fails with CUDA_ERROR_ILLEGAL_ADDRESS once its block has been freed).
 * Node i is valid until the next instantiation; null past the end. */
size_t cuda_standin_last_graph_size(void);
const char* cuda_standin_last_graph_node(size_t i);

/* Live allocations made through cuMemAlloc_v2 and cuMemHostAlloc and not yet freed. */
size_t cuda_standin_live_device_blocks(void);
size_t cuda_standin_live_host_blocks(void);

/* The next `count` successful cuEventElapsedTime calls report these times in order, whatever
 * the events measured; later calls measure again. Replaces an earlier script. */
void cuda_standin_script_elapsed_ms(const float* values, size_t count);

/* Images the default executor does not run (real PTX and cubins, anything that is not a kernel
 * image of the stand-in NVRTC) are refused by cuModuleLoadData with CUDA_ERROR_INVALID_IMAGE,
 * as a real driver refuses an image that is not its own. With `on` non-zero they are loaded as
 * listings instead: their kernels can be looked up and launched, and a launch checks its
 * arguments and is logged but runs nothing. For tests of the binding's bookkeeping only. */
void cuda_standin_list_foreign_images(int on);

/* Counting mode: while `on` is non-zero, kernel images loaded from now on run the executor's
 * counting build, and every launch of such a module records what its threads did to memory
 * (pointer parameters are those whose value lies in a live cuMemAlloc_v2 allocation, counted up
 * to its end). Modules loaded before keep their build. */
void cuda_standin_count_launches(int on);

#define STANDIN_COUNTED_PARAMS 32
/* The counts of one launch. */
struct StandinCounts {
  int counted; /* 0: the launch ran a module of the plain build, nothing below is set */
  int params;  /* kernel parameters (the first STANDIN_COUNTED_PARAMS are counted) */
  unsigned long long param_read[STANDIN_COUNTED_PARAMS];    /* global bytes, per parameter */
  unsigned long long param_written[STANDIN_COUNTED_PARAMS]; /* (0 for scalars) */
  unsigned long long shared_read, shared_written;
  unsigned long long warp_accesses;  /* warp-wide shared-memory accesses */
  unsigned long long wavefronts;     /* the wavefronts they needed */
  unsigned long long bank_conflicts; /* wavefronts beyond the conflict-free count */
  unsigned max_ways;                 /* worst access: ways of its bank conflict */
  unsigned long long blocks, barriers, max_block_barriers;
  unsigned long long param_distinct[STANDIN_COUNTED_PARAMS]; /* bytes touched, per parameter */
};
/* Copies the counts of launch record i into *out; 0 on success, -1 past the end. */
int cuda_standin_launch_counts(size_t i, struct StandinCounts* out);

/* Installs the executor for modules loaded from now on: a `wispen::cuda_standin::ModuleExecutor*`
 * made with new, which the driver then owns (module_executor.h); null restores the default
 * executor (kernel images run, other images as cuda_standin_list_foreign_images says). */
void cuda_standin_install_executor(void* executor);

#ifdef __cplusplus
}
#endif

#endif /* WISPEN_CUDA_STANDIN_CONTROL_H_ */
