// Pieces of kernel cache keys. A driver names the kernel it wants by a text key: a family
// prefix ending in "_" and then these pieces in the family's order. Every value the generator
// writes into the kernel text is part of the key, so two kernels with different text never share
// a key. Numbers are signed decimals; a piece never ends in "_", so the family's own separator
// stands alone between pieces. Keys are used as built and never parsed.
//
// A source factory (KernelSourceFactory of the backend's kernel lookup) is a callable without
// arguments that returns the kernel text; it holds references to the driver's locals and runs at
// most once, during the lookup that misses, so it must not outlive that call.
#pragma once

#include <cstdint>
#include <string>

namespace wispen {

// "a".
std::string key_part1(std::int32_t a);
// "a_b_c".
std::string key_parts3(std::int32_t a, std::int32_t b, std::int32_t c);
// "a_b_c_d".
std::string key_parts4(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
// "a_b_c_d_e".
std::string key_parts5(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                       std::int32_t e);
// "a_b_c_d_e_f".
std::string key_parts6(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                       std::int32_t e, std::int32_t f);

}  // namespace wispen
