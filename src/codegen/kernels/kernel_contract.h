// A generated FFT kernel: its text and the launch contract beside it, so that whoever launches
// the kernel reads the entry name, block size, grid, shared bytes, parameter order and the
// alignment it assumes from here and never re-spells them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace wispen::codegen {

struct LaunchContract {
  std::string entry;                // the kernel's entry name
  unsigned block = 0;               // threads per block along x (also the launch bound)
  unsigned rows_per_block = 1;      // rows one block transforms; grid.x = ceil(nrows / this)
  std::uint32_t shared_bytes = 0;   // dynamic shared memory of one block
  std::vector<std::string> params;  // parameter names in the order of the parameter list
  unsigned row_alignment = 0;       // bytes every row start must be aligned to (0: element's)
  // Kernels that address their row by the block's y index: the blocks along x of every row
  // (0: rows run along x, rows_per_block to a block).
  std::uint32_t blocks_per_row = 0;

  // Blocks along x for a batch of nrows rows. The kernels clamp spare rows to row nrows - 1,
  // so an empty batch has no launch: nrows < 1 throws std::logic_error.
  std::uint32_t grid_x(std::int64_t nrows) const;
  // Blocks along y: nrows for kernels with blocks_per_row, else 1.
  std::uint32_t grid_y(std::int64_t nrows) const;
};

struct GeneratedKernel {
  std::string source;
  LaunchContract launch;
  // The cache key of the shape: the family prefix (ending in "_") and every generator input,
  // so two inputs that give different text never share a key.
  std::string key;
};

// prefix + the decimal parts joined by "_", then "_" + the radices joined by "x" when given.
std::string shape_key(std::string_view prefix, std::initializer_list<long long> parts,
                      const std::vector<int>& radices = {});

}  // namespace wispen::codegen
