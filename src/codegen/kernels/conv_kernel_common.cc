#include <utility>

#include "codegen/kernels/conv_kernels.h"

namespace wispen::codegen {

std::uint32_t conv_blocks(std::int64_t len) {
  return static_cast<std::uint32_t>((len + 255) / 256);
}

LaunchContract conv_contract(const std::string& entry, std::vector<std::string> params) {
  LaunchContract c;
  c.entry = entry;
  c.block = 256;
  c.params = std::move(params);
  return c;
}

}  // namespace wispen::codegen
