// How much work one parallel task gets. Each rule aims at about 4·T units of parallel work, T
// being the effective thread count, read afresh at every call. All arithmetic is signed 64-bit
// with truncating division; none of these functions throws or blocks (apart from the one-time
// reading of WISPEN_BLOCK_KB).
//
// The *_for_threads forms take T (and the block budget) as arguments; the plain forms use the
// process's values.
#pragma once

#include <cstdint>

namespace wispen {

// Items per chunk of a parallel range over `count` items of `width` values: ceil(count / 4T),
// capped at 131072 / width, then rounded up to a multiple of `align` (values below 1 count as 1).
std::int64_t chunk_rows(std::int32_t width, std::int64_t count, std::int64_t align) noexcept;
std::int64_t chunk_rows_for_threads(std::int64_t threads, std::int32_t width, std::int64_t count,
                                    std::int64_t align) noexcept;

// Rows per cache block: the largest multiple of `align` rows of width x elem_bytes bytes that
// fits the block budget, halved (never below `align`) until the blocks covering `total` items,
// times `weight`, give at least 4T work units.
std::int64_t block_rows(std::int32_t width, std::int32_t align, std::int64_t weight,
                        std::int64_t total, std::int32_t elem_bytes) noexcept;
std::int64_t block_rows_for_threads(std::int64_t threads, std::int64_t budget_bytes,
                                    std::int32_t width, std::int32_t align, std::int64_t weight,
                                    std::int64_t total, std::int32_t elem_bytes) noexcept;

// Rows per task of a batched transform over n rows, at most `cap` (values below 1 count as 1);
// all rows in one task when T <= 1.
std::int32_t task_grain(std::int32_t cap, std::int64_t n) noexcept;
std::int32_t task_grain_for_threads(std::int64_t threads, std::int32_t cap,
                                    std::int64_t n) noexcept;

// The block budget in bytes: WISPEN_BLOCK_KB KiB as read on first use and kept for the process.
std::int64_t block_bytes() noexcept;

// The budget a WISPEN_BLOCK_KB text selects (null = unset): unset, non-numeric or <= 0 gives
// 256 KiB, 1..15 gives 16 KiB; values too large for a byte count saturate.
std::int64_t block_bytes_from_text(const char* kib_text) noexcept;

}  // namespace wispen
