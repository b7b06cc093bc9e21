// The exact stack statistics (cli/stack_stats.h) for Python: frame_sum, stack_add and
// stack_statistics, on NumPy arrays; and the passes over a frame that the companion commands make
// of every frame: frame_summary, count_samples and the row-ordered copy c_order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cli/stack_stats.h"
#include "python/numpy_flags.h"

namespace py = pybind11;

namespace {

// A 2-D array of element type T, its strides in elements.
struct view {
    std::size_t rows;
    std::size_t columns;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
};

// Unsigned integers of T's size and 2-D, or TypeError; `native`: in the host's byte order too.
template <typename T>
void check_type(const py::array& array, const char* what, bool native) {
    const py::dtype type = array.dtype();
    const bool host_order = type.attr("isnative").cast<bool>();
    if (type.kind() != 'u' || type.itemsize() != static_cast<py::ssize_t>(sizeof(T)) || array.ndim() != 2 ||
        (native && !host_order)) {
        throw py::type_error(std::string(what) + " must be a 2-D array of dtype " +
                             py::str(py::dtype::of<T>()).cast<std::string>() +
                             (native ? " in the host's byte order" : "") + ", not " +
                             py::str(type.attr("str")).cast<std::string>() + " of " +
                             std::to_string(array.ndim()) + " dimensions");
    }
}

// A frame's samples: uint16 in either byte order, the other one copied once into the host's.
py::array frame_samples(const py::array& frame) {
    check_type<std::uint16_t>(frame, "frame", false);
    py::array samples = py::array_t<std::uint16_t, py::array::forcecast | aligned_samples>::ensure(frame);
    if (!samples) {
        throw py::error_already_set();
    }
    return samples;
}

// Its shape and strides in elements; ValueError for strides that are not whole elements.
template <typename T>
view view_of(const py::array& array, const char* what) {
    const auto size = static_cast<py::ssize_t>(sizeof(T));
    if (array.strides(0) % size != 0 || array.strides(1) % size != 0) {
        throw py::value_error(std::string(what) + " has strides that are not whole elements");
    }
    return {static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1)),
            array.strides(0) / size, array.strides(1) / size};
}

// The per-pixel sums: uint64, C-contiguous, of the given shape.
void check_sums(const py::array& sums, const char* what, const view& shape, bool writable) {
    check_type<std::uint64_t>(sums, what, true);
    const view v = view_of<std::uint64_t>(sums, what);
    if (!(sums.flags() & py::array::c_style)) {
        throw py::value_error(std::string(what) + " must be C-contiguous");
    }
    if (writable && !sums.writeable()) {
        throw py::value_error(std::string(what) + " must be writable");
    }
    if (v.rows != shape.rows || v.columns != shape.columns) {
        throw py::value_error(std::string(what) + " and the frame differ in shape");
    }
}

// A frame's samples as they are, in either byte order: only one at an odd address is copied (to
// an aligned one of the same byte order), never read through a misaligned pointer. `swapped`: the
// samples are in the other byte order than the host's.
py::array frame_as_is(const py::array& frame, const char* what, bool* swapped) {
    check_type<std::uint16_t>(frame, what, false);
    *swapped = !frame.dtype().attr("isnative").cast<bool>();
    py::array samples = py::array::ensure(frame, aligned_samples);
    if (!samples) {
        throw py::error_already_set();
    }
    return samples;
}

// Each build of the passes below (portable, and AVX2 where the processor has it) takes its own
// copy of the loops.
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

// What one pass over a frame says of it.
struct summary {
    std::uint64_t total = 0;
    std::uint16_t top = 0;
    std::uint16_t bottom = 0;
    std::uint16_t bits = 0;
    std::uint64_t at_top = 0;
};

// A block's sum stays below 2^32 (4096 * 65535), and the block is still in the first-level cache
// when the count at its top reads it again.
constexpr std::size_t block_samples = 4096;

// Adds n samples, laid out as `kind` says, to the summary; the first block of a frame sets its top
// and bottom.
template <bool swapped, spacing kind>
NOISEDIFF_EACH_BUILD void summarise_block(const std::uint16_t* block, std::size_t n, std::ptrdiff_t step,
                                          bool first, summary* s) {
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
NOISEDIFF_EACH_BUILD void each_block(const std::uint16_t* data, const view& v, Visit&& visit) {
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
NOISEDIFF_EACH_BUILD summary summarise_frame(const std::uint16_t* data, const view& v) {
    summary s;
    bool first = true;
    each_block(data, v, [&](const std::uint16_t* block, std::size_t n, std::ptrdiff_t step, auto kind) {
        summarise_block<swapped, decltype(kind)::value>(block, n, step, first, &s);
        first = false;
    });
    return s;
}

template <bool swapped>
NOISEDIFF_EACH_BUILD std::uint64_t count_frame(const std::uint16_t* data, const view& v, std::uint16_t low,
                                               std::uint16_t high) {
    const auto width = static_cast<std::uint16_t>(high - low);
    std::uint64_t count = 0;
    each_block(data, v, [&](const std::uint16_t* block, std::size_t n, std::ptrdiff_t step, auto kind) {
        count += count_block<swapped, decltype(kind)::value>(block, n, step, low, width);
    });
    return count;
}

summary summarise_portable(const std::uint16_t* data, const view& v, bool swapped) {
    return swapped ? summarise_frame<true>(data, v) : summarise_frame<false>(data, v);
}

std::uint64_t count_portable(const std::uint16_t* data, const view& v, std::uint16_t low, std::uint16_t high,
                             bool swapped) {
    return swapped ? count_frame<true>(data, v, low, high) : count_frame<false>(data, v, low, high);
}

// The one place that knows the processor: the same source built a second time for AVX2. The
// passes are of integers: every build gives the same figures.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2"))) summary summarise_avx2(const std::uint16_t* data, const view& v,
                                                       bool swapped) {
    return swapped ? summarise_frame<true>(data, v) : summarise_frame<false>(data, v);
}

__attribute__((target("avx2"))) std::uint64_t count_avx2(const std::uint16_t* data, const view& v,
                                                         std::uint16_t low, std::uint16_t high,
                                                         bool swapped) {
    return swapped ? count_frame<true>(data, v, low, high) : count_frame<false>(data, v, low, high);
}

bool runs_avx2() {
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs;
}

summary summarise(const std::uint16_t* data, const view& v, bool swapped) {
    return runs_avx2() ? summarise_avx2(data, v, swapped) : summarise_portable(data, v, swapped);
}

std::uint64_t count_samples(const std::uint16_t* data, const view& v, std::uint16_t low, std::uint16_t high,
                            bool swapped) {
    return runs_avx2() ? count_avx2(data, v, low, high, swapped)
                       : count_portable(data, v, low, high, swapped);
}
#else
summary summarise(const std::uint16_t* data, const view& v, bool swapped) {
    return summarise_portable(data, v, swapped);
}

std::uint64_t count_samples(const std::uint16_t* data, const view& v, std::uint16_t low, std::uint16_t high,
                            bool swapped) {
    return count_portable(data, v, low, high, swapped);
}
#endif

// Side of the square tiles of the row-ordered copy: a tile of 32 x 32 samples (2 KiB) is turned
// in a buffer of its own, so that neither the source's columns nor the copy's rows, a power of
// two apart in memory, evict each other from the cache.
constexpr std::size_t tile = 32;

// A whole tile of a frame whose columns lie side by side in memory (a transposed or Fortran-order
// one), turned into `buffer` eight by eight samples in SSE2 registers; false where the processor
// has no SSE2 or the tile is not of that kind, for the plain loop.
template <bool swapped>
bool transpose_tile(const std::uint16_t* corner, const view& v, std::size_t rows, std::size_t columns,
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
template <bool swapped>
void copy_row_ordered(const std::uint16_t* data, const view& v, std::uint16_t* out) {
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
            if (!transpose_tile<swapped>(corner, v, rn, cn, buffer)) {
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

void bind_stack(py::module_& m) {
    m.def(
        "frame_sum",
        [](const py::array& given) {
            const py::array frame = frame_samples(given);
            const view v = view_of<std::uint16_t>(frame, "frame");
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            std::uint64_t total = 0;
            {
                py::gil_scoped_release unlocked;
                total = frame_sum(data, v.rows, v.columns, v.row_stride, v.column_stride);
            }
            return total;
        },
        py::arg("frame"),
        "The exact sum of a 2-D uint16 array's samples (any strides, either byte order), as an int.");

    m.def(
        "frame_summary",
        [](const py::array& given, bool portable) {
            bool swapped = false;
            const py::array frame = frame_as_is(given, "frame", &swapped);
            const view v = view_of<std::uint16_t>(frame, "frame");
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            summary s;
            {
                py::gil_scoped_release unlocked;
                s = portable ? summarise_portable(data, v, swapped) : summarise(data, v, swapped);
            }
            return py::make_tuple(s.total, s.top, s.bottom, s.bits, s.at_top);
        },
        py::arg("frame"), py::kw_only(), py::arg("portable") = false,
        "One pass over a 2-D uint16 array (any strides, either byte order): (total, top, bottom, bits, "
        "at_top), the exact sum of its samples, the largest and the smallest, the OR of all of them and "
        "the count of samples equal to the largest. An empty array gives all five 0. portable=True takes the "
        "build for every processor, which the tests compare with the one this processor runs.");

    m.def(
        "count_samples",
        [](const py::array& given, std::int64_t low, std::int64_t high, bool portable) {
            if (low < 0 || high > 65535 || low > high) {
                throw py::value_error(
                    "count_samples: low and high must satisfy 0 <= low <= high <= 65535, not " +
                    std::to_string(low) + " and " + std::to_string(high));
            }
            bool swapped = false;
            const py::array frame = frame_as_is(given, "frame", &swapped);
            const view v = view_of<std::uint16_t>(frame, "frame");
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            const auto lo = static_cast<std::uint16_t>(low);
            const auto hi = static_cast<std::uint16_t>(high);
            std::uint64_t count = 0;
            {
                py::gil_scoped_release unlocked;
                count = portable ? count_portable(data, v, lo, hi, swapped)
                                 : count_samples(data, v, lo, hi, swapped);
            }
            return count;
        },
        py::arg("frame"), py::arg("low"), py::arg("high"), py::kw_only(), py::arg("portable") = false,
        "The count of samples y of a 2-D uint16 array (any strides, either byte order) with low <= y <= "
        "high, in one pass, without a temporary array. portable=True as for frame_summary.");

    m.def(
        "c_order",
        [](const py::array& given) {
            bool swapped = false;
            const py::array frame = frame_as_is(given, "frame", &swapped);
            const view v = view_of<std::uint16_t>(frame, "frame");
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            py::array_t<std::uint16_t> out(
                {static_cast<py::ssize_t>(v.rows), static_cast<py::ssize_t>(v.columns)});
            std::uint16_t* target = out.mutable_data();
            {
                py::gil_scoped_release unlocked;
                if (swapped) {
                    copy_row_ordered<true>(data, v, target);
                } else {
                    copy_row_ordered<false>(data, v, target);
                }
            }
            return out;
        },
        py::arg("frame"),
        "A C-contiguous copy of a 2-D uint16 array (any strides, either byte order) in the host's byte "
        "order, value for value, copied tile by tile along the source's memory: a transposed or "
        "Fortran-order frame is copied several times faster than by NumPy.");

    m.def(
        "stack_add",
        [](py::array& sum, py::array& square_sum, const py::array& given) {
            const py::array frame = frame_samples(given);
            const view v = view_of<std::uint16_t>(frame, "frame");
            check_sums(sum, "sum", v, true);
            check_sums(square_sum, "square_sum", v, true);
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            auto* s = static_cast<std::uint64_t*>(sum.mutable_data());
            auto* q = static_cast<std::uint64_t*>(square_sum.mutable_data());
            std::uint64_t total = 0;
            {
                py::gil_scoped_release unlocked;
                total = stack_add(s, q, data, v.rows, v.columns, v.row_stride, v.column_stride);
            }
            return total;
        },
        py::arg("sum"), py::arg("square_sum"), py::arg("frame"),
        "Adds a 2-D uint16 frame (any strides, either byte order) to per-pixel sums of y and y*y (uint64, "
        "C-contiguous, the frame's shape), in place. Returns the frame's exact sum.");

    m.def(
        "stack_statistics",
        [](const py::array& sum, const py::array& square_sum, std::uint64_t frames) {
            check_type<std::uint64_t>(sum, "sum", true);
            const view v = view_of<std::uint64_t>(sum, "sum");
            check_sums(sum, "sum", v, false);
            check_sums(square_sum, "square_sum", v, false);
            py::array_t<double> column_means(static_cast<py::ssize_t>(v.columns));
            py::array_t<double> row_means(static_cast<py::ssize_t>(v.rows));
            stack_figures figures{};
            int status = 0;
            {
                const auto* s = static_cast<const std::uint64_t*>(sum.data());
                const auto* q = static_cast<const std::uint64_t*>(square_sum.data());
                double* columns = column_means.mutable_data();
                double* rows = row_means.mutable_data();
                py::gil_scoped_release unlocked;
                status = stack_statistics(s, q, v.rows, v.columns, frames, &figures, columns, rows);
            }
            if (status != 0) {
                throw py::value_error(
                    "a stack needs at least 2 frames and 2 pixels, and at most 2^32 frames and 2^47 "
                    "samples");
            }
            py::dict result;
            result["mean"] = figures.mean;
            result["temporal_variance"] = figures.temporal_variance;
            result["spatial_variance"] = figures.spatial_variance;
            result["column_variance"] = figures.column_variance;
            result["row_variance"] = figures.row_variance;
            result["column_means"] = column_means;
            result["row_means"] = row_means;
            return result;
        },
        py::arg("sum"), py::arg("square_sum"), py::arg("frames"),
        "The exact figures of a stack of `frames` frames from its per-pixel sums: a dict of mean, "
        "temporal_variance (mean per-pixel variance, divisor L - 1), spatial_variance (of the "
        "average frame, divisor MN - 1), column_variance and row_variance (of its column and row "
        "means, divisors N and M), column_means and row_means; each the double nearest the exact "
        "value.");
}
