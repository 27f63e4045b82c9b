// Checks of the six constant-Q targets: ranks, element types and dimensions of every buffer
// against the attributes and the plan the call found, and the half of the plan the target
// reads. Each throws std::invalid_argument with a text beginning with the operation's name
// ("cqt: ", "cqt adjoint: ", "chroma: ", "chroma adjoint: ", "icqt: ") before any driver runs,
// so a refused call writes nothing.
#pragma once

#include <cstdint>

#include "common/modes/output_kind.h"
#include "jax/buffer_view.h"
#include "jax/ffi_cqt_registry.h"

namespace wispen::jax {

// x [B, L] float32/float64; C [B, n_bins, frames] (complex of x's precision for the complex
// kind, else x's type); a filled forward half whose octaves fit n_bins.
void cqt_validate(const BufferView& x, const BufferView& C, const CqtPlan& plan,
                  std::int64_t n_bins, std::int64_t frames, OutputKind kind);

// g shaped as cqt_validate's C, x [B, L], gx of x's shape and type.
void cqt_adjoint_validate(const BufferView& g, const BufferView& x, const BufferView& gx,
                          const CqtPlan& plan, std::int64_t n_bins, std::int64_t frames,
                          OutputKind kind);

// x [B, L]; out [B, the plan's n_chroma, frames] of x's type; a plan with classes.
void chroma_validate(const BufferView& x, const BufferView& out, const CqtPlan& plan,
                     std::int64_t n_bins, std::int64_t frames);

// g shaped as chroma_validate's out, x [B, L], gx of x's shape and type.
void chroma_adjoint_validate(const BufferView& g, const BufferView& x, const BufferView& gx,
                             const CqtPlan& plan, std::int64_t n_bins, std::int64_t frames);

// C [B, n_bins, frames] complex64/complex128; y [B, length] of C's real type; hop in
// [1, int32]; a filled inverse half whose octaves fit n_bins.
void icqt_direct_validate(const BufferView& C, const BufferView& y, const CqtPlan& plan,
                          std::int64_t hop, std::int64_t length);

// C [B, n_bins, frames] complex; y0 [B, length] of C's real type with C's batch; y of y0's
// shape and type; n_iter within int32; a filled forward half whose octaves fit n_bins.
void icqt_cg_validate(const BufferView& C, const BufferView& y0, const BufferView& y,
                      const CqtPlan& plan, std::int64_t n_iter);

}  // namespace wispen::jax
