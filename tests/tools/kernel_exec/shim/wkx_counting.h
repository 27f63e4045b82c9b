// The counting build of a kernel module. The host compiler instruments every load and store of
// the kernel code (its thread-sanitizer instrumentation, with atomics and function entries left
// out and reads before writes kept); this header defines the hooks that instrumentation calls,
// and they hand each access to the executor, which attributes it to a kernel parameter or to
// shared memory by its address. Mem-intrinsics become calls of memcpy/memmove/memset, which are
// defined here (hidden, so only this module's own calls reach them) and counted the same way.
// The hooks themselves are not instrumented.
#ifndef WISPEN_KERNEL_EXEC_WKX_COUNTING_H
#define WISPEN_KERNEL_EXEC_WKX_COUNTING_H

#define WKX_NOT_COUNTED __attribute__((no_sanitize("thread")))
#define WKX_HOOK extern "C" __attribute__((visibility("hidden"), used)) WKX_NOT_COUNTED

namespace wkx {
// The fiber pointer itself is the executor's bookkeeping, not kernel memory.
WKX_NOT_COUNTED inline void count_access(const void* p, unsigned long long bytes, int write,
                                         const void* site) {
  if (p == static_cast<const void*>(&tls_self) || tls_self == 0 || bytes == 0) return;
  runtime->access(tls_self, p, (unsigned)bytes, write, site);
}
}  // namespace wkx

#define WKX_COUNT_HOOKS(N)                                   \
  WKX_HOOK void __tsan_read##N(void* p) {                    \
    wkx::count_access(p, N, 0, __builtin_return_address(0)); \
  }                                                          \
  WKX_HOOK void __tsan_write##N(void* p) {                   \
    wkx::count_access(p, N, 1, __builtin_return_address(0)); \
  }                                                          \
  WKX_HOOK void __tsan_unaligned_read##N(void* p) {          \
    wkx::count_access(p, N, 0, __builtin_return_address(0)); \
  }                                                          \
  WKX_HOOK void __tsan_unaligned_write##N(void* p) {         \
    wkx::count_access(p, N, 1, __builtin_return_address(0)); \
  }                                                          \
  WKX_HOOK void __tsan_volatile_read##N(void* p) {           \
    wkx::count_access(p, N, 0, __builtin_return_address(0)); \
  }                                                          \
  WKX_HOOK void __tsan_volatile_write##N(void* p) {          \
    wkx::count_access(p, N, 1, __builtin_return_address(0)); \
  }

WKX_COUNT_HOOKS(1)
WKX_COUNT_HOOKS(2)
WKX_COUNT_HOOKS(4)
WKX_COUNT_HOOKS(8)
WKX_COUNT_HOOKS(16)
#undef WKX_COUNT_HOOKS

WKX_HOOK void __tsan_read_range(void* p, unsigned long size) {
  wkx::count_access(p, size, 0, __builtin_return_address(0));
}
WKX_HOOK void __tsan_write_range(void* p, unsigned long size) {
  wkx::count_access(p, size, 1, __builtin_return_address(0));
}
// Where this module's thread-local block (its static shared memory) is, for the calling OS
// thread; taking the address also makes the C library allocate the block.
extern "C" __attribute__((visibility("default"))) WKX_NOT_COUNTED const void* wkx_module_tls_anchor(
    void) {
  return &wkx::shared_anchor;
}

WKX_HOOK void __tsan_init(void) {}
WKX_HOOK void __tsan_func_entry(void*) {}
WKX_HOOK void __tsan_func_exit(void) {}
WKX_HOOK void __tsan_vptr_update(void**, void*) {}
WKX_HOOK void __tsan_vptr_read(void**) {}

WKX_HOOK void* memcpy(void* to, const void* from, size_t bytes) {
  wkx::count_access(from, bytes, 0, __builtin_return_address(0));
  wkx::count_access(to, bytes, 1, __builtin_return_address(0));
  wkx::runtime->move_bytes(to, from, bytes);
  return to;
}
WKX_HOOK void* memmove(void* to, const void* from, size_t bytes) {
  wkx::count_access(from, bytes, 0, __builtin_return_address(0));
  wkx::count_access(to, bytes, 1, __builtin_return_address(0));
  wkx::runtime->move_bytes(to, from, bytes);
  return to;
}
WKX_HOOK void* memset(void* to, int value, size_t bytes) {
  wkx::count_access(to, bytes, 1, __builtin_return_address(0));
  wkx::runtime->fill_bytes(to, value, bytes);
  return to;
}

#endif
