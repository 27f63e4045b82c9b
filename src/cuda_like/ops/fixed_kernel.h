// Kernels whose text depends on the precision alone (the dB, Griffin-Lim, conjugate-gradient
// and inverse-CQT helpers): each is generated once per process and kept, so that a warm call
// does no text work before its function-cache lookup.
#pragma once

#include "codegen/kernels/kernel_contract.h"
#include "cuda_like/backend/kernel_caches.h"
#include "cuda_like/ops/real_precision.h"
#include "kernel_dialect.h"

namespace wispen {

using FixedKernelGenerator = codegen::GeneratedKernel (*)(Precision, const codegen::Backend&);

// The text and launch contract of `generate` for the Real instance, generated on first use.
template <typename Real, FixedKernelGenerator generate>
const codegen::GeneratedKernel& fixed_kernel() {
  static const codegen::GeneratedKernel k = generate(compute_precision<Real>(), kernel_dialect());
  return k;
}

// The loaded function of that kernel on device handle `dev`.
template <typename Real, FixedKernelGenerator generate>
kernel_function_t fetch_fixed_kernel(device_handle_t dev) {
  const codegen::GeneratedKernel& k = fixed_kernel<Real, generate>();
  return get_function(
      k.key, dev, [&k] { return k.source; }, k.launch.entry.c_str());
}

}  // namespace wispen
