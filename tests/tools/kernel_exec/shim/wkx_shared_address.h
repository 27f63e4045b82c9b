// 32-bit shared-memory addresses, for the inline PTX that takes them (cp.async). The GPU's shared
// window is 32-bit; here shared memory is thread-local storage (static arrays) or the executor's
// per-thread buffer (dynamic), so a shared address is an encoded offset: bit 31 set, an offset
// into the dynamic buffer; clear, a signed 31-bit offset from an anchor in this module's
// thread-local block, which also holds every static shared array.
#ifndef WISPEN_KERNEL_EXEC_WKX_SHARED_ADDRESS_H
#define WISPEN_KERNEL_EXEC_WKX_SHARED_ADDRESS_H

namespace wkx {
static thread_local char shared_anchor;
inline unsigned encode_shared(const void* p) {
  const char* c = static_cast<const char*>(p);
  const char* dyn = static_cast<const char*>(dynamic_shared());
  if (c >= dyn && c < dyn + tls_self->block->dynamic_shared_window)
    return 0x80000000u | (unsigned)(c - dyn);
  long long off = c - &shared_anchor;
  if (off >= (1ll << 30) || off < -(1ll << 30)) trap("address is not in shared memory");
  return (unsigned)off & 0x7fffffffu;
}
inline void* decode_shared(unsigned a) {
  if (a & 0x80000000u) return static_cast<char*>(dynamic_shared()) + (a & 0x7fffffffu);
  long long off = (long long)((int)(a << 1) >> 1);  // sign-extend 31 bits
  return &shared_anchor + off;
}

// cp.async: the copy completes at once, so commit and wait have nothing left to do.
#ifndef WKX_COUNTING
inline void copy_async(unsigned shared_address, const void* global, unsigned bytes,
                       unsigned source_bytes) {
  char* dst = static_cast<char*>(decode_shared(shared_address));
  const char* src = static_cast<const char*>(global);
  for (unsigned i = 0; i < bytes; ++i) dst[i] = i < source_bytes ? src[i] : 0;
}
#else
// Counted as one access of each side at the copy's call site, as the GPU issues it.
__attribute__((no_sanitize("thread"))) inline void count_access(const void* p,
                                                                unsigned long long bytes, int write,
                                                                const void* site);
__attribute__((noinline, no_sanitize("thread"))) inline void copy_async(unsigned shared_address,
                                                                        const void* global,
                                                                        unsigned bytes,
                                                                        unsigned source_bytes) {
  char* dst = static_cast<char*>(decode_shared(shared_address));
  const unsigned kept = source_bytes < bytes ? source_bytes : bytes;
  count_access(global, kept, 0, __builtin_return_address(0));
  count_access(dst, bytes, 1, __builtin_return_address(0));
  runtime->move_bytes(dst, global, kept);
  runtime->fill_bytes(dst + kept, 0, bytes - kept);
}
#endif
}  // namespace wkx

inline size_t __cvta_generic_to_shared(const void* p) {
  return wkx::encode_shared(p);
}

#endif
