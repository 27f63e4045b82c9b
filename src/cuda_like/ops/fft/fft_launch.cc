/*
 * Turns a batch of FFT rows into kernel launches on one stream. Both launchers walk the batch in
 * chunks, offset the input and output addresses by the rows already done, and pass the kernel a
 * 32-bit row count. They launch on whichever device is current, so select_call_device has to come
 * first. A batch of zero rows launches nothing.
 */
#include "cuda_like/ops/fft/fft_launch.h"

#include <algorithm>
#include <climits>

#include "common/checks.h"
#include "cuda_like/tables.h"
#include "cuda_like/tune.h"

namespace wispen {

std::uint64_t fft_launch_key(std::uint64_t packed) {
  // Once the epoch changes, the same packed value gives a different key, so entries cached under
  // the old epoch stop matching without being erased.
  return hash_combine(packed, shape_epoch());
}

void select_call_device(int device) {
  if (current_device_ordinal() != device) ensure_device(device);
}

namespace {

// The largest row count one launch takes: a multiple of the block's rows within INT_MAX.
std::uint64_t rows_per_launch(std::int32_t block_rows) {
  const std::uint64_t per = static_cast<std::uint64_t>(std::max(block_rows, 1));
  // Rounding down keeps every chunk but the last made of full blocks: with 256 rows per block this
  // gives 8388607 * 256 = 2147483392.
  return (static_cast<std::uint64_t>(INT_MAX) / per) * per;
}

}  // namespace

void launch_fft_rows(const FftLaunchEntry& entry, devptr_t x, devptr_t out, std::uint64_t rows,
                     std::size_t in_row_bytes, std::size_t out_row_bytes, const char* name,
                     stream_t stream) {
  const std::uint64_t chunk = rows_per_launch(entry.rows);
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t now = std::min(chunk, rows - done);
    devptr_t cx = x + done * in_row_bytes;
    devptr_t cout = out + done * out_row_bytes;
    devptr_t tw = entry.tw;
    int nrows = static_cast<int>(now);
    void* args[] = {&cx, &cout, &tw, &nrows};
    const std::uint64_t per = static_cast<std::uint64_t>(entry.rows);
    // Rounds up so a partly filled last block still runs; the sum is 64-bit because now + per - 1
    // can pass INT_MAX.
    const auto gx = static_cast<std::uint32_t>((now + per - 1) / per);
    WISPEN_CHECK_GPU_NAMED(
        "src/cuda_like/ops/fft", __LINE__, name,
        launch_kernel(entry.function, gx, 1, static_cast<std::uint32_t>(entry.threads),
                      static_cast<std::uint32_t>(entry.shared), args, name, stream));
    done += now;
  }
}

void launch_tiny_rows(kernel_function_t fn, devptr_t x, devptr_t out, std::uint64_t rows,
                      std::size_t in_row_bytes, std::size_t out_row_bytes, const char* name,
                      stream_t stream) {
  const std::uint64_t chunk = rows_per_launch(256);
  for (std::uint64_t done = 0; done < rows;) {
    const std::uint64_t now = std::min(chunk, rows - done);
    devptr_t cx = x + done * in_row_bytes;
    devptr_t cout = out + done * out_row_bytes;
    int nrows = static_cast<int>(now);
    void* args[] = {&cx, &cout, &nrows};
    // 300 rows take 2 blocks, leaving 212 of the 512 threads without a row; nrows carries the true
    // count.
    const auto gx = static_cast<std::uint32_t>((now + 255) / 256);
    WISPEN_CHECK_GPU_NAMED("src/cuda_like/ops/fft", __LINE__, name,
                           launch_kernel(fn, gx, 1, 256, 0, args, name, stream));
    done += now;
  }
}

}  // namespace wispen
