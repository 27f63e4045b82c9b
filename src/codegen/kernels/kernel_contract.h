// A generated FFT kernel: its text and the launch contract beside it, so that whoever launches
// the kernel reads the entry name, block size, grid, shared bytes, parameter order and the
// alignment it assumes from here and never re-spells them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wispen::codegen {

struct LaunchContract {
  std::string entry;                // the kernel's entry name
  unsigned block = 0;               // threads per block along x (also the launch bound)
  unsigned rows_per_block = 1;      // rows one block transforms; grid.x = ceil(nrows / this)
  std::uint32_t shared_bytes = 0;   // dynamic shared memory of one block
  std::vector<std::string> params;  // parameter names in the order of the parameter list
  unsigned row_alignment = 0;       // bytes every row start must be aligned to (0: element's)

  // Blocks along x for a batch of nrows rows. The kernels clamp spare rows to row nrows - 1,
  // so an empty batch has no launch: nrows < 1 throws std::logic_error.
  std::uint32_t grid_x(std::int64_t nrows) const;
};

struct GeneratedKernel {
  std::string source;
  LaunchContract launch;
};

}  // namespace wispen::codegen
