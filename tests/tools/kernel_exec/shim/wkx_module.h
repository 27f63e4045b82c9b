// Entry points of a kernel module, included after the kernel source. For kernel number i the
// module exports wkx_kernel_run_<i>, which runs one GPU thread of it with the launch's argument
// array (void** as cuLaunchKernel takes it, unpacked by the kernel's own parameter types), and
// wkx_kernel_params_<i>, which reports the parameter sizes so that the executor can check them
// against the device compiler's.
#ifndef WISPEN_KERNEL_EXEC_WKX_MODULE_H
#define WISPEN_KERNEL_EXEC_WKX_MODULE_H

#define WKX_EXPORT extern "C" __attribute__((visibility("default")))

namespace wkx {
template <unsigned... I>
struct index_list {};
template <unsigned N, unsigned... I>
struct make_index_list : make_index_list<N - 1, N - 1, I...> {};
template <unsigned... I>
struct make_index_list<0, I...> {
  typedef index_list<I...> type;
};

template <class... A, unsigned... I>
inline void invoke(void (*fn)(A...), void** args, index_list<I...>) {
  (void)args;
  fn(*static_cast<A*>(args[I])...);
}
template <class... A>
inline void invoke(void (*fn)(A...), void** args) {
  invoke(fn, args, typename make_index_list<sizeof...(A)>::type());
}
template <class... A>
inline unsigned parameter_sizes(void (*)(A...), unsigned long long* sizes, unsigned capacity) {
  const unsigned long long all[] = {0, sizeof(A)...};
  for (unsigned i = 0; i < sizeof...(A) && i < capacity; ++i) sizes[i] = all[i + 1];
  return sizeof...(A);
}
}  // namespace wkx

WKX_EXPORT unsigned wkx_module_abi(void) {
  return WKX_ABI_VERSION;
}
WKX_EXPORT void wkx_module_bind(const wkx_runtime* rt) {
  wkx::runtime = rt;
}

#define WKX_KERNEL_ENTRY(i, fn)                                                        \
  WKX_EXPORT void wkx_kernel_run_##i(wkx_thread_state* self, void** args) {            \
    wkx::tls_self = self;                                                              \
    wkx::invoke(fn, args);                                                             \
  }                                                                                    \
  WKX_EXPORT unsigned wkx_kernel_params_##i(unsigned long long* sizes, unsigned cap) { \
    return wkx::parameter_sizes(fn, sizes, cap);                                       \
  }

#endif
