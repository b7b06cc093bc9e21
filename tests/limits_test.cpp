// The tool as a process on hostile and extreme input: the size limits, every truncation point of
// a frame, and paths that are not regular files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string format_result(const char* label, double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%s = %f\n", label, value);
    return text;
}

constexpr int largest = 8192;

// A frame of 100s, with 102 at even indices when `checker` is set and `last` as the final sample.
std::string large_frame(int width, int height, bool checker, std::uint16_t last) {
    // Appended to, not made as "literal" + string: GCC 12 inlines that insert into the string's
    // front and warns, wrongly, that the literal may overlap it (-Wrestrict, s390x and i686).
    std::string bytes = "P5\n";
    bytes += std::to_string(width) + " " + std::to_string(height) + "\n65535\n";
    const std::size_t header = bytes.size();
    const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    bytes.resize(header + 2 * n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint16_t v = checker && k % 2 == 0 ? 102 : 100;
        bytes[header + 2 * k] = static_cast<char>(v >> 8);
        bytes[header + 2 * k + 1] = static_cast<char>(v & 0xFF);
    }
    bytes[header + 2 * n - 2] = static_cast<char>(last >> 8);
    bytes[header + 2 * n - 1] = static_cast<char>(last & 0xFF);
    return bytes;
}

// The results of a checkered frame against a plain one, whose width times height is even.
std::string checker_results(int width, int height) {
    // Differences less the offset: 2 at even indices, 0 at odd ones, 65435 at the last (odd) one.
    const long double n = static_cast<long double>(width) * height;
    const long double sum = n + 65435.0L;
    const long double squares = 2.0L * n + 65435.0L * 65435.0L - sum * sum / n;
    return format_result("Mean", static_cast<double>(1000.0L + sum / n)) +
           format_result("Standard deviation",
                         static_cast<double>(std::sqrt(squares / (n - 1)) / std::sqrt(2.0L)));
}

TEST(Limits, LargestPairIsMeasured) {
    const temp_dir dir;
    const std::string a = dir.file("a.pgm", large_frame(largest, largest, true, 65535));
    const std::string b = dir.file("b.pgm", large_frame(largest, largest, false, 100));
    expect_run(run_tool({a, b}), 0,
               reading(a, largest, largest, 65535) + reading(b, largest, largest, 65535) +
                   checker_results(largest, largest),
               "");

    // One byte short: the last sample of the last row is lost.
    const std::string cut = dir.file(
        "cut.pgm", large_frame(largest, largest, false, 100).substr(0, 19 + 2 * largest * largest - 1));
    expect_run(run_tool({a, cut}), 1,
               reading(a, largest, largest, 65535) + reading(cut, largest, largest, 65535),
               "Read 0 items- 8191 8191\n" + error_reading(cut));
}

// Large buffers are allocated in whole huge pages: a buffer that is not a whole number of them
// must still hold every sample, the last one included.
TEST(Limits, LargePairOfAnOddSizeIsMeasured) {
    const temp_dir dir;
    const int width = 2048;
    const int height = 2047;
    const std::string a = dir.file("a.pgm", large_frame(width, height, true, 65535));
    const std::string b = dir.file("b.pgm", large_frame(width, height, false, 100));
    expect_run(
        run_tool({a, b}), 0,
        reading(a, width, height, 65535) + reading(b, width, height, 65535) + checker_results(width, height),
        "");
}

TEST(Limits, HeaderNumbersAtTheEdges) {
    const temp_dir dir;
    const std::string good = dir.file("good.pgm", "P5\n1 1 65535\n\x01\x02");
    struct edge {
        std::string header;
        std::string dimensions;  // empty: refused before the dimensions line
    };
    for (const edge& e : {edge{"8193 1 65535", "Width: 8193 Height: 1 Maxval: 65535\n"},
                          {"1 8193 65535", "Width: 1 Height: 8193 Maxval: 65535\n"},
                          {"2147483647 1 65535", "Width: 2147483647 Height: 1 Maxval: 65535\n"},
                          {"1 -2147483648 65535", "Width: 1 Height: -2147483648 Maxval: 65535\n"},
                          {"2147483648 1 65535", ""},
                          {"1 -2147483649 65535", ""},
                          {"1 1 2147483648", ""},
                          {"4294967298 1 65535", ""}}) {
        const std::string bad = dir.file("edge.pgm", "P5\n" + e.header + "\n\x01\x02\x03\x04");
        expect_run(run_tool({bad, good}), 1, "Reading " + bad + " ->" + e.dimensions, error_reading(bad));
    }
    // maxval is never range-tested: at the int32 edges it is read, and must only match.
    const std::string low = dir.file("low.pgm", "P5\n1 1 -2147483648\n\x01\x02");
    const std::string high = dir.file("high.pgm", "P5\n1 1 2147483647\n\x01\x02");
    expect_run(run_tool({low, low}), 0,
               reading(low, 1, 1, INT32_MIN) + reading(low, 1, 1, INT32_MIN) +
                   "Mean = 1000.000000\nStandard deviation = nan\n",
               "");
    expect_run(run_tool({low, high}), 1, reading(low, 1, 1, INT32_MIN) + reading(high, 1, 1, INT32_MAX),
               "\nFiles are not compatible.\n");
}

// What the tool prints for a 4 x 3 frame cut to `length` bytes, by the reader's rules.
struct cut_outcome {
    bool whole;
    std::string dimensions;  // the dimensions line, if the header was read
    std::string raster;      // the raster diagnostic, if any
};

const std::string header = "P5\n4 3\n65535\n";
const std::string maxval_digits = "65535";
const std::size_t maxval_start = 7;

cut_outcome expected_cut(std::size_t length) {
    if (length <= maxval_start) {
        return {false, "", ""};  // a header number is missing
    }
    if (length < header.size()) {
        // The maxval scanned is the digits that arrived; the raster is missing whole.
        const std::string maxval = maxval_digits.substr(0, length - maxval_start);
        return {false, "Width: 4 Height: 3 Maxval: " + maxval + "\n", "Read 0 items- 0 0\n"};
    }
    const std::size_t whole = (length - header.size()) / 2;
    if (whole == 12) {
        return {true, "Width: 4 Height: 3 Maxval: 65535\n", ""};
    }
    // Appended to for GCC 12's false -Wrestrict, as in large_frame.
    std::string short_read = "Read 0 items- ";
    short_read += std::to_string(whole % 4) + " " + std::to_string(whole / 4) + "\n";
    return {false, "Width: 4 Height: 3 Maxval: 65535\n", short_read};
}

TEST(Truncation, EveryCutOfAFrameInEitherPosition) {
    const temp_dir dir;
    std::string frame = header;
    for (int k = 0; k < 12; ++k) {
        frame += std::string{static_cast<char>(0x10 + k), static_cast<char>(0x0A)};
    }
    const std::string whole = dir.file("whole.pgm", frame);
    const std::string whole_line = reading(whole, 4, 3, 65535);
    for (std::size_t length = 0; length <= frame.size(); ++length) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::string cut = dir.file("cut.pgm", frame.substr(0, length));
        const cut_outcome e = expected_cut(length);
        const std::string cut_line = "Reading " + cut + " ->" + e.dimensions;
        if (e.whole) {
            const std::string results = "Mean = 1000.000000\nStandard deviation = 0.000000\n";
            expect_run(run_tool({cut, whole}), 0, cut_line + whole_line + results, "");
            expect_run(run_tool({whole, cut}), 0, whole_line + cut_line + results, "");
        } else {
            expect_run(run_tool({cut, whole}), 1, cut_line, e.raster + error_reading(cut));
            expect_run(run_tool({whole, cut}), 1, whole_line + cut_line, e.raster + error_reading(cut));
        }
    }
}

class NotARegularFile : public testing::Test {
protected:
    temp_dir dir;
    std::string good = dir.file("good.pgm", "P5\n2 1 65535\n" + big_endian({1000, 1000}));
    std::string good_line = reading(good, 2, 1, 65535);
};

TEST_F(NotARegularFile, FolderAndNullDeviceAreNoFrames) {
    const std::string null = null_device;
    expect_run(run_tool({null, good}), 1, "Reading " + null + " ->", error_reading(null));
    expect_run(run_tool({good, null}), 1, good_line + "Reading " + null + " ->", error_reading(null));
    // POSIX opens a folder and fails to read it; Windows refuses to open it.
    const std::string& folder = dir.path;
    if (folders_open) {
        expect_run(run_tool({folder, good}), 1, "Reading " + folder + " ->", error_reading(folder));
        expect_run(run_tool({good, folder}), 1, good_line + "Reading " + folder + " ->",
                   error_reading(folder));
    } else {
        expect_run(run_tool({folder, good}), 1, "", "\nAll input files could not be open.\n");
        expect_run(run_tool({good, folder}), 1, "", "\nAll input files could not be open.\n");
    }
}

TEST_F(NotARegularFile, UnopenablePathsOpenNothing) {
    const unopenable_path held(dir.path + "/held.pgm");
    for (const std::string& path : {held.path, good + "/child.pgm", std::string(5000, 'x')}) {
        expect_run(run_tool({path, good}), 1, "", "\nAll input files could not be open.\n");
        expect_run(run_tool({good, path}), 1, "", "\nAll input files could not be open.\n");
    }
}

TEST_F(NotARegularFile, FifoFedByAWriter) {
    const std::string frame = "P5\n2 1 65535\n" + big_endian({1002, 998});
    struct feeding {
        std::vector<std::string> pieces;
        bool first;  // the FIFO is the first path
        int status;
        bool results;          // the tool measures the pair
        std::string fifo_out;  // what the tool prints after "Reading <fifo> ->"
        std::string raster;    // the raster diagnostic, if any
    };
    const std::string results = "Mean = 1000.000000\nStandard deviation = 2.000000\n";
    const std::string dims = dimensions(2, 1, 65535);
    for (const feeding& f :
         {feeding{{frame}, true, 0, true, dims, ""},
          // Bytes that arrive in pieces, one of them splitting a sample.
          feeding{{"P5\n2 ", "1 65535", "\n\x03", "\xEA\x03\xE6"}, false, 0, true, dims, ""},
          // The writer closes in the middle of the raster: the tool ends at once.
          feeding{{"P5\n2 1 65535\n\x03"}, true, 1, false, dims, "Read 0 items- 0 0\n"},
          feeding{{"P5\n2 1"}, false, 1, false, "", ""}, feeding{{}, true, 1, false, "", ""}}) {
        fifo pipe;
        make_fifo(dir, &pipe);
        const std::string fifo_line = "Reading " + pipe.path + " ->" + f.fifo_out;
        started_program tool;
        start_tool(&tool, f.first ? std::vector<std::string>{pipe.path, good}
                                  : std::vector<std::string>{good, pipe.path});
        ASSERT_EQ(feed_fifo(&pipe, f.pieces), 0);
        const std::string out = f.first ? fifo_line + (f.results ? good_line : "") : good_line + fifo_line;
        expect_run(finish_program(&tool), f.status, out + (f.results ? results : ""),
                   f.status == 0 ? "" : f.raster + error_reading(pipe.path));
    }
}

}  // namespace
