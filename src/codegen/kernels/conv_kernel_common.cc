/*
 * Gives the convolution kernels their cache keys, block counts and launch contracts. A key has to
 * differ wherever the generated text does, so each one encodes the precisions and flags its kernel
 * depends on.
 */
#include <utility>

#include "codegen/kernels/conv_kernels.h"

namespace wispen::codegen {

namespace {

// The compute precision comes first and the storage precision second; swapping them would let two
// different kernels share a key.
std::string pair_key(const char* prefix, Precision prec, Precision io_prec) {
  return shape_key(prefix, {mode_code(prec), mode_code(io_prec)});
}

}  // namespace

std::string convpad_key(Precision prec, Precision io_prec) {
  return pair_key("conv_pad_", prec, io_prec);
}

std::string convmul_key(Precision prec) {
  return shape_key("conv_mul_", {mode_code(prec)});
}

std::string convstage_key(Precision prec, Precision io_prec, bool is_complex, bool reverse,
                          bool conjugate) {
  // Complex rows are never half: their storage is the compute precision.
  std::string key = pair_key("convstage_", prec, is_complex ? prec : io_prec);
  // The suffixes are appended in a fixed order, so a complex, reversed and conjugated stage ends
  // in _x_r_c.
  if (is_complex) key += "_x";
  if (reverse) key += "_r";
  if (conjugate) key += "_c";
  return key;
}

std::string convrowsum_key(Precision prec, Precision io_prec, bool is_complex) {
  // For complex rows io_prec is ignored, so calls that differ only in it get the same key.
  return pair_key("convrowsum_", prec, is_complex ? prec : io_prec) + (is_complex ? "_x" : "");
}

std::string convslice_key(Precision prec, Precision io_prec) {
  return pair_key("conv_slice_", prec, io_prec);
}

std::string convdir_key(Precision prec, Precision io_prec) {
  return pair_key("convdir_", prec, io_prec);
}

std::uint32_t conv_blocks(std::int64_t len) {
  // Rounds up to whole blocks: 256 samples need 1, 257 need 2 and 0 need none.
  return static_cast<std::uint32_t>((len + 255) / 256);
}

// Sets the entry, the block size and the parameters; the other contract fields keep their
// defaults.
LaunchContract conv_contract(const std::string& entry, std::vector<std::string> params) {
  LaunchContract c;
  c.entry = entry;
  c.block = 256;
  c.params = std::move(params);
  return c;
}

}  // namespace wispen::codegen
