// Vector types and their make_* helpers, with the alignments CUDA gives them (float2 is 8-byte,
// float4 and double2 16-byte aligned), so that vector loads and structure layouts match.
#ifndef WISPEN_KERNEL_EXEC_WKX_VECTOR_TYPES_H
#define WISPEN_KERNEL_EXEC_WKX_VECTOR_TYPES_H

// The name prefix and the element type are separate parameters because they differ for some types:
// uchar with unsigned char yields uchar1 and make_uchar1. The alignment is passed in rather than
// taken from T.
#define WKX_VECTOR1(name, T, align)                \
  struct __attribute__((aligned(align))) name##1 { \
    T x;                                           \
  };                                               \
  inline name##1 make_##name##1(T x) {             \
    return name##1 {x};                            \
  }
// Aligning the pair as a whole lets it be loaded as one unit: float2 is 8 bytes aligned to 8,
// where a plain struct of two floats would be aligned to only 4.
#define WKX_VECTOR2(name, T, align)                \
  struct __attribute__((aligned(align))) name##2 { \
    T x, y;                                        \
  };                                               \
  inline name##2 make_##name##2(T x, T y) {        \
    return name##2 {x, y};                         \
  }
// No alignment parameter here: a 3-element type keeps the alignment of its element, so float3 is
// 12 bytes aligned to 4 and arrays of it have no padding.
#define WKX_VECTOR3(name, T)                     \
  struct name##3 {                               \
    T x, y, z;                                   \
  };                                             \
  inline name##3 make_##name##3(T x, T y, T z) { \
    return name##3 {x, y, z};                    \
  }
// Alignment stops at 16 even where the data is larger: double4 holds 32 bytes but is aligned to
// 16.
#define WKX_VECTOR4(name, T, align)                   \
  struct __attribute__((aligned(align))) name##4 {    \
    T x, y, z, w;                                     \
  };                                                  \
  inline name##4 make_##name##4(T x, T y, T z, T w) { \
    return name##4 {x, y, z, w};                      \
  }

// name, element type, alignment of the 1-, 2- and 4-element forms
#define WKX_VECTOR_FAMILY(name, T, a1, a2, a4) \
  WKX_VECTOR1(name, T, a1) WKX_VECTOR2(name, T, a2) WKX_VECTOR4(name, T, a4)

// The element is spelled signed char because the signedness of plain char depends on the host.
WKX_VECTOR_FAMILY(char, signed char, 1, 2, 4)
WKX_VECTOR_FAMILY(uchar, unsigned char, 1, 2, 4)
WKX_VECTOR_FAMILY(short, short, 2, 4, 8)
WKX_VECTOR_FAMILY(ushort, unsigned short, 2, 4, 8)
WKX_VECTOR_FAMILY(int, int, 4, 8, 16)
WKX_VECTOR_FAMILY(uint, unsigned, 4, 8, 16)
WKX_VECTOR_FAMILY(long, long, 8, 16, 16)
WKX_VECTOR_FAMILY(ulong, unsigned long, 8, 16, 16)
WKX_VECTOR_FAMILY(longlong, long long, 8, 16, 16)
WKX_VECTOR_FAMILY(ulonglong, unsigned long long, 8, 16, 16)
WKX_VECTOR_FAMILY(float, float, 4, 8, 16)
WKX_VECTOR_FAMILY(double, double, 8, 16, 16)

WKX_VECTOR3(char, signed char)
WKX_VECTOR3(uchar, unsigned char)
WKX_VECTOR3(short, short)
WKX_VECTOR3(ushort, unsigned short)
WKX_VECTOR3(int, int)
WKX_VECTOR3(long, long)
WKX_VECTOR3(ulong, unsigned long)
WKX_VECTOR3(longlong, long long)
WKX_VECTOR3(ulonglong, unsigned long long)
WKX_VECTOR3(float, float)
WKX_VECTOR3(double, double)
// uint3 is the type of threadIdx and blockIdx (wkx_device.h).
inline uint3 make_uint3(unsigned x, unsigned y, unsigned z) {
  // The struct itself must be declared before this header is read. For that reason uint is absent
  // from the WKX_VECTOR3 list above, which would define it a second time.
  return uint3{x, y, z};
}

#undef WKX_VECTOR1
#undef WKX_VECTOR2
#undef WKX_VECTOR3
#undef WKX_VECTOR4
#undef WKX_VECTOR_FAMILY

#endif
