// Target rows in table order. A target joins the table when its handler is built.
#include "jax/ffi_target_table.h"

namespace wispen::jax {

const std::vector<FfiTargetRecord>& ffi_target_table() {
  static const std::vector<FfiTargetRecord> table{
  };
  return table;
}

}  // namespace wispen::jax
