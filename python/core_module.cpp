// The Python module noisediff: the tool's own PGM reader and difference statistics for NumPy
// arrays. The C++ below them reports by status; this file alone turns a status into a Python
// exception, as Python callers expect.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "core/difference_stats.h"
#include "core/pgm_reader.h"
#include "core/platform.h"
#include "python/numpy_flags.h"

namespace py = pybind11;

// python/frame_binding.cpp: the stack statistics and the passes over a frame.
void bind_frames(py::module_& m);

namespace {

// Lives as long as the interpreter; set when the module is made.
PyObject* pgm_error = nullptr;

[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

// The tool's message for the file, with the path as Python shows it: a name that is not UTF-8
// keeps its bytes as escapes rather than failing to make the message.
[[noreturn]] void raise_for_file(PyObject* type, const py::object& path, const std::string& reason) {
    const py::str message = py::str("Error reading file {}: {}").format(path, reason);
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

// Why; a raster fault first in the words that the tool prints for it, which the module's users
// match against the tool's.
std::string read_failure(const pgm_fault& fault) {
    std::string message;
    if (fault.raster != raster_whole) {
        const char* words = fault.raster == raster_short_sample ? "Read 0 items-" : "HIT EOF-";
        message += std::string(words) + " " + std::to_string(fault.column) + " " + std::to_string(fault.row) +
                   " (" + fault.reason + ", column and row counted from 0)";
    } else {
        message += fault.reason;
    }
    return message;
}

// The array owns the buffer from here on: it is freed as the reader allocated it.
py::array_t<std::uint16_t> samples_array(pgm_image* image) {
    const auto height = static_cast<py::ssize_t>(image->height);
    const auto width = static_cast<py::ssize_t>(image->width);
    if (image->samples == nullptr) {
        return py::array_t<std::uint16_t>({height, width});
    }
    py::capsule owner(image->samples, [](void* buffer) { release_aligned(buffer); });
    image->samples = nullptr;
    const auto row_bytes = static_cast<py::ssize_t>(width * static_cast<py::ssize_t>(sizeof(std::uint16_t)));
    return py::array_t<std::uint16_t>({height, width}, {row_bytes, py::ssize_t{sizeof(std::uint16_t)}},
                                      static_cast<const std::uint16_t*>(owner.get_pointer()), owner);
}

py::tuple read_pgm_file(const py::object& path, std::int64_t limit, bool one_byte) {
    if (limit < 0 || limit > std::numeric_limits<std::int32_t>::max()) {
        raise(PyExc_ValueError, "max_dimension must lie in 0 to 2147483647, not " + std::to_string(limit));
    }
    const py::object os = py::module_::import("os");
    std::FILE* stream = nullptr;
    py::object shown;
    if (py::isinstance<py::int_>(path) && !py::isinstance<py::bool_>(path)) {
        // An open file, as os.open gives it (a caller that has looked at its first bytes reads
        // it without opening it again): read from where it stands, and left open.
        const int descriptor = path.cast<int>();
        shown = py::str("descriptor {}").format(descriptor);
        stream = open_descriptor(descriptor);
    } else {
        // Bytes as the file system takes them: a path from os.fsencode, /dev/fd/63 alike.
        const py::bytes encoded = os.attr("fsencode")(path);
        const std::string name = encoded;
        shown = os.attr("fsdecode")(path);
        // fopen would stop at the byte and open another file; Python's open refuses such a name.
        if (name.find('\0') != std::string::npos) {
            raise(PyExc_ValueError, "read_pgm: embedded null byte in the path");
        }
        stream = std::fopen(name.c_str(), "rb");
    }
    if (stream == nullptr) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        throw py::error_already_set();
    }
    pgm_header header{};
    pgm_fault fault{};
    pgm_image image{};
    int status = 0;
    bool within = true;
    int read_error = 0;
    {
        py::gil_scoped_release unlocked;
        status = read_pgm_header(stream, &header, &fault);
        within = status != 0 || pgm_size_within(header, static_cast<std::int32_t>(limit));
        if (status == 0 && within) {
            status = read_pgm_raster(stream, header, pgm_sample_width_of(header, one_byte), &image, &fault);
        }
        // A stream that failed (a folder, an I/O error) is no fault of the file's contents.
        if (status != 0 && std::ferror(stream) != 0) {
            read_error = errno != 0 ? errno : EIO;
        }
        std::fclose(stream);
    }
    if (status == 0 && !within) {
        raise_for_file(pgm_error, shown,
                       "width " + std::to_string(header.width) + " and height " +
                           std::to_string(header.height) + " must each lie in 0 to " + std::to_string(limit) +
                           " (raise max_dimension for larger frames)");
    }
    if (read_error != 0) {
        errno = read_error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown.ptr());
        throw py::error_already_set();
    }
    if (status != 0) {
        raise_for_file(fault.out_of_memory ? PyExc_MemoryError : pgm_error, shown, read_failure(fault));
    }
    return py::make_tuple(samples_array(&image), header.maxval);
}

// The 2-D uint16 frame that the statistics take, or TypeError.
void check_frame(const py::array& frame, const char* which) {
    const py::dtype type = frame.dtype();
    if (type.kind() != 'u' || type.itemsize() != 2) {
        raise(PyExc_TypeError,
              std::string("difference_stats: ") + which + " frame must hold uint16 samples, not " +
                  std::string(py::str(type.attr("name"))) + " (convert with .astype(numpy.uint16) " +
                  "once its values are known to lie in 0 to 65535)");
    }
    if (frame.ndim() != 2) {
        raise(PyExc_TypeError, std::string("difference_stats: ") + which +
                                   " frame must be 2-D (rows, columns), not " + std::to_string(frame.ndim()) +
                                   "-D");
    }
}

// Samples as the statistics take them: native uint16, aligned, rows one after the other. A view (a
// region, a Bayer plane, a broadcast one) or another byte order is copied once, value for value,
// so the samples are the same in the same order as in the tool's buffer. MemoryError where the
// copy does not fit (NumPy's own error is cleared by the conversion).
py::array_t<std::uint16_t> as_samples(const py::array& frame, const char* which) {
    auto samples =
        py::array_t<std::uint16_t, py::array::c_style | py::array::forcecast | aligned_samples>::ensure(
            frame);
    if (!samples) {
        raise(PyExc_MemoryError, std::string("difference_stats: no memory for a copy of ") + which +
                                     " frame's " + std::to_string(frame.shape(0)) + " x " +
                                     std::to_string(frame.shape(1)) + " samples in row order");
    }
    return samples;
}

py::tuple difference_stats_of(const py::array& first_frame, const py::array& second_frame) {
    check_frame(first_frame, "the first");
    check_frame(second_frame, "the second");
    if (first_frame.shape(0) != second_frame.shape(0) || first_frame.shape(1) != second_frame.shape(1)) {
        raise(PyExc_ValueError,
              "difference_stats: the frames differ in shape, (" + std::to_string(first_frame.shape(0)) +
                  ", " + std::to_string(first_frame.shape(1)) + ") and (" +
                  std::to_string(second_frame.shape(0)) + ", " + std::to_string(second_frame.shape(1)) + ")");
    }
    // The first sum stays exact while N * 2^17 < 2^53; the record holds each side in 32 bits. Said
    // before any copy is made: a view may hold far more samples than memory could (a broadcast one).
    const py::ssize_t rows = first_frame.shape(0);
    const py::ssize_t columns = first_frame.shape(1);
    constexpr py::ssize_t side_limit = std::numeric_limits<std::int32_t>::max();
    if (rows > side_limit || columns > side_limit || (rows != 0 && columns > (py::ssize_t{1} << 36) / rows)) {
        raise(PyExc_ValueError,
              "difference_stats: frames of more than 2^36 samples cannot be summed exactly (these are " +
                  std::to_string(rows) + " x " + std::to_string(columns) + ")");
    }
    const py::array_t<std::uint16_t> first = as_samples(first_frame, "the first");
    const py::array_t<std::uint16_t> second = as_samples(second_frame, "the second");
    const pgm_image a{static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows), 0,
                      const_cast<std::uint16_t*>(first.data())};
    const pgm_image b{static_cast<std::int32_t>(columns), static_cast<std::int32_t>(rows), 0,
                      const_cast<std::uint16_t*>(second.data())};
    difference_result result{};
    {
        py::gil_scoped_release unlocked;
        result = difference_stats(a, b);
    }
    return py::make_tuple(result.mean, result.deviation);
}

}  // namespace

PYBIND11_MODULE(_core, m) {
    m.doc() = "The noisediff tool's PGM reader and difference statistics, for NumPy arrays.";
    // The package's own refusal of a PGM, so that one base class catches every refusal; it lives
    // as long as the interpreter, as the module does.
    pgm_error = py::object(py::module_::import("noisediff.errors").attr("PgmError")).release().ptr();
    m.add_object("PgmError", py::handle(pgm_error));
    m.attr("diff_offset") = diff_offset;
    m.attr("max_dimension") = max_dimension;
    m.attr("__version__") = NOISEDIFF_VERSION;

    m.def("read_pgm", &read_pgm_file, py::arg("path"), py::arg("max_dimension") = max_dimension,
          py::kw_only(), py::arg("one_byte") = false,
          R"(Reads a binary PGM with 16-bit samples, as the noisediff tool reads it.

PATH is a file's name, or an open file's descriptor (an int), read from where it stands and left
open. Returns (samples, maxval): a 2-D uint16 array of shape (height, width) and the header's
maxval.
Each sample takes two bytes, the high byte first, whatever maxval says, as in the tool; with
one_byte=True, a file whose maxval is below 256 takes one byte a sample, as Netpbm writes it.
Raises PgmError (a ValueError) with the tool's message for a file it refuses, OSError for one
that cannot be opened or read, MemoryError for a frame that does not fit. Width and height must each lie
in 0 to max_dimension, the tool's 8192 unless raised.)");
    m.def("difference_stats", &difference_stats_of, py::arg("first"), py::arg("second"),
          R"(The statistics that noisediff prints for two frames: (mean, deviation).

mean is the mean of (first + 1000) - second; deviation is the sample standard deviation of that
difference (divisor N - 1) divided by sqrt(2). The frames are 2-D uint16 arrays of one shape; any
view (a region, a Bayer plane, a reversed axis) is taken as its samples row by row. The doubles
are the tool's, bit for bit. ValueError for frames of more than 2^36 samples, which cannot be
summed exactly; MemoryError where a view's row-ordered copy does not fit.)");
    bind_frames(m);
}
