// Stand-in driver: device and page-locked allocations (both ordinary host memory) and the
// copies and fills between them. Device ranges are checked against live allocations, so a copy
// past the end of a block fails instead of writing over the test's memory.
#include <cstdlib>
#include <cstring>

#include "standin_state.h"

using namespace wispen::cuda_standin;

namespace {

constexpr std::size_t kAlignment = 256;
constexpr unsigned char kFreshPattern = 0xA5;  // new device memory is not zeroed

void* allocate(std::size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment, so 300 bytes become (300 +
  // 255) / 256 * 256 = 512.
  const std::size_t rounded = (bytes + kAlignment - 1) / kAlignment * kAlignment;
  void* p = std::aligned_alloc(kAlignment, rounded);
  // The fill covers the padding too, and since host allocations also come through here, they start
  // with the same pattern.
  if (p != nullptr) std::memset(p, kFreshPattern, rounded);
  return p;
}

void* address(devptr_t p) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(p));
}

std::string range_text(devptr_t p, std::size_t bytes) {
  char text[64];
  // The longest text is 2 + 16 hex digits + 1 + 20 decimal digits, so 64 bytes never truncate it.
  std::snprintf(text, sizeof text, "0x%llx+%zu", static_cast<unsigned long long>(p), bytes);
  return text;
}

// A copy or fill on a stream, checked when enqueued and again when it runs (a graph may replay
// it after its memory was freed).
result_t enqueue_checked(stream_t stream, std::function<bool()> ranges_ok,
                         std::function<void()> work, std::string kind) {
  // These failures are returned to the caller at once and nothing reaches submit(), so a refused
  // copy or fill leaves no work behind.
  if (result_t r = require_context()) return r;
  if (!usable_stream(stream)) return kInvalidHandle;
  if (!ranges_ok()) return kInvalidValue;
  return submit(
      stream,
      [ranges_ok, work](stream_t, bool) {
        // The lambda owns copies of both functions because a graph can run it long after this call
        // returned. The casts give its two returns the same type, which return type deduction
        // requires.
        if (!ranges_ok()) return static_cast<result_t>(kInvalidValue);
        work();
        return static_cast<result_t>(kSuccess);
      },
      std::move(kind));
}

// Bytes a 2-D copy touches on one side, from its first row start to its last row end.
bool plane_ok(MemoryType type, devptr_t device, std::size_t x, std::size_t y, std::size_t pitch,
              std::size_t width, std::size_t height) {
  // The extent of host memory is unknown here, so only device sides are checked.
  if (type == CU_MEMORYTYPE_HOST) return true;
  if (type != CU_MEMORYTYPE_DEVICE) return false;
  // An empty copy touches nothing; leaving early also keeps height - 1 from wrapping when height
  // is 0.
  if (height == 0 || width == 0) return true;
  // With several rows, a pitch below the width would make them overlap. A single row never uses
  // the pitch as a step.
  if (height > 1 && pitch < width) return false;
  // The last row counts only its width, not a full pitch. With x 4, y 1, pitch 16, width 10 and
  // height 3, the range starts at device + 20 and spans 2 * 16 + 10 = 42 bytes.
  return device_range(device + y * pitch + x, (height - 1) * pitch + width);
}

}  // namespace

#ifndef STANDIN_OMIT_MEM_ALLOC_V2
STANDIN_EXPORT result_t cuMemAlloc_v2(devptr_t* ptr, std::size_t bytes) {
  STANDIN_ENTER("cuMemAlloc_v2");
  log_line("cuMemAlloc_v2 " + std::to_string(bytes));
  if (result_t r = require_context()) return r;
  if (result_t r = refuse_unsafe_during_capture()) return r;
  if (ptr == nullptr || bytes == 0) return kInvalidValue;
  void* p = allocate(bytes);
  if (p == nullptr) return kOutOfMemory;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // The requested size is stored, not the rounded one, so the padding is not part of the block: a
  // 300-byte request occupies 512 bytes, but the extents computed for launches end at 300.
  state().device_blocks[start] = bytes;
  *ptr = start;
  // A graph that captured work on this block reads it at every replay.
  record_in_relaxed_captures(
      [start, bytes](stream_t, bool) {
        return device_range(start, bytes) ? static_cast<result_t>(kSuccess)
                                          : static_cast<result_t>(kIllegalAddress);
      },
      "alloc " + std::to_string(bytes));
  return kSuccess;
}
#endif

// The old entry point with 32-bit sizes, exported as drivers do; the module must not bind it.
STANDIN_EXPORT result_t cuMemAlloc(unsigned* ptr, unsigned bytes) {
  STANDIN_ENTER("cuMemAlloc");
  (void)ptr;
  (void)bytes;
  // Fails whatever the arguments and leaves *ptr unwritten, so a binding that picked up this
  // symbol cannot get an allocation from it.
  return kInvalidValue;
}

STANDIN_EXPORT result_t cuMemFree_v2(devptr_t ptr) {
  STANDIN_ENTER("cuMemFree_v2");
  // The size is logged as 0 because the block has not been looked up yet.
  log_line("cuMemFree_v2 " + range_text(ptr, 0));
  if (result_t r = require_context()) return r;
  if (result_t r = refuse_unsafe_during_capture()) return r;
  // Freeing address 0 succeeds and returns before the recording below, so it adds no "free" node
  // to a capture.
  if (ptr == 0) return kSuccess;
  // The recorded node does nothing on replay: the memory is released by this call itself, not by
  // the graph.
  record_in_relaxed_captures([](stream_t, bool) { return static_cast<result_t>(kSuccess); },
                             "free");
  auto& blocks = state().device_blocks;
  auto it = blocks.find(static_cast<std::uintptr_t>(ptr));
  // Blocks are found by their exact start, so an address inside a block, or one already freed and
  // not handed out again, is refused.
  if (it == blocks.end()) return kInvalidValue;
  std::free(address(ptr));
  // Dropping the entry is what makes later range checks, including those of replayed work, see the
  // block as gone.
  blocks.erase(it);
  return kSuccess;
}

// The flags are only logged and do not change the allocation. Unlike cuMemAlloc_v2, this is
// neither refused during a capture nor recorded in one.
STANDIN_EXPORT result_t cuMemHostAlloc(void** ptr, std::size_t bytes, unsigned flags) {
  STANDIN_ENTER("cuMemHostAlloc");
  log_line("cuMemHostAlloc " + std::to_string(bytes) + " " + std::to_string(flags));
  if (result_t r = require_context()) return r;
  if (ptr == nullptr || bytes == 0) return kInvalidValue;
  void* p = allocate(bytes);
  if (p == nullptr) return kOutOfMemory;
  // Kept apart from device_blocks, so page-locked memory does not count as a device allocation in
  // the launch extents.
  state().host_blocks[p] = bytes;
  *ptr = p;
  return kSuccess;
}

STANDIN_EXPORT result_t cuMemFreeHost(void* ptr) {
  STANDIN_ENTER("cuMemFreeHost");
  log_line("cuMemFreeHost");
  if (result_t r = require_context()) return r;
  auto& blocks = state().host_blocks;
  auto it = blocks.find(ptr);
  // Null is never a key in this map, so freeing it fails here, whereas cuMemFree_v2 accepts
  // address 0.
  if (it == blocks.end()) return kInvalidValue;
  std::free(ptr);
  blocks.erase(it);
  return kSuccess;
}

STANDIN_EXPORT result_t cuMemcpyHtoD_v2(devptr_t dst, const void* src, std::size_t bytes) {
  STANDIN_ENTER("cuMemcpyHtoD_v2");
  log_line("cuMemcpyHtoD_v2 " + range_text(dst, bytes));
  if (result_t r = require_context()) return r;
  // The synchronous copies and fills run right here instead of going through submit(), so they
  // have no node a graph could replay.
  if (result_t r = refuse_unsafe_during_capture()) return r;
  if (!device_range(dst, bytes)) return kInvalidValue;
  // memcpy may not be given a null pointer even for zero bytes, hence the guard.
  if (bytes > 0) std::memcpy(address(dst), src, bytes);
  return kSuccess;
}

STANDIN_EXPORT result_t cuMemcpyDtoH_v2(void* dst, devptr_t src, std::size_t bytes) {
  STANDIN_ENTER("cuMemcpyDtoH_v2");
  log_line("cuMemcpyDtoH_v2 " + range_text(src, bytes));
  if (result_t r = require_context()) return r;
  if (result_t r = refuse_unsafe_during_capture()) return r;
  // Only the device source is checked; the caller must provide at least `bytes` at dst.
  if (!device_range(src, bytes)) return kInvalidValue;
  if (bytes > 0) std::memcpy(dst, address(src), bytes);
  return kSuccess;
}

STANDIN_EXPORT result_t cuMemcpyHtoDAsync_v2(devptr_t dst, const void* src, std::size_t bytes,
                                             stream_t stream) {
  STANDIN_ENTER("cuMemcpyHtoDAsync_v2");
  log_line("cuMemcpyHtoDAsync_v2 " + range_text(dst, bytes) + " stream=" + stream_text(stream));
  // The work captures the src pointer, not its contents. A graph replay therefore copies whatever
  // src holds at that time, and the host buffer must outlive the graph's use of it.
  return enqueue_checked(
      stream, [=] { return device_range(dst, bytes); },
      [=] {
        if (bytes > 0) std::memcpy(address(dst), src, bytes);
      },
      "copy HtoD " + std::to_string(bytes));
}

STANDIN_EXPORT result_t cuMemcpyDtoDAsync_v2(devptr_t dst, devptr_t src, std::size_t bytes,
                                             stream_t stream) {
  STANDIN_ENTER("cuMemcpyDtoDAsync_v2");
  log_line("cuMemcpyDtoDAsync_v2 " + range_text(dst, bytes) + " stream=" + stream_text(stream));
  // Both ranges must be valid at enqueue and again at each run.
  return enqueue_checked(
      stream, [=] { return device_range(dst, bytes) && device_range(src, bytes); },
      [=] {
        // Source and destination may overlap within one block, which memcpy does not allow.
        if (bytes > 0) std::memmove(address(dst), address(src), bytes);
      },
      "copy DtoD " + std::to_string(bytes));
}

STANDIN_EXPORT result_t cuMemcpy2DAsync_v2(const Memcpy2D* copy, stream_t stream) {
  STANDIN_ENTER("cuMemcpy2DAsync_v2");
  // Checked before logging, since the log line reads the descriptor's fields.
  if (copy == nullptr) return kInvalidValue;
  // The lambdas below hold this copy, so the caller may reuse or drop its descriptor once the call
  // returns.
  const Memcpy2D c = *copy;
  log_line("cuMemcpy2DAsync_v2 " + std::to_string(c.WidthInBytes) + "x" + std::to_string(c.Height) +
           " stream=" + stream_text(stream));
  auto ranges_ok = [c] {
    return plane_ok(c.srcMemoryType, c.srcDevice, c.srcXInBytes, c.srcY, c.srcPitch, c.WidthInBytes,
                    c.Height) &&
           plane_ok(c.dstMemoryType, c.dstDevice, c.dstXInBytes, c.dstY, c.dstPitch, c.WidthInBytes,
                    c.Height);
  };
  // One helper serves both sides: the host pointer is taken as const so that srcHost fits, and the
  // const is cast away because the destination row is written.
  auto row = [](MemoryType type, const void* host, devptr_t device, std::size_t offset) {
    const char* base = type == CU_MEMORYTYPE_HOST ? static_cast<const char*>(host)
                                                  : static_cast<const char*>(address(device));
    return const_cast<char*>(base + offset);
  };
  return enqueue_checked(
      stream, ranges_ok,
      [c, row] {
        // Each side steps by its own pitch, so a padded plane can be packed or the reverse. With
        // srcY 1, srcPitch 16 and srcXInBytes 4, the source rows start at offsets 20, 36 and so
        // on, as plane_ok computes.
        for (std::size_t y = 0; y < c.Height; ++y) {
          char* src = row(c.srcMemoryType, c.srcHost, c.srcDevice,
                          (c.srcY + y) * c.srcPitch + c.srcXInBytes);
          char* dst = row(c.dstMemoryType, c.dstHost, c.dstDevice,
                          (c.dstY + y) * c.dstPitch + c.dstXInBytes);
          // Only the row's width is written; bytes between the rows of the destination stay as
          // they were.
          std::memmove(dst, src, c.WidthInBytes);
        }
      },
      "copy 2D");
}

STANDIN_EXPORT result_t cuMemsetD8_v2(devptr_t dst, unsigned char value, std::size_t count) {
  STANDIN_ENTER("cuMemsetD8_v2");
  // to_string promotes the unsigned char to int, so a fill with 0xFF is logged as 255.
  log_line("cuMemsetD8_v2 " + range_text(dst, count) + " " + std::to_string(value));
  if (result_t r = require_context()) return r;
  if (result_t r = refuse_unsafe_during_capture()) return r;
  if (!device_range(dst, count)) return kInvalidValue;
  if (count > 0) std::memset(address(dst), value, count);
  return kSuccess;
}

STANDIN_EXPORT result_t cuMemsetD8Async(devptr_t dst, unsigned char value, std::size_t count,
                                        stream_t stream) {
  STANDIN_ENTER("cuMemsetD8Async");
  log_line("cuMemsetD8Async " + range_text(dst, count) + " " + std::to_string(value) +
           " stream=" + stream_text(stream));
  // The value and count are captured by copy, so a replay repeats the same fill, after checking
  // that the destination range is still live.
  return enqueue_checked(
      stream, [=] { return device_range(dst, count); },
      [=] {
        if (count > 0) std::memset(address(dst), value, count);
      },
      "memset " + std::to_string(count));
}
