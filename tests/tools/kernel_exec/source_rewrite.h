// The few rewrites a kernel source needs before the host compiler can take it:
// - `extern __shared__ T name[];` (dynamic shared memory, at any scope) becomes a thread-local
//   pointer to the executor's per-thread dynamic shared buffer, which all such declarations of a
//   block share, as on a GPU;
// - inline PTX of the asynchronous global-to-shared copy family (cp.async.ca/cg.shared.global
//   with an optional source size, cp.async.commit_group, cp.async.wait_group, cp.async.wait_all)
//   becomes calls of the shim; any other inline PTX is refused with its text.
// In a counting build (see wkx_counting.h) a declaration inside a function becomes a plain local
// pointer instead, so that the kernel's reads of it are not taken for shared-memory accesses (a
// declaration at namespace scope keeps its thread-local pointer, whose reads then count as
// 8-byte shared reads).
// Comments and string literals are left alone, and line breaks are kept, so compiler messages
// keep the original line numbers.
#ifndef WISPEN_TESTS_TOOLS_KERNEL_EXEC_SOURCE_REWRITE_H
#define WISPEN_TESTS_TOOLS_KERNEL_EXEC_SOURCE_REWRITE_H

#include <optional>
#include <string>

namespace wispen::kernel_exec {

// The rewritten source, or nullopt with the reason in `error`.
std::optional<std::string> rewrite_for_host(const std::string& source, std::string* error,
                                            bool counting = false);

}  // namespace wispen::kernel_exec

#endif
