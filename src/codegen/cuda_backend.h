// The CUDA C dialect, compiled by NVRTC; the only dialect of the NVIDIA module.
//
// `CudaBackend` holds no state: every operation is a pure function of its arguments, so the one
// process-wide object is constant-initialised and safe to use from any thread. The HIP dialect
// derives from it and overrides the few operations in which hipRTC differs; nothing here may
// therefore be final.
#pragma once

#include <string>
#include <string_view>

#include "codegen/backend.h"

namespace wispen::codegen {

class CudaBackend : public Backend {
 public:
  constexpr CudaBackend() = default;
  ~CudaBackend() override = default;

  std::string precision_include(Precision prec) const override;
  std::string scalar_type(Precision prec) const override;
  std::string vector2_type(Precision prec) const override;
  std::string kernel_qualifier() const override;
  std::string launch_bounds(int max_threads, int min_blocks) const override;
  std::string const_restrict_ptr(std::string_view type) const override;
  std::string restrict_ptr(std::string_view type) const override;
  std::string shared_array_decl(std::string_view type, std::string_view name) const override;
  std::string thread_index() const override;
  std::string block_index_x() const override;
  std::string block_index_y() const override;
  std::string block_dim() const override;
  std::string barrier() const override;
  std::string sincos_stmt(Precision prec, std::string_view angle, std::string_view cos_name,
                          std::string_view sin_name) const override;
  std::string shuffle_xor(std::string_view v, std::string_view m) const override;
  std::string log10_f32(std::string_view x) const override;
  std::string sqrt_f32(std::string_view x) const override;
  std::string log_f32(std::string_view x) const override;
  std::string exp_f32(std::string_view x) const override;
  std::string pow_f32(std::string_view x, std::string_view y) const override;
  std::string cos_by_precision(Precision prec, std::string_view x) const override;
  std::string atomic_add_stmt(std::string_view p, std::string_view v) const override;
  std::string atomic_add_stmt_2(std::string_view p, std::string_view v) const override;
  int warp_size() const override;
  std::string complex_value(Precision prec, std::string_view re,
                            std::string_view im) const override;
  std::string store_convert(Precision prec, std::string_view x) const override;
  std::string device_fn_qualifier() const override;
  std::string unsigned_type() const override;
  std::string int64_type() const override;
  std::string bit_reverse(std::string_view x) const override;
  bool vector_loads_ok() const override;
  std::string plain_ptr(std::string_view type) const override;
  std::string shared_space_qualifier() const override;
  std::string device_space_qualifier() const override;
  std::string pointer_param(bool is_const, std::string_view type,
                            std::string_view name) const override;
  std::string scalar_param(std::string_view type, std::string_view name) const override;
  std::string extra_params() const override;
  std::string extra_params_shared(std::string_view shared_type,
                                  std::string_view shared_name) const override;
  std::string shared_decl_in_body(std::string_view type, std::string_view name) const override;
  std::string async_copy_guard() const override;

 private:
  // The text of a precision out of its three spellings.
  static std::string by_precision(Precision prec, std::string_view half, std::string_view single,
                                  std::string_view dbl);
  // The one implementation behind the operations that are empty in CUDA.
  static std::string no_text();
  // The one implementation behind both forms of the atomic addition.
  static std::string atomic_add(std::string_view p, std::string_view v);
  // The one implementation behind both shared-array declarations.
  static std::string extern_shared_array(std::string_view type, std::string_view name);
};

// The process-wide CUDA dialect. The object exists before any code runs; the first call only
// registers its destructor for process exit.
const CudaBackend& cuda_backend();

}  // namespace wispen::codegen
