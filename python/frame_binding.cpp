// The core's passes over frames for Python, on NumPy arrays: the exact stack statistics
// (core/stack_stats.h) frame_sum, stack_add and stack_statistics, and the passes that the
// companion commands make of every frame (core/frame_passes.h): frame_summary, count_samples and
// the row-ordered copy c_order.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/frame_passes.h"
#include "core/stack_stats.h"
#include "python/numpy_flags.h"

namespace py = pybind11;

namespace {

// A 2-D array of element type T, its strides in elements.
struct view {
    std::size_t rows;
    std::size_t columns;
    // Strides are signed: a reversed axis gives a negative one, counted from the element at row 0,
    // column 0. The element at row r, column c lies at data + r * row_stride + c * column_stride,
    // with no multiplication by the element size.
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
};

// Unsigned integers of T's size and 2-D, or TypeError; `native`: in the host's byte order too.
template <typename T>
void check_type(const py::array& array, const char* what, bool native) {
    const py::dtype type = array.dtype();
    const bool host_order = type.attr("isnative").cast<bool>();
    // Signed integers, floats and booleans have another kind and are refused even at the right
    // size. The test for two dimensions has to pass before view_of may ask for the shape and
    // stride of axis 1.
    if (type.kind() != 'u' || type.itemsize() != static_cast<py::ssize_t>(sizeof(T)) || array.ndim() != 2 ||
        (native && !host_order)) {
        // The dtype found is shown by its "str", which carries the byte order, such as ">u8". Its
        // plain name would read the same as the dtype asked for when only the order is wrong.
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
    // No layout flag is asked for, so a strided view keeps its strides and an aligned native frame
    // comes back without a copy. The callers therefore have to pass the strides of this array to
    // the core, not those of the one they were given.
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
    // NumPy counts strides in bytes. For uint16, strides of (-1280, 2) become (-640, 1), while a
    // stride of 5 bytes leaves a remainder and is refused, since the division below would round it
    // and point at the wrong element.
    if (array.strides(0) % size != 0 || array.strides(1) % size != 0) {
        throw py::value_error(std::string(what) + " has strides that are not whole elements");
    }
    return {static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1)),
            array.strides(0) / size, array.strides(1) / size};
}

// The per-pixel sums: uint64, C-contiguous, of the given shape.
void check_sums(const py::array& sums, const char* what, const view& shape, bool writable) {
    // Another byte order is refused here rather than converted: a converted copy would receive the
    // additions of stack_add, and the caller's own array would stay as it was.
    check_type<std::uint64_t>(sums, what, true);
    const view v = view_of<std::uint64_t>(sums, what);
    // The core is given no strides for the sums, just a pointer and the frame's rows and columns,
    // so any gap or other order in memory would pair sums with the wrong pixels.
    if (!(sums.flags() & py::array::c_style)) {
        throw py::value_error(std::string(what) + " must be C-contiguous");
    }
    // stack_add asks for this because it writes in place; stack_statistics reads the sums and so
    // also takes read-only arrays.
    if (writable && !sums.writeable()) {
        throw py::value_error(std::string(what) + " must be writable");
    }
    // Each side is compared, not the number of elements: 2 x 6 and 3 x 4 both hold 12 sums, but
    // their rows break at different places.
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
    // With no dtype asked for, the byte order is kept, so `swapped`, taken from the given frame,
    // holds for a copy as well. A frame that is already aligned is not copied.
    py::array samples = py::array::ensure(frame, aligned_samples);
    if (!samples) {
        throw py::error_already_set();
    }
    return samples;
}

// Whether two arrays' elements lie in overlapping bytes: each array spans the bytes from its
// lowest element to the end of its highest, whatever its strides; one without elements spans none.
bool share_memory(const py::array& a, const py::array& b) {
    // Gives the half-open byte range [first, last) of an array, or false, with both left unset,
    // when it has no elements.
    const auto span = [](const py::array& array, std::uintptr_t* first, std::uintptr_t* last) {
        py::ssize_t low = 0;
        py::ssize_t high = 0;
        for (py::ssize_t d = 0; d < array.ndim(); ++d) {
            if (array.shape(d) == 0) {
                return false;
            }
            // Distance in bytes from index 0 to the last index of this axis. For a 3 x 4 uint16
            // frame with its rows reversed, strides (-8, 2), the reaches are -16 and +6, so low is
            // -16 and high is 6.
            const py::ssize_t reach = (array.shape(d) - 1) * array.strides(d);
            (reach < 0 ? low : high) += reach;
        }
        // data() is the address of element (0, 0), which is not the lowest one when a stride is
        // negative. Adding the negative `low` as an unsigned number wraps round to the right
        // address. In the example above the span runs from base - 16 to base + 8, the 24 bytes of
        // 12 samples.
        const auto base = reinterpret_cast<std::uintptr_t>(array.data());
        *first = base + static_cast<std::uintptr_t>(low);
        *last = base + static_cast<std::uintptr_t>(high + array.itemsize());
        return true;
    };
    std::uintptr_t a_first = 0, a_last = 0, b_first = 0, b_last = 0;
    // Ranges that merely touch do not overlap. The test errs towards refusal: the even and the odd
    // columns of one array have no byte in common, yet their spans overlap and the answer is true.
    return span(a, &a_first, &a_last) && span(b, &b_first, &b_last) && a_first < b_last && b_first < a_last;
}

// Why the core refused sums of a stack of a size it takes: the first pixel whose sums no samples
// of 16 bits can have.
std::string impossible_sums(const py::array& sum, const py::array& square_sum, const view& v,
                            std::uint64_t frames) {
    const auto* s = static_cast<const std::uint64_t*>(sum.data());
    const auto* q = static_cast<const std::uint64_t*>(square_sum.data());
    std::size_t k = 0;
    // The search stops at the last pixel without testing it, so k stays a valid index whatever the
    // sums hold. By the bounds in the message, 2 frames with a sum of 8 need a sum of squares of
    // at least 32: samples 3 and 5 give 34, but 30 is impossible.
    while (k + 1 < v.rows * v.columns && stack_pixel_possible(s[k], q[k], frames)) {
        ++k;
    }
    // k counts pixels in row order, which is their order in memory because check_sums requires
    // C-contiguous sums. With 3 columns, k = 4 is row 1, column 1. The division needs at least one
    // column, so the caller rules out a bad stack size first.
    return "sum and square_sum cannot be the sums of " + std::to_string(frames) +
           " frames of 16-bit samples: at row " + std::to_string(k / v.columns) + ", column " +
           std::to_string(k % v.columns) + ", a sum of " + std::to_string(s[k]) +
           " with a sum of squares of " + std::to_string(q[k]) +
           " (each pixel needs sum <= 65535 * frames and sum^2 / frames <= square_sum <= " + "65535 * sum)";
}

// The core's record of a frame that frame_as_is gave.
frame_view frame_view_of(const py::array& frame, bool swapped) {
    // The pointer in the record belongs to `frame`, so the caller has to keep that array alive
    // until the pass has ended. `swapped` must be the flag that frame_as_is set for this same
    // array.
    const view v = view_of<std::uint16_t>(frame, "frame");
    return {static_cast<const std::uint16_t*>(frame.data()),
            v.rows,
            v.columns,
            v.row_stride,
            v.column_stride,
            swapped};
}

}  // namespace

// The functions added here share one order of work: check and convert the arrays, take raw
// pointers and plain numbers from them, release the GIL for the pass alone, then build the result.
// Anything that touches a Python object or raises must stay outside the released block.
void bind_frames(py::module_& m) {
    m.def(
        "frame_sum",
        [](const py::array& given) {
            // This local holds the reference that keeps a converted copy alive while the pass
            // reads its memory without the GIL.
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
            // Unlike frame_samples, this makes no copy just for the byte order; the flag goes with
            // the record and the pass allows for it while reading.
            const py::array frame = frame_as_is(given, "frame", &swapped);
            const frame_view v = frame_view_of(frame, swapped);
            frame_summary s{};
            {
                py::gil_scoped_release unlocked;
                s = summarise_frame(portable ? portable_frames : fastest_frame_build(), v);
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
            // The limits arrive as 64-bit integers so that they can be tested before they are
            // narrowed: as uint16, 65536 would turn into 0 and -1 into 65535, and the count would
            // be of another range.
            if (low < 0 || high > 65535 || low > high) {
                throw py::value_error(
                    "count_samples: low and high must satisfy 0 <= low <= high <= 65535, not " +
                    std::to_string(low) + " and " + std::to_string(high));
            }
            bool swapped = false;
            const py::array frame = frame_as_is(given, "frame", &swapped);
            const frame_view v = frame_view_of(frame, swapped);
            const auto lo = static_cast<std::uint16_t>(low);
            const auto hi = static_cast<std::uint16_t>(high);
            std::uint64_t count = 0;
            {
                py::gil_scoped_release unlocked;
                count = count_within(portable ? portable_frames : fastest_frame_build(), v, lo, hi);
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
            const frame_view v = frame_view_of(frame, swapped);
            // A new array is made even when the frame is already in row order, so the result
            // shares no memory with the source and the caller may change either one.
            py::array_t<std::uint16_t> out(
                {static_cast<py::ssize_t>(v.rows), static_cast<py::ssize_t>(v.columns)});
            std::uint16_t* target = out.mutable_data();
            {
                py::gil_scoped_release unlocked;
                copy_row_ordered(fastest_copy_build(), v, target);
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
            // All checks come before the first addition, so a refused call leaves both sums as
            // they were.
            check_sums(sum, "sum", v, true);
            check_sums(square_sum, "square_sum", v, true);
            // Each would add into the other, or read what it has just written.
            if (share_memory(sum, square_sum)) {
                throw py::value_error("sum and square_sum must be two arrays that share no memory");
            }
            // The array tested is the one that will be read. A frame that was copied for its byte
            // order or alignment has memory of its own and passes, even if the given one lay
            // within a sum.
            if (share_memory(frame, sum) || share_memory(frame, square_sum)) {
                throw py::value_error("frame must share no memory with sum or square_sum");
            }
            const auto* data = static_cast<const std::uint16_t*>(frame.data());
            auto* s = static_cast<std::uint64_t*>(sum.mutable_data());
            // A uint64 has room for the squares of 2^32 frames, as 65535^2 is 4294836225, just
            // under 2^32. No frame count is kept here; the caller has to count the frames and hand
            // the number to stack_statistics.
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
        "C-contiguous, the frame's shape), in place. Returns the frame's exact sum. ValueError where the two "
        "sums and the frame share memory.");

    m.def(
        "stack_statistics",
        [](const py::array& sum, const py::array& square_sum, std::uint64_t frames) {
            check_type<std::uint64_t>(sum, "sum", true);
            const view v = view_of<std::uint64_t>(sum, "sum");
            // Compared with its own shape, sum is tested here for its layout; the next call is the
            // one that holds square_sum to the shape of sum.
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
                // Declared after the four pointers are taken, so that the array objects are used
                // with the GIL held; it is taken back at the end of the block, before any
                // exception is thrown.
                py::gil_scoped_release unlocked;
                status = stack_statistics(s, q, v.rows, v.columns, frames, &figures, columns, rows);
            }
            // A failure has two causes, and the size is settled first: impossible_sums reads a
            // pixel and divides by the number of columns, which an empty stack could not give it.
            if (status != 0 && !stack_size_within(v.rows, v.columns, frames)) {
                throw py::value_error(
                    "a stack needs at least 2 frames and 2 pixels, and at most 2^32 frames and 2^47 "
                    "samples");
            }
            if (status != 0) {
                throw py::value_error(impossible_sums(sum, square_sum, v, frames));
            }
            py::dict result;
            result["mean"] = figures.mean;
            result["temporal_variance"] = figures.temporal_variance;
            result["spatial_variance"] = figures.spatial_variance;
            result["column_variance"] = figures.column_variance;
            result["row_variance"] = figures.row_variance;
            // The dict takes a reference to the array that the core filled, so the means are not
            // copied again.
            result["column_means"] = column_means;
            result["row_means"] = row_means;
            return result;
        },
        py::arg("sum"), py::arg("square_sum"), py::arg("frames"),
        "The exact figures of a stack of `frames` frames from its per-pixel sums: a dict of mean, "
        "temporal_variance (mean per-pixel variance, divisor L - 1), spatial_variance (of the "
        "average frame, divisor MN - 1), column_variance and row_variance (of its column and row "
        "means, divisors N and M), column_means and row_means; each the double nearest the exact "
        "value. ValueError for sums that no stack of `frames` frames of 16-bit samples has.");
}
