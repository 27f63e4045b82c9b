// Growable arrays on 64-byte boundaries. The planned transform's tables and the per-thread
// working rows are read by 256-bit vector loads; starting every array on a cache line keeps
// those loads from straddling lines. The layout is otherwise a plain std::vector.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace wispen {

// Standard allocator whose blocks start on a 64-byte boundary.
template <class T>
struct CacheAlignedAllocator {
  using value_type = T;
  static constexpr std::align_val_t kAlignment{64};

  CacheAlignedAllocator() noexcept = default;
  template <class U>
  CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(count * sizeof(T), kAlignment));
  }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }

  template <class U>
  bool operator==(const CacheAlignedAllocator<U>&) const noexcept {
    return true;
  }
};

// std::vector whose data starts on a cache line.
template <class T>
using AlignedVector = std::vector<T, CacheAlignedAllocator<T>>;

}  // namespace wispen
