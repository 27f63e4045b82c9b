// The conditions are tested in the order of the declarations' descriptions: the deciding
// buffer, the plan's half, the attributes, the plan against the attributes, then the other
// buffers.
#include "jax/ffi_cqt_checks.h"

#include <limits>
#include <string>

#include "common/checks.h"

namespace wispen::jax {
namespace {

// Refuses constant-Q calls whose buffers, plan and attributes do not fit together, so that the
// drivers run afterwards can use the raw buffers and narrow the counts without testing again. A
// validator settles the rank and type of the deciding buffer first, because the dimensions it
// reads next exist only then. Helpers then test the half of the plan, the bin and frame counts,
// and hand back the forward half where it is needed. Last, the other buffers are compared with
// shapes computed from those values. Element types travel as 32-bit codes, and no state is kept
// between calls.
std::int32_t complex_of(const BufferView& real) {
  return static_cast<std::int32_t>(real.is(ElementType::kF64) ? ElementType::kC128
                                                              : ElementType::kC64);
}
// Callers must have established that the buffer is complex: whatever is not complex128 maps to
// float32, so a real buffer would get a plausible but meaningless answer.
std::int32_t real_of(const BufferView& complex) {
  return static_cast<std::int32_t>(complex.is(ElementType::kC128) ? ElementType::kF64
                                                                  : ElementType::kF32);
}

// The rank is compared before the loop, which keeps the index inside v.dims. A rank-2 view tested
// against {2, 84, 44} returns false without reading a third dimension.
bool shaped(const BufferView& v, std::int32_t type, std::initializer_list<std::int64_t> dims) {
  if (v.element_type != type || v.rank() != static_cast<std::int64_t>(dims.size())) return false;
  std::size_t i = 0;
  for (std::int64_t d : dims) {
    if (v.dims[i++] != d) return false;
  }
  return true;
}

// The default can stand for complex128 because the types passed in come from complex_of, real_of
// or a buffer whose type was already checked; other codes would be misnamed.
std::string type_name(std::int32_t type) {
  switch (static_cast<ElementType>(type)) {
    case ElementType::kF32:
      return "float32";
    case ElementType::kF64:
      return "float64";
    case ElementType::kC64:
      return "complex64";
    default:
      return "complex128";
  }
}

// A size above 1 means that a number already follows the bracket, so only later numbers get a
// separator: {2, 84, 44} gives "[2, 84, 44]" and an empty list gives "[]".
std::string dims_text(std::initializer_list<std::int64_t> dims) {
  std::string text = "[";
  for (std::int64_t d : dims) text += (text.size() > 1 ? ", " : "") + std::to_string(d);
  return text + "]";
}

void check_shape(const char* op, const char* what, const BufferView& v, std::int32_t type,
                 std::initializer_list<std::int64_t> dims) {
  check_arg(shaped(v, type, dims), std::string(op) + ": " + what + " must be " + dims_text(dims) +
                                       " of " + type_name(type));
}

void check_signal(const char* op, const BufferView& x) {
  check_arg(x.rank() == 2 && x.is_real(),
            std::string(op) + ": signal must be a rank-2 float32 or float64 array");
}

// The reference points into the half owned by plan's shared pointer, so it is valid only while the
// caller's plan lives. The null test must come before the dereference.
const CqtForward& forward_half(const char* op, const CqtPlan& plan) {
  check_arg(plan.forward != nullptr,
            std::string(op) + ": the plan has no forward banks (cqt_register)");
  return *plan.forward;
}

// The range test is what makes the targets' later cast of n_bins to 32 bits lossless. Spare bins
// are allowed: if the top octave has bin0 72 and 12 rows, needed is 84, so n_bins 84 or 96 passes
// and 83 is refused.
void check_bins(const char* op, std::int64_t n_bins, std::int64_t needed) {
  check_arg(n_bins >= 1 && n_bins <= kInt32Max,
            std::string(op) + ": n_bins must be in [1, 2147483647], got " + std::to_string(n_bins));
  check_arg(needed <= n_bins, std::string(op) + ": the plan's octaves fill " +
                                  std::to_string(needed) + " bins, more than n_bins " +
                                  std::to_string(n_bins));
}

void check_frames(const char* op, std::int64_t frames) {
  check_arg(frames >= 0,
            std::string(op) + ": frames must not be negative, got " + std::to_string(frames));
}

const CqtForward& chroma_plan(const char* op, const CqtPlan& plan, std::int64_t n_bins,
                              std::int64_t frames) {
  const CqtForward& fwd = forward_half(op, plan);
  // n_chroma stays 0 in a forward half registered without classes, so this one test also
  // guarantees that the class list was set.
  check_arg(fwd.n_chroma >= 1, std::string(op) + ": the plan has no chroma classes");
  check_bins(op, n_bins, fwd.bins_needed);
  check_frames(op, frames);
  return fwd;
}

}  // namespace

void cqt_validate(const BufferView& x, const BufferView& C, const CqtPlan& plan,
                  std::int64_t n_bins, std::int64_t frames, OutputKind kind) {
  check_signal("cqt", x);
  check_bins("cqt", n_bins, forward_half("cqt", plan).bins_needed);
  check_frames("cqt", frames);
  // A float64 signal [2, 22050] with 84 bins and 44 frames needs a complex128 result [2, 84, 44]
  // for the complex kind and a float64 one of the same shape otherwise.
  const std::int32_t type = kind == OutputKind::kComplex ? complex_of(x) : x.element_type;
  check_shape("cqt", "result", C, type, {x.dims[0], n_bins, frames});
}

void cqt_adjoint_validate(const BufferView& g, const BufferView& x, const BufferView& gx,
                          const CqtPlan& plan, std::int64_t n_bins, std::int64_t frames,
                          OutputKind kind) {
  const char* op = "cqt adjoint";
  check_signal(op, x);
  check_bins(op, n_bins, forward_half(op, plan).bins_needed);
  check_frames(op, frames);
  const std::int32_t type = kind == OutputKind::kComplex ? complex_of(x) : x.element_type;
  // The cotangent must match the forward result exactly. Its precision follows x, so a complex64 g
  // beside a float64 x is refused rather than converted.
  check_shape(op, "cotangent", g, type, {x.dims[0], n_bins, frames});
  check_shape(op, "result", gx, x.element_type, {x.dims[0], x.dims[1]});
}

void chroma_validate(const BufferView& x, const BufferView& out, const CqtPlan& plan,
                     std::int64_t n_bins, std::int64_t frames) {
  check_signal("chroma", x);
  const CqtForward& fwd = chroma_plan("chroma", plan, n_bins, frames);
  // The middle dimension is the plan's class count, not n_bins, which here only has to cover the
  // octaves.
  check_shape("chroma", "result", out, x.element_type, {x.dims[0], fwd.n_chroma, frames});
}

void chroma_adjoint_validate(const BufferView& g, const BufferView& x, const BufferView& gx,
                             const CqtPlan& plan, std::int64_t n_bins, std::int64_t frames) {
  const char* op = "chroma adjoint";
  check_signal(op, x);
  const CqtForward& fwd = chroma_plan(op, plan, n_bins, frames);
  check_shape(op, "cotangent", g, x.element_type, {x.dims[0], fwd.n_chroma, frames});
  check_shape(op, "result", gx, x.element_type, {x.dims[0], x.dims[1]});
}

void icqt_direct_validate(const BufferView& C, const BufferView& y, const CqtPlan& plan,
                          std::int64_t hop, std::int64_t length) {
  check_arg(C.rank() == 3 && C.is_complex(),
            "icqt: coefficients must be a rank-3 complex64 or complex128 array");
  check_arg(plan.inverse != nullptr, "icqt: the plan has no inverse octaves (icqt_register)");
  check_arg(hop >= 1 && hop <= kInt32Max,
            "icqt: hop must be in [1, 2147483647], got " + std::to_string(hop));
  check_arg(length >= 0, "icqt: length must not be negative, got " + std::to_string(length));
  // The coefficients' second dimension takes the place of an n_bins attribute; reading it relies
  // on the rank test above.
  check_bins("icqt", C.dims[1], plan.inverse->bins_needed);
  check_shape("icqt", "result", y, real_of(C), {C.dims[0], length});
}

void icqt_cg_validate(const BufferView& C, const BufferView& y0, const BufferView& y,
                      const CqtPlan& plan, std::int64_t n_iter) {
  check_arg(C.rank() == 3 && C.is_complex(),
            "icqt: coefficients must be a rank-3 complex64 or complex128 array");
  check_bins("icqt", C.dims[1], forward_half("icqt", plan).bins_needed);
  // Only the later narrowing to 32 bits is guarded here: zero and negative counts pass on to the
  // kernel.
  check_arg(n_iter >= std::numeric_limits<std::int32_t>::min() && n_iter <= kInt32Max,
            "icqt: n_iter must be within int32, got " + std::to_string(n_iter));
  // Rank and type come first because the batch comparison below reads y0.dims[0]. The signal
  // length has no attribute to be compared with; y0.dims[1] defines it, and y must follow.
  check_arg(y0.rank() == 2 && y0.element_type == real_of(C),
            "icqt: initial signal must be a rank-2 " + type_name(real_of(C)) + " array");
  check_arg(y0.dims[0] == C.dims[0], "icqt: coefficients have batch " + std::to_string(C.dims[0]) +
                                         ", initial signal " + std::to_string(y0.dims[0]));
  check_shape("icqt", "result", y, y0.element_type, {y0.dims[0], y0.dims[1]});
}

}  // namespace wispen::jax
