#include "frame_passes.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "platform.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Each build of the summary and the count (portable, and AVX2 where the processor has it) takes
// its own copy of the loops.
#if defined(__GNUC__)
#define NOISEDIFF_EACH_BUILD [[gnu::always_inline]] inline
#else
#define NOISEDIFF_EACH_BUILD inline
#endif

template <bool swapped>
NOISEDIFF_EACH_BUILD std::uint16_t sample(const std::uint16_t* at) {
    const std::uint16_t y = *at;
    if constexpr (swapped) {
        return static_cast<std::uint16_t>((y >> 8) | (y << 8));
    } else {
        return y;
    }
}

// How the samples of a block lie: `step` apart, side by side, or every other one (a colour plane
// of a Bayer frame), read as whole 32-bit words of which one half is the sample, so that the
// compiler vectorises the loop as it does for samples side by side.
enum class spacing { strided, adjacent, alternate };

template <bool swapped, spacing kind>
NOISEDIFF_EACH_BUILD std::uint16_t sample_at(const std::uint16_t* block, std::size_t i, std::ptrdiff_t step) {
    if constexpr (kind == spacing::adjacent) {
        return sample<swapped>(block + i);
    } else if constexpr (kind == spacing::alternate) {
        std::uint32_t word = 0;
        std::memcpy(&word, block + 2 * i, sizeof word);
        const auto first =
            static_cast<std::uint16_t>(std::endian::native == std::endian::little ? word : word >> 16);
        return sample<swapped>(&first);
    } else {
        return sample<swapped>(block + static_cast<std::ptrdiff_t>(i) * step);
    }
}

// A block's sum stays below 2^32 (4096 * 65535), and the block is still in the first-level cache
// when the count at its top reads it again.
constexpr std::size_t block_samples = 4096;

// Adds n samples, laid out as `kind` says, to the summary; the first block of a frame sets its top
// and bottom.
template <bool swapped, spacing kind>
NOISEDIFF_EACH_BUILD void summarise_block(const std::uint16_t* block, std::size_t n, std::ptrdiff_t step,
                                          bool first, frame_summary* s) {
    std::uint32_t total = 0;
    std::uint16_t top = 0;
    std::uint16_t bottom = 0xFFFF;
    std::uint16_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t y = sample_at<swapped, kind>(block, i, step);
        total += y;
        top = y > top ? y : top;
        bottom = y < bottom ? y : bottom;
        bits = static_cast<std::uint16_t>(bits | y);
    }
    s->total += total;
    s->bits = static_cast<std::uint16_t>(s->bits | bits);
    if (first || bottom < s->bottom) {
        s->bottom = bottom;
    }
    if (first || top > s->top) {
        s->top = top;
        s->at_top = 0;
    }
    if (top == s->top) {
        std::uint32_t count = 0;
        for (std::size_t i = 0; i < n; ++i) {
            count += sample_at<swapped, kind>(block, i, step) == top ? 1U : 0U;
        }
        s->at_top += count;
    }
}

// The count of n samples, laid out as `kind` says, within low ... low + width.
template <bool swapped, spacing kind>
NOISEDIFF_EACH_BUILD std::uint32_t count_block(const std::uint16_t* block, std::size_t n, std::ptrdiff_t step,
                                               std::uint16_t low, std::uint16_t width) {
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto above = static_cast<std::uint16_t>(sample_at<swapped, kind>(block, i, step) - low);
        count += above <= width ? 1U : 0U;
    }
    return count;
}

template <spacing kind>
using spaced = std::integral_constant<spacing, kind>;

// Hands each block of the frame, row by row, to visit(block, n, step, spaced<kind>). Every other
// sample is read as words but for a row's last sample, whose word would reach past the row.
template <typename Visit>
NOISEDIFF_EACH_BUILD void each_block(const std::uint16_t* data, const frame_view& v, Visit&& visit) {
    for (std::size_t r = 0; r < v.rows; ++r) {
        const std::uint16_t* row = data + static_cast<std::ptrdiff_t>(r) * v.row_stride;
        for (std::size_t c = 0; c < v.columns; c += block_samples) {
            const std::size_t n = std::min(block_samples, v.columns - c);
            const std::uint16_t* block = row + static_cast<std::ptrdiff_t>(c) * v.column_stride;
            if (v.column_stride == 1) {
                visit(block, n, 1, spaced<spacing::adjacent>{});
            } else if (v.column_stride == 2) {
                const bool last = c + n == v.columns;
                if (n > 1 || !last) {
                    visit(block, last ? n - 1 : n, 2, spaced<spacing::alternate>{});
                }
                if (last) {
                    visit(block + 2 * (n - 1), 1, 2, spaced<spacing::strided>{});
                }
            } else {
                visit(block, n, v.column_stride, spaced<spacing::strided>{});
            }
        }
    }
}

template <bool swapped>
NOISEDIFF_EACH_BUILD frame_summary summarise_all(const std::uint16_t* data, const frame_view& v) {
    frame_summary s{};
    bool first = true;
    each_block(data, v, [&](const std::uint16_t* block, std::size_t n, std::ptrdiff_t step, auto kind) {
        summarise_block<swapped, decltype(kind)::value>(block, n, step, first, &s);
        first = false;
    });
    return s;
}

template <bool swapped>
NOISEDIFF_EACH_BUILD std::uint64_t count_all(const std::uint16_t* data, const frame_view& v,
                                             std::uint16_t low, std::uint16_t high) {
    const auto width = static_cast<std::uint16_t>(high - low);
    std::uint64_t count = 0;
    each_block(data, v, [&](const std::uint16_t* block, std::size_t n, std::ptrdiff_t step, auto kind) {
        count += count_block<swapped, decltype(kind)::value>(block, n, step, low, width);
    });
    return count;
}

// The one place that knows the processor: the same source built a second time for AVX2.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NOISEDIFF_AVX2_BUILD 1
__attribute__((target("avx2"))) frame_summary summarise_avx2(const frame_view& v) {
    return v.swapped ? summarise_all<true>(v.samples, v) : summarise_all<false>(v.samples, v);
}

__attribute__((target("avx2"))) std::uint64_t count_avx2(const frame_view& v, std::uint16_t low,
                                                         std::uint16_t high) {
    return v.swapped ? count_all<true>(v.samples, v, low, high) : count_all<false>(v.samples, v, low, high);
}

#else
#define NOISEDIFF_AVX2_BUILD 0
#endif

// Side of the square tiles of the row-ordered copy: a tile of 32 x 32 samples (2 KiB) is turned
// in a buffer of its own, so that neither the source's columns nor the copy's rows, a power of
// two apart in memory, evict each other from the cache.
constexpr std::size_t tile = 32;

// A whole tile of a frame whose columns lie side by side in memory (a transposed or Fortran-order
// one), turned into `buffer` eight by eight samples in SSE2 registers; false where the processor
// has no SSE2 or the tile is not of that kind, for the plain loop.
template <bool swapped>
bool transpose_tile(const std::uint16_t* corner, const frame_view& v, std::size_t rows, std::size_t columns,
                    std::uint16_t (&buffer)[tile][tile]) {
#if defined(__SSE2__)
    if (v.row_stride != 1 || rows != tile || columns != tile) {
        return false;
    }
    for (std::size_t c = 0; c < tile; c += 8) {
        for (std::size_t r = 0; r < tile; r += 8) {
            __m128i a[8];
            for (std::size_t k = 0; k < 8; ++k) {
                const std::uint16_t* at = corner + static_cast<std::ptrdiff_t>(c + k) * v.column_stride +
                                          static_cast<std::ptrdiff_t>(r);
                a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
                if constexpr (swapped) {
                    a[k] = _mm_or_si128(_mm_slli_epi16(a[k], 8), _mm_srli_epi16(a[k], 8));
                }
            }
            const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]);
            const __m128i t1 = _mm_unpackhi_epi16(a[0], a[1]);
            const __m128i t2 = _mm_unpacklo_epi16(a[2], a[3]);
            const __m128i t3 = _mm_unpackhi_epi16(a[2], a[3]);
            const __m128i t4 = _mm_unpacklo_epi16(a[4], a[5]);
            const __m128i t5 = _mm_unpackhi_epi16(a[4], a[5]);
            const __m128i t6 = _mm_unpacklo_epi16(a[6], a[7]);
            const __m128i t7 = _mm_unpackhi_epi16(a[6], a[7]);
            const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
            const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
            const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
            const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
            const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
            const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
            const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
            const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
            const __m128i rows_out[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4),
                                         _mm_unpacklo_epi64(u1, u5), _mm_unpackhi_epi64(u1, u5),
                                         _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                                         _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
            for (std::size_t k = 0; k < 8; ++k) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(&buffer[r + k][c]), rows_out[k]);
            }
        }
    }
    return true;
#else
    (void)corner;
    (void)v;
    (void)rows;
    (void)columns;
    (void)buffer;
    return false;
#endif
}

// The frame's samples row by row into `out` (rows * columns, native order). Where its rows are
// in order (a region, a reversed frame) it is copied row by row; where its columns are nearer in
// memory than its rows (a transposed or Fortran-order frame), each tile is read along the source's
// columns into the buffer and written out along the copy's rows.
template <bool swapped, copy_build build>
void copy_in_row_order(const std::uint16_t* data, const frame_view& v, std::uint16_t* out) {
    if (std::abs(v.row_stride) >= std::abs(v.column_stride)) {
        for (std::size_t r = 0; r < v.rows; ++r) {
            const std::uint16_t* row = data + static_cast<std::ptrdiff_t>(r) * v.row_stride;
            std::uint16_t* target = out + r * v.columns;
            for (std::size_t c = 0; c < v.columns; ++c) {
                target[c] = sample<swapped>(row + static_cast<std::ptrdiff_t>(c) * v.column_stride);
            }
        }
        return;
    }
    std::uint16_t buffer[tile][tile];
    for (std::size_t r0 = 0; r0 < v.rows; r0 += tile) {
        const std::size_t rn = std::min(tile, v.rows - r0);
        for (std::size_t c0 = 0; c0 < v.columns; c0 += tile) {
            const std::size_t cn = std::min(tile, v.columns - c0);
            const std::uint16_t* corner = data + static_cast<std::ptrdiff_t>(r0) * v.row_stride +
                                          static_cast<std::ptrdiff_t>(c0) * v.column_stride;
            bool turned = false;
            if constexpr (build == sse2_copy) {
                turned = transpose_tile<swapped>(corner, v, rn, cn, buffer);
            }
            if (!turned) {
                for (std::size_t c = 0; c < cn; ++c) {
                    const std::uint16_t* column = corner + static_cast<std::ptrdiff_t>(c) * v.column_stride;
                    for (std::size_t r = 0; r < rn; ++r) {
                        buffer[r][c] =
                            sample<swapped>(column + static_cast<std::ptrdiff_t>(r) * v.row_stride);
                    }
                }
            }
            for (std::size_t r = 0; r < rn; ++r) {
                std::copy(buffer[r], buffer[r] + cn, out + (r0 + r) * v.columns + c0);
            }
        }
    }
}

}  // namespace

bool frame_build_runs(frame_build build) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_frames) {
        return runs_avx2();
    }
#endif
    return build == portable_frames;
}

frame_build fastest_frame_build() { return frame_build_runs(avx2_frames) ? avx2_frames : portable_frames; }

frame_summary summarise_frame(frame_build build, const frame_view& frame) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_frames) {
        return summarise_avx2(frame);
    }
#endif
    (void)build;
    return frame.swapped ? summarise_all<true>(frame.samples, frame)
                         : summarise_all<false>(frame.samples, frame);
}

std::uint64_t count_within(frame_build build, const frame_view& frame, std::uint16_t low,
                           std::uint16_t high) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_frames) {
        return count_avx2(frame, low, high);
    }
#endif
    (void)build;
    return frame.swapped ? count_all<true>(frame.samples, frame, low, high)
                         : count_all<false>(frame.samples, frame, low, high);
}

bool copy_build_runs(copy_build build) {
#if defined(__SSE2__)
    return build == portable_copy || build == sse2_copy;
#else
    return build == portable_copy;
#endif
}

copy_build fastest_copy_build() { return copy_build_runs(sse2_copy) ? sse2_copy : portable_copy; }

void copy_row_ordered(copy_build build, const frame_view& frame, std::uint16_t* out) {
    if (build == sse2_copy && frame.swapped) {
        copy_in_row_order<true, sse2_copy>(frame.samples, frame, out);
    } else if (build == sse2_copy) {
        copy_in_row_order<false, sse2_copy>(frame.samples, frame, out);
    } else if (frame.swapped) {
        copy_in_row_order<true, portable_copy>(frame.samples, frame, out);
    } else {
        copy_in_row_order<false, portable_copy>(frame.samples, frame, out);
    }
}
