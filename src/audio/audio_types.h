// Records shared by every decoder of the audio module: the sniffed container kind, the decoded
// sample blocks, the stream description of info(), the error helper, and the input a decoder
// reads (a memory image, or a path when the file could not be mapped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/os/mapped_file.h"

namespace wispen::audio {

// Container of an input, decided from its first bytes; 0 to 2 have built-in decoders.
enum class ContainerKind : std::int32_t { Wav = 0, Mp3 = 1, Flac = 2, Ogg = 3, Mp4 = 4, Other = 5 };

// Name of a kind in info dicts ("wav", "mp3", "flac", "ogg", "mp4", "other").
const char* container_name(ContainerKind kind);

// Blocks of at least this many bytes come from os::map_large_block. Below it the C library's
// allocator keeps and reuses freed memory (its own threshold for fresh mappings grows to 32 MiB),
// which is cheaper than any new mapping; above it every block would be a fresh mapping anyway.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{32} << 20;

// Allocator that leaves new elements uninitialised: decoders overwrite every sample they keep,
// so zero-filling hundreds of megabytes first would only cost time. Large blocks are mapped on
// huge pages, so that first touching them faults once per 2 MiB.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n < kLargeBlockBytes / sizeof(T)) return std::allocator<T>::allocate(n);
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* block = os::map_large_block(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n < kLargeBlockBytes / sizeof(T)) return std::allocator<T>::deallocate(p, n);
    os::unmap_large_block(p, n * sizeof(T));
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

using FloatSamples = std::vector<float, UninitAllocator<float>>;
using Int16Samples = std::vector<std::int16_t, UninitAllocator<std::int16_t>>;

// Decoded audio: interleaved samples (planar only where a function says so); channels 0 means
// nothing was decoded.
struct DecodedAudio {
  FloatSamples samples;
  std::int32_t channels = 0;
  std::int32_t samplerate = 0;
  std::int64_t frames = 0;
};

// The same with 16-bit samples (the integer fast path of load).
struct DecodedAudioInt16 {
  Int16Samples samples;
  std::int32_t channels = 0;
  std::int32_t samplerate = 0;
  std::int64_t frames = 0;
};

// What info() reports; frames 0 when unknown.
struct StreamInfo {
  std::int64_t frames = 0;
  std::int32_t samplerate = 0;
  std::int32_t channels = 0;
  std::int32_t streams = 0;
};

// The bytes a decoder reads: a memory image when `data` is set, otherwise the file at `path`.
struct InputSource {
  std::string path;
  const unsigned char* data = nullptr;
  std::int64_t size = 0;

  bool in_memory() const { return data != nullptr; }
};

// How one call decodes, fixed once from the Python arguments where they arrive and passed down
// as one value: the range in seconds (see frame_range.h), whether the built-in decoders may run
// (backend "auto" or "dr") and which audio stream (any but 0 goes to FFmpeg), FFmpeg's decoder
// thread count (0: FFmpeg chooses), and whether every step stays on the calling thread.
struct DecodeOptions {
  double offset = 0.0;
  double duration = -1.0;
  bool builtin_allowed = true;
  std::int32_t stream = 0;
  std::int32_t threads = 0;
  bool serial = false;
};

// Throws std::runtime_error "wispen/<component>: <message>".
[[noreturn]] void throw_audio_error(std::string_view component, std::string_view message);

// Refuses a path with an embedded NUL, which the C interfaces below would cut there and so read
// another file (ValueError, as Python's own open refuses it).
void check_path_argument(const std::string& path);

}  // namespace wispen::audio
