// FFI targets of the constant-Q family: wispen_cqt, wispen_cqt_adjoint, wispen_icqt_direct,
// wispen_icqt_cg, wispen_chroma and wispen_chroma_adjoint. Each impl parses the output text
// (where it has one), looks up the plan by plan_key, runs its checks and picks the double
// driver when the deciding buffer (the signal, or the coefficients for the inverses) is F64 or
// C128. The chroma targets' n_chroma attribute is bound but unused: the plan's count rules.
#include <complex>
#include <cstdint>
#include <string_view>

#include "engine/cqt/chroma.h"
#include "engine/cqt/cqt_adjoint.h"
#include "engine/cqt/cqt_forward.h"
#include "engine/cqt/icqt.h"
#include "jax/ffi_buffers.h"
#include "jax/ffi_cqt_checks.h"
#include "jax/ffi_cqt_registry.h"
#include "jax/ffi_handler_frame.h"
#include "jax/ffi_target_table.h"
#include "jax/output_kind.h"

namespace wispen::jax {
namespace {

// Carries constant-Q calls from XLA's call frame to the numeric kernels. A handler binds the
// frame's buffers and attributes and passes them to its impl, which looks up the plan, wraps the
// buffers in views, validates them, narrows the counts and chooses float or double. A typed driver
// then hands the kernel raw pointers, dimensions and the bank of that precision. The validator
// must run before a plan half is dereferenced or a count is cast, because nothing later tests
// them. The impl's local plan shares ownership of the halves, which keeps the banks' memory alive
// until the kernel returns.
template <class Real>
const CqtBankSet<Real>& banks(const CqtForward& plan) {
  if constexpr (sizeof(Real) == 8) {
    return plan.banks_f64;
  } else {
    return plan.banks_f32;
  }
}

// The cascade points into the plan's banks, so the plan must outlive the call. The result is
// passed as Real whatever the kind, and kind is the argument that tells the kernel which one was
// asked for. eps is narrowed with the rest: 1e-50 survives in double but becomes 0 in float.
template <class Real>
void cqt_typed(const BufferView& x, const BufferView& C, const CqtForward& plan,
               std::int32_t n_bins, std::int64_t frames, OutputKind kind, double eps) {
  cqt_kernel<Real>(x.operand<Real>(), x.dims[0], x.dims[1],
                   banks<Real>(plan).cascade(plan.n_levels), frames, n_bins, kind,
                   static_cast<Real>(eps), C.result<Real>());
}

// This kernel takes x before g, and n_bins before frames, unlike chroma_adjoint_kernel and
// cqt_kernel respectively. Both operands are read as Real and the counts convert implicitly, so
// the compiler would not catch a swap.
template <class Real>
void cqt_adjoint_typed(const BufferView& g, const BufferView& x, const BufferView& gx,
                       const CqtForward& plan, std::int32_t n_bins, std::int64_t frames,
                       OutputKind kind, double eps) {
  cqt_adjoint_kernel<Real>(x.operand<Real>(), g.operand<Real>(), x.dims[0], x.dims[1],
                           banks<Real>(plan).cascade(plan.n_levels), n_bins, frames, kind,
                           static_cast<Real>(eps), gx.result<Real>());
}

// The class list and count travel as a pair. chroma_validate has ensured that the count is at
// least 1; registration ensured that the list covers the octaves' bins and that its values lie
// below the count.
template <class Real>
void chroma_typed(const BufferView& x, const BufferView& C, const CqtForward& plan,
                  std::int32_t n_bins, std::int64_t frames) {
  chroma_kernel<Real>(x.operand<Real>(), x.dims[0], x.dims[1],
                      banks<Real>(plan).cascade(plan.n_levels), n_bins, frames,
                      {plan.classes.data(), plan.n_chroma}, C.result<Real>());
}

// Here the cotangent comes first and the signal second, the reverse of the order in
// cqt_adjoint_typed.
template <class Real>
void chroma_adjoint_typed(const BufferView& g, const BufferView& x, const BufferView& gx,
                          const CqtForward& plan, std::int32_t n_bins, std::int64_t frames) {
  chroma_adjoint_kernel<Real>(g.operand<Real>(), x.operand<Real>(), x.dims[0], x.dims[1],
                              banks<Real>(plan).cascade(plan.n_levels), n_bins, frames,
                              {plan.classes.data(), plan.n_chroma}, gx.result<Real>());
}

// The octave list is a local built for this call and must stay alive until the kernel returns; the
// tables it points to belong to the plan. The bin and frame counts come from the coefficients' own
// dimensions.
template <class Real>
void icqt_direct_typed(const BufferView& C, const BufferView& y, const CqtInverse& plan,
                       std::int32_t hop, std::int64_t length) {
  const auto octaves = plan.octave_tables<Real>();
  icqt_direct_kernel<Real>(C.operand<std::complex<Real>>(), y.result<Real>(), C.dims[0],
                           static_cast<std::int32_t>(C.dims[1]), C.dims[2], hop, length, octaves);
}

// The kernel is given no y0, so the starting signal has to be in y before the call, and the
// operand itself stays unchanged. y was checked to have y0's shape and type, so the one count fits
// both: a [2, 22050] signal copies 44100 values.
template <class Real>
void icqt_cg_typed(const BufferView& C, const BufferView& y0, const BufferView& y,
                   const CqtForward& plan, std::int32_t n_iter) {
  const std::int64_t count = y0.dims[0] * y0.dims[1];
  std::copy(y0.operand<Real>(), y0.operand<Real>() + count, y.result<Real>());
  icqt_cg_kernel<Real>(C.operand<std::complex<Real>>(), y.result<Real>(), y0.dims[0], y0.dims[1],
                       banks<Real>(plan).cascade(plan.n_levels),
                       static_cast<std::int32_t>(C.dims[1]), C.dims[2], n_iter);
}

ffi::Error ffi_cqt_impl(ffi::AnyBuffer x_buf, ffi::Result<ffi::AnyBuffer> c_buf,
                        std::string_view plan_key, std::int64_t n_bins, std::int64_t frames,
                        std::string_view output, double eps) {
  const OutputKind kind = parse_output_attr(output);
  // An unknown key throws std::out_of_range here, before the buffers are looked at. A known key
  // with an unfilled forward half gets past this line and is refused by the validator.
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView x = view_of(x_buf), C = view_of(*c_buf);
  cqt_validate(x, C, plan, n_bins, frames, kind);
  // Lossless only after validation, which limits n_bins to [1, 2147483647]. frames stays in 64
  // bits.
  const auto bins = static_cast<std::int32_t>(n_bins);
  // Validation admits only float32 and float64 signals, so the else branch is exactly the float32
  // case.
  if (x.is(ElementType::kF64)) {
    cqt_typed<double>(x, C, *plan.forward, bins, frames, kind, eps);
  } else {
    cqt_typed<float>(x, C, *plan.forward, bins, frames, kind, eps);
  }
  return ffi::Error::Success();
}

// The precision is chosen from x alone; validation has already tied g and gx to it, so the driver
// can read all three buffers with one Real.
ffi::Error ffi_cqt_adjoint_impl(ffi::AnyBuffer g_buf, ffi::AnyBuffer x_buf,
                                ffi::Result<ffi::AnyBuffer> gx_buf, std::string_view plan_key,
                                std::int64_t n_bins, std::int64_t frames, std::string_view output,
                                double eps) {
  const OutputKind kind = parse_output_attr(output);
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView g = view_of(g_buf), x = view_of(x_buf), gx = view_of(*gx_buf);
  cqt_adjoint_validate(g, x, gx, plan, n_bins, frames, kind);
  const auto bins = static_cast<std::int32_t>(n_bins);
  if (x.is(ElementType::kF64)) {
    cqt_adjoint_typed<double>(g, x, gx, *plan.forward, bins, frames, kind, eps);
  } else {
    cqt_adjoint_typed<float>(g, x, gx, *plan.forward, bins, frames, kind, eps);
  }
  return ffi::Error::Success();
}

// The only target here that reads the inverse half, so a key filled by forward registration alone
// is refused.
ffi::Error ffi_icqt_direct_impl(ffi::AnyBuffer c_buf, ffi::Result<ffi::AnyBuffer> y_buf,
                                std::string_view plan_key, std::int64_t hop, std::int64_t length) {
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView C = view_of(c_buf), y = view_of(*y_buf);
  icqt_direct_validate(C, y, plan, hop, length);
  // The validator has limited hop to [1, 2147483647], so this cast keeps its value.
  const auto h = static_cast<std::int32_t>(hop);
  // With no signal operand, the coefficients decide: complex128 selects double, and the only other
  // admitted type, complex64, selects float.
  if (C.is(ElementType::kC128)) {
    icqt_direct_typed<double>(C, y, *plan.inverse, h, length);
  } else {
    icqt_direct_typed<float>(C, y, *plan.inverse, h, length);
  }
  return ffi::Error::Success();
}

// Although it inverts, this target works from the forward banks, so it needs no inverse
// registration and refuses a key that has only the inverse half.
ffi::Error ffi_icqt_cg_impl(ffi::AnyBuffer c_buf, ffi::AnyBuffer y0_buf,
                            ffi::Result<ffi::AnyBuffer> y_buf, std::string_view plan_key,
                            std::int64_t n_iter) {
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView C = view_of(c_buf), y0 = view_of(y0_buf), y = view_of(*y_buf);
  icqt_cg_validate(C, y0, y, plan, n_iter);
  const auto iters = static_cast<std::int32_t>(n_iter);
  if (C.is(ElementType::kC128)) {
    icqt_cg_typed<double>(C, y0, y, *plan.forward, iters);
  } else {
    icqt_cg_typed<float>(C, y0, y, *plan.forward, iters);
  }
  return ffi::Error::Success();
}

// Attributes arrive by position, so the unnamed parameter must stay as long as bind_chroma binds
// n_chroma; dropping just one of the two breaks the match between binding and impl.
ffi::Error ffi_chroma_impl(ffi::AnyBuffer x_buf, ffi::Result<ffi::AnyBuffer> c_buf,
                           std::string_view plan_key, std::int64_t n_bins,
                           std::int64_t /*n_chroma*/, std::int64_t frames) {
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView x = view_of(x_buf), C = view_of(*c_buf);
  chroma_validate(x, C, plan, n_bins, frames);
  const auto bins = static_cast<std::int32_t>(n_bins);
  if (x.is(ElementType::kF64)) {
    chroma_typed<double>(x, C, *plan.forward, bins, frames);
  } else {
    chroma_typed<float>(x, C, *plan.forward, bins, frames);
  }
  return ffi::Error::Success();
}

ffi::Error ffi_chroma_adjoint_impl(ffi::AnyBuffer g_buf, ffi::AnyBuffer x_buf,
                                   ffi::Result<ffi::AnyBuffer> gx_buf, std::string_view plan_key,
                                   std::int64_t n_bins, std::int64_t /*n_chroma*/,
                                   std::int64_t frames) {
  const CqtPlan plan = cqt_registry_lookup(plan_key);
  const BufferView g = view_of(g_buf), x = view_of(x_buf), gx = view_of(*gx_buf);
  // g is checked against the plan's class count, so a caller whose n_chroma attribute differs from
  // the plan is caught only if its buffer shape differs as well.
  chroma_adjoint_validate(g, x, gx, plan, n_bins, frames);
  const auto bins = static_cast<std::int32_t>(n_bins);
  if (x.is(ElementType::kF64)) {
    chroma_adjoint_typed<double>(g, x, gx, *plan.forward, bins, frames);
  } else {
    chroma_adjoint_typed<float>(g, x, gx, *plan.forward, bins, frames);
  }
  return ffi::Error::Success();
}

// k is the number of operand buffers: 1 for the signal, 2 for cotangent and signal. Attributes are
// found by name but passed on in the order bound here, which must equal the impl's parameter
// order. n_bins and frames are both 64-bit integers, so exchanging them would still compile and
// would swap their values.
template <int k>
auto bind_cqt_analysis() {
  // The template keyword is required because the type of bind_buffers<k>() depends on k; the
  // handlers that use a fixed count can do without it.
  return bind_buffers<k>()
      .template Attr<std::string_view>("plan_key")
      .template Attr<std::int64_t>("n_bins")
      .template Attr<std::int64_t>("frames")
      .template Attr<std::string_view>("output")
      .template Attr<double>("eps");
}

// Three integer attributes stand side by side, so only their order here keeps n_bins, n_chroma and
// frames apart in both chroma impls.
template <int k>
auto bind_chroma() {
  return bind_buffers<k>()
      .template Attr<std::string_view>("plan_key")
      .template Attr<std::int64_t>("n_bins")
      .template Attr<std::int64_t>("n_chroma")
      .template Attr<std::int64_t>("frames");
}

}  // namespace

XLA_FFI_Error* ffi_cqt_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame,
                                  [] { return bind_cqt_analysis<1>().To(guarded<ffi_cqt_impl>); });
}

// The count 2 must match the impl's two AnyBuffer operands, cotangent first and then the signal.
XLA_FFI_Error* ffi_cqt_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(
      frame, [] { return bind_cqt_analysis<2>().To(guarded<ffi_cqt_adjoint_impl>); });
}

// Bound in place because no other target shares this attribute list. hop and length have the same
// type, so their order must follow the impl's.
XLA_FFI_Error* ffi_icqt_direct_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    return bind_buffers<1>()
        .Attr<std::string_view>("plan_key")
        .Attr<std::int64_t>("hop")
        .Attr<std::int64_t>("length")
        .To(guarded<ffi_icqt_direct_impl>);
  });
}

XLA_FFI_Error* ffi_icqt_cg_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame, [] {
    // The two operands are the coefficients and the starting signal, in that order; frames and
    // length need no attributes, as the buffers' shapes supply them.
    return bind_buffers<2>()
        .Attr<std::string_view>("plan_key")
        .Attr<std::int64_t>("n_iter")
        .To(guarded<ffi_icqt_cg_impl>);
  });
}

XLA_FFI_Error* ffi_chroma_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(frame,
                                  [] { return bind_chroma<1>().To(guarded<ffi_chroma_impl>); });
}

// Shares the attribute list of the chroma target and differs only in the extra cotangent operand,
// so a change to bind_chroma must be made in both impls.
XLA_FFI_Error* ffi_chroma_adjoint_handler(XLA_FFI_CallFrame* frame) {
  return call_bound_handler<true>(
      frame, [] { return bind_chroma<2>().To(guarded<ffi_chroma_adjoint_impl>); });
}

}  // namespace wispen::jax
