/*
 * Maps a flat grid of 256-thread blocks onto rows of any length. The contract rounds the block
 * count up, and the prologue's guard retires the surplus threads, so both need the same bound.
 */
#include "codegen/kernels/bluestein_staged_common.h"

#include <utility>

namespace wispen::codegen {

void emit_staged_prologue(KernelBody& b, int bound) {
  const Backend& d = b.dialect();
  b.line("I64 i = (I64)$ * 256 + $;", d.block_index_x(), d.thread_index());
  b.line("if (i >= $) return;", bound);
  b.line("I64 row = $;", d.block_index_y());
}

LaunchContract staged_contract(const std::string& entry, int bound,
                               std::vector<std::string> params) {
  LaunchContract c;
  c.entry = entry;
  c.block = 256;
  // A bound of 1000 gives 4 blocks, and the last 24 of their 1024 threads return at the guard.
  c.blocks_per_row = static_cast<std::uint32_t>((bound + 255) / 256);
  c.params = std::move(params);
  return c;
}

}  // namespace wispen::codegen
