// The device pool: device blocks lent to GPU operations for scratch and results and taken back
// when the call ends, kept in buckets by device and stream so a repeated operation reuses its
// blocks without an allocation by the driver (or runtime). A block is reused only for the stream
// it was given back on and on the device it was allocated on. Cached blocks are freed by
// `device_trim`, or all at once when the backend reports out of memory (then the allocation is
// retried once). Written once for both backends: "gpu_types.h" is the backend's, found by its
// bare name.
#pragma once

#include <cstddef>

#include "gpu_types.h"

namespace wispen {

// A device block of at least max(bytes, 256) bytes on the current device, reused from the
// bucket {current device, stream} when a block no more than twice that size is cached there.
// Throws the checked-call error of the backend's device pool (line 69, "r [<allocator>]", with
// the file and allocator names of backend_calls.h).
devptr_t device_acquire(std::size_t bytes, stream_t stream);

// Gives a block back to the bucket of the device it was allocated on and `stream`, whatever
// device is current now; a pointer the pool did not lend is freed at once, null is ignored.
// Never throws.
void device_release(devptr_t p, stream_t stream) noexcept;

// Frees the cached blocks of the buckets of `stream` (all devices), for a stream about to be
// destroyed once its work has finished: its blocks would otherwise stay cached under a dead
// handle. Lent blocks stay known. Never throws.
void device_free_cached(stream_t stream) noexcept;

// Frees every cached block of every bucket; lent blocks stay known.
void device_trim() noexcept;

// Owner of one device block taken for `stream`; gives it back when destroyed.
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  DeviceBuffer(devptr_t block, stream_t block_stream) : p(block), stream(block_stream) {}
  DeviceBuffer(DeviceBuffer&& other) noexcept : p(other.p), stream(other.stream) { other.p = 0; }
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() { device_release(p, stream); }

  // Hands the block over to the caller, who then owns it.
  devptr_t release() noexcept {
    const devptr_t block = p;
    p = 0;
    return block;
  }

  devptr_t p = 0;
  stream_t stream = nullptr;
};

// Uploads `count` elements of 4, 8 or 16 bytes to a new block on the null stream through a
// pinned staging block (given back afterwards). On failure both blocks go back to their pools
// and the checked-call error of the backend's device pool, line 122, is thrown.
DeviceBuffer upload_to_device_4(const void* data, std::size_t count);
DeviceBuffer upload_to_device_8(const void* data, std::size_t count);
DeviceBuffer upload_to_device_16(const void* data, std::size_t count);

}  // namespace wispen
