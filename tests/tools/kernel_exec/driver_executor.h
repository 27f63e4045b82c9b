// The kernel executor behind the stand-in CUDA driver: cuModuleLoadData on a kernel image (from
// the stand-in NVRTC, bare or dressed as a cubin) loads it into the executor, cuLaunchKernel runs
// it there. Images of any other kind (real PTX or cubins) go to the fallback executor.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_DRIVER_EXECUTOR_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_DRIVER_EXECUTOR_H

#include <memory>

#include "module_executor.h"

namespace wispen::kernel_exec {

std::unique_ptr<cuda_standin::ModuleExecutor> make_driver_executor(
    std::unique_ptr<cuda_standin::ModuleExecutor> fallback);

}  // namespace wispen::kernel_exec

// Text of the last failed module load or launch on the calling thread (compiler output, the
// deadlock report, ...), for tests that want more than the driver's result code; "" if none.
extern "C" __attribute__((visibility("default"))) const char* wispen_kernel_exec_last_failure(void);

#endif
