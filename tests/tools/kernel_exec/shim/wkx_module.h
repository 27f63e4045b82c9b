// Entry points of a kernel module, included after the kernel source. For kernel number i the
// module exports wkx_kernel_run_<i>, which runs one GPU thread of it with the launch's argument
// array (void** as cuLaunchKernel takes it, unpacked by the kernel's own parameter types), and
// wkx_kernel_params_<i>, which reports the parameter sizes so that the executor can check them
// against the device compiler's.
#ifndef WISPEN_KERNEL_EXEC_WKX_MODULE_H
#define WISPEN_KERNEL_EXEC_WKX_MODULE_H

#define WKX_EXPORT extern "C" __attribute__((visibility("default")))

// Included after the kernel source, so every name here is one that its macros cannot hit.
namespace wkx {
template <unsigned... wkx_I>
struct index_list {};
template <unsigned wkx_N, unsigned... wkx_I>
struct make_index_list : make_index_list<wkx_N - 1, wkx_N - 1, wkx_I...> {};
template <unsigned... wkx_I>
struct make_index_list<0, wkx_I...> {
  typedef index_list<wkx_I...> type;
};

template <class... wkx_A, unsigned... wkx_I>
inline void invoke(void (*wkx_fn)(wkx_A...), void** wkx_args, index_list<wkx_I...>) {
  (void)wkx_args;
  wkx_fn(*static_cast<wkx_A*>(wkx_args[wkx_I])...);
}
template <class... wkx_A>
inline void invoke(void (*wkx_fn)(wkx_A...), void** wkx_args) {
  invoke(wkx_fn, wkx_args, typename make_index_list<sizeof...(wkx_A)>::type());
}
template <class... wkx_A>
inline unsigned parameter_sizes(void (*)(wkx_A...), unsigned long long* wkx_sizes,
                                unsigned wkx_capacity) {
  const unsigned long long wkx_all[] = {0, sizeof(wkx_A)...};
  for (unsigned wkx_i = 0; wkx_i < sizeof...(wkx_A) && wkx_i < wkx_capacity; ++wkx_i)
    wkx_sizes[wkx_i] = wkx_all[wkx_i + 1];
  return sizeof...(wkx_A);
}
}  // namespace wkx

WKX_EXPORT unsigned wkx_module_abi(void) {
  return WKX_ABI_VERSION;
}
WKX_EXPORT void wkx_module_bind(const wkx_runtime* wkx_rt) {
  wkx::runtime = wkx_rt;
}

#define WKX_KERNEL_ENTRY(i, fn)                                                                \
  WKX_EXPORT void wkx_kernel_run_##i(wkx_thread_state* wkx_self, void** wkx_args) {            \
    wkx::tls_self = wkx_self;                                                                  \
    wkx::invoke(fn, wkx_args);                                                                 \
  }                                                                                            \
  WKX_EXPORT unsigned wkx_kernel_params_##i(unsigned long long* wkx_sizes, unsigned wkx_cap) { \
    return wkx::parameter_sizes(fn, wkx_sizes, wkx_cap);                                       \
  }

#endif
