/*
 * Runs the PGM reader inside the test process on frames held in strings, and checks the samples,
 * the printed text and the faults it gives. Tables of good, bad and sample-width cases feed
 * parameterised tests, while single tests take large rasters, the position and end of the stream,
 * and the scanning and byte-order helpers by themselves. The good and bad cases go through the
 * reader that prints; the width cases call the header read and then the raster read, which must
 * print nothing. A successful read yields an image that the test has to release, so status is
 * asserted before the samples are touched, and a refused read must leave a null samples pointer.
 */
#include "core/pgm_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::string_literals;
using samples = std::vector<std::uint16_t>;

// Copies the image's samples into a vector, so that one comparison covers their count and every
// value. An image of no samples gives an empty vector without its pointer being used. Call it only
// after a read that succeeded: a negative dimension would turn into a huge count in the casts.
samples samples_of(const pgm_image& image) {
    const auto count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    return count == 0 ? samples{} : samples(image.samples, image.samples + count);
}

// One frame that must be read: the bytes of the stream, then the record they must give. The
// expected samples are plain numbers, so the raster bytes 01 02 03 04 stand for 258 and 772.
struct good_case {
    const char* name;
    std::string bytes;
    int width;
    int height;
    int maxval;
    samples expected;
};

// GoogleTest finds this overload through the argument's namespace and names the case in its
// messages, instead of dumping the members as raw bytes.
void PrintTo(const good_case& c, std::ostream* os) { *os << c.name; }

class ReadsImage : public testing::TestWithParam<good_case> {};

TEST_P(ReadsImage, FillsTheRecordAndPrintsTheDimensions) {
    const good_case& c = GetParam();
    read_outcome r = read_bytes(c.bytes);
    // The fatal form is needed: after a refused read the lines below would compare and release a
    // record that holds no image.
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, dimensions(c.width, c.height, c.maxval));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.image.width, c.width);
    EXPECT_EQ(r.image.height, c.height);
    EXPECT_EQ(r.image.maxval, c.maxval);
    EXPECT_EQ(samples_of(r.image), c.expected);
    // The checks above are not fatal, so the buffer is released even when one of them fails.
    release_pgm_image(&r.image);
}

// The values have unlike halves where it matters: 258 is the bytes 01 02 and would come out as 513
// if they were exchanged. 0x0A28 starts with a line feed and 0xFF00 with byte 255, which must pass
// as data inside the raster.
const samples twelve = {0, 1, 258, 0x0A28, 0xFF00, 65535, 7, 8, 9, 10, 11, 12};

// A literal with a zero byte in it needs the s suffix: built from a plain character pointer, the
// string would end at the first zero, and HighByteIsFF would lose its low byte. The last argument
// turns each case's name into the test's name, so the names must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    Headers, ReadsImage,
    testing::Values(
        good_case{"FourByThree", "P5\n4 3\n65535\n" + big_endian(twelve), 4, 3, 65535, twelve},
        good_case{"Spaces", "P5 2 1 65535 \x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{"Tabs", "P5\t2\t1\t65535\t\x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{"CarriageReturns", "P5\r2\r1\r65535\r\x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{
            "RunsOfSeparators", "P5\n\n 2 \t\r\n 1\n\n\t 65535\n\x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{"Signs", "P5\n+2 +1 +255\n\x01\x02\x03\x04", 2, 1, 255, {258, 772}},
        good_case{"LeadingZeros",
                  "P5\n0000000000000000000002 01 0065535\n\x01\x02\x03\x04",
                  2,
                  1,
                  65535,
                  {258, 772}},
        // The scan skips vertical tab and form feed before a number ...
        good_case{"VerticalTabAndFormFeedBeforeNumbers",
                  "P5\v\f2\v1\f\v65535\n\x01\x02\x03\x04",
                  2,
                  1,
                  65535,
                  {258, 772}},
        // ... but after maxval they are no separator: the byte is the first of the raster.
        good_case{"VerticalTabAfterMaxval", "P5\n1 1 65535\v\x01"s, 1, 1, 65535, {0x0B01}},
        good_case{"FormFeedAfterMaxval", "P5\n1 1 65535\f\x01"s, 1, 1, 65535, {0x0C01}},
        // Only one separator is consumed: a carriage return and line feed leave the line feed.
        good_case{"CrLfAfterMaxval", "P5\n1 1 65535\r\n\x01", 1, 1, 65535, {0x0A01}},
        good_case{"HighByteIsLineFeed", "P5\n1 1 65535\n\x0A\x28", 1, 1, 65535, {0x0A28}},
        good_case{"HighByteIsSpace", "P5\n1 1 65535 \x20\x01", 1, 1, 65535, {0x2001}},
        good_case{"HighByteIsFF", "P5\n1 1 65535\n\xFF\x00"s, 1, 1, 65535, {0xFF00}},
        good_case{"FFRightAfterMaxval", "P5\n1 1 65535\xFF\x00"s, 1, 1, 65535, {0xFF00}},
        // The byte after the magic is discarded unseen, even when it is a digit.
        good_case{"ByteAfterMagicIsDigit", "P512 1 65535\n\x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{"ByteAfterMagicIsLetter", "P5x2 1 65535\n\x01\x02\x03\x04", 2, 1, 65535, {258, 772}},
        good_case{"SmallMaxvalStillTwoBytes", "P5\n2 1\n255\n\x01\x02\x03\x04", 2, 1, 255, {258, 772}},
        good_case{"MaxvalNeverRangeTested", "P5\n1 1 -2147483648\n\x00\x05"s, 1, 1, -2147483648, {5}},
        good_case{"MaxvalAtInt32Limit", "P5\n1 1 2147483647\n\x00\x05"s, 1, 1, 2147483647, {5}},
        good_case{"TrailingBytesIgnored", "P5\n2 1 65535\n\x01\x02\x03\x04trailing", 2, 1, 65535, {258, 772}},
        good_case{"ZeroWidth", "P5\n0 5 65535\n", 0, 5, 65535, {}},
        good_case{"ZeroHeightAtEndOfFile", "P5\n3 0 65535", 3, 0, 65535, {}},
        good_case{"NegativeZero", "P5\n-0 7 65535\n", 0, 7, 65535, {}},
        // Two bytes past whole cache lines: the buffer must round up to the next line.
        good_case{"OneSamplePastWholeCacheLines", "P5\n33 1 65535\n" + big_endian(samples(33, 0x1234)), 33, 1,
                  65535, samples(33, 0x1234)},
        good_case{"WidestRow", "P5\n8192 1 65535\n" + big_endian(samples(8192, 0x1234)), 8192, 1, 65535,
                  samples(8192, 0x1234)}),
    [](const auto& test) { return std::string(test.param.name); });

// One frame that must be refused. The two texts show how far the reader got: both are empty when
// the magic or a header number fails, only the dimensions line is there when the size is refused,
// and both are filled when the raster is short.
struct bad_case {
    const char* name;
    std::string bytes;
    std::string out;  // the dimensions line, when the header was read whole
    std::string err;  // the raster diagnostic
};

void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class RefusesImage : public testing::TestWithParam<bad_case> {};

TEST_P(RefusesImage, FailsWithTheReadersOwnOutputOnly) {
    const bad_case& c = GetParam();
    read_outcome r = read_bytes(c.bytes);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // With a null pointer there is nothing to release, which is why no release follows here.
    EXPECT_EQ(r.image.samples, nullptr);
}

// The header promises twelve two-byte samples, so a whole raster after it would be 24 bytes.
const std::string four_by_three = "P5\n4 3\n65535\n";

// The place in a diagnostic follows from the whole samples that arrived, in rows of 4. 23 bytes
// hold 11 samples, so the one at index 11 is lost: column 11 % 4 = 3, row 11 / 4 = 2. 21 bytes
// hold 10, giving column 2 and row 2, and 16 bytes hold 8, giving column 0 and row 2.
INSTANTIATE_TEST_SUITE_P(
    Hostile, RefusesImage,
    testing::Values(
        bad_case{"Empty", "", "", ""}, bad_case{"OnlyP", "P", "", ""},
        bad_case{"P6", "P6\n1 1 255\n\x01", "", ""}, bad_case{"Q5", "Q5\n1 1 65535\n\x01\x02", "", ""},
        bad_case{"LowerCaseP", "p5\n1 1 65535\n\x01\x02", "", ""}, bad_case{"MagicOnly", "P5\n", "", ""},
        bad_case{"NoHeight", "P5\n2\n", "", ""}, bad_case{"NoMaxval", "P5\n2 1\n", "", ""},
        bad_case{"CommentLine", "P5\n# made by hand\n2 1\n65535\n\x01\x02\x03\x04", "", ""},
        bad_case{"CommentBeforeMaxval", "P5\n2 1\n#x\n65535\n\x01\x02\x03\x04", "", ""},
        bad_case{"LoneSign", "P5\n- 1 65535\n", "", ""}, bad_case{"SignThenEnd", "P5\n2 1 +", "", ""},
        bad_case{"DoubleSign", "P5\n--2 1 65535\n", "", ""},
        bad_case{"LetterForWidth", "P5\nx 1 65535\n", "", ""},
        // Numbers outside int32 do not scan, rather than wrap to some other size.
        bad_case{"WidthPastInt32", "P5\n2147483648 1 65535\n", "", ""},
        bad_case{"WidthWrapsToTwo", "P5\n4294967298 1 65535\n\x01\x02\x03\x04", "", ""},
        bad_case{"HeightBelowInt32", "P5\n1 -2147483649 65535\n", "", ""},
        bad_case{"MaxvalPastInt32", "P5\n1 1 2147483648\n\x01\x02", "", ""},
        bad_case{"HugeNumber", "P5\n1 1 99999999999999999999999999\n\x01\x02", "", ""},
        // In range for int32 but not for an image: refused after the dimensions line.
        bad_case{"WidthAtInt32Limit", "P5\n2147483647 1 65535\n", dimensions(2147483647, 1, 65535), ""},
        bad_case{"WidthAtInt32Minimum", "P5\n-2147483648 1 65535\n", dimensions(-2147483648, 1, 65535), ""},
        bad_case{"Width8193", "P5\n8193 1 65535\n", dimensions(8193, 1, 65535), ""},
        bad_case{"Height8193", "P5\n1 8193 65535\n", dimensions(1, 8193, 65535), ""},
        bad_case{"NegativeHeight", "P5\n1 -1 65535\n", dimensions(1, -1, 65535), ""},
        bad_case{"NegativeWidthEmptyHeight", "P5\n-5 0 65535\n", dimensions(-5, 0, 65535), ""},
        // The raster: the diagnostic names the column, then the row, of the first sample lost.
        bad_case{"NoRaster", four_by_three, dimensions(4, 3, 65535), "Read 0 items- 0 0\n"},
        bad_case{"HeaderEndsAtEndOfFile", "P5\n1 1 65535", dimensions(1, 1, 65535), "Read 0 items- 0 0\n"},
        bad_case{"OneByteShort", four_by_three + std::string(23, '\x01'), dimensions(4, 3, 65535),
                 "Read 0 items- 3 2\n"},
        bad_case{"TenSamplesAndOneByte", four_by_three + std::string(21, '\x01'), dimensions(4, 3, 65535),
                 "Read 0 items- 2 2\n"},
        bad_case{"OneRowShort", four_by_three + std::string(16, '\x01'), dimensions(4, 3, 65535),
                 "Read 0 items- 0 2\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// Rows and chunks: a raster larger than one read, short at a sample that is not the last of a
// chunk, must still name that sample.
TEST(ReadPgm, NamesTheLostSampleAcrossManyReads) {
    // The lost sample is the one at index whole_samples, so the diagnostic must give whole_samples
    // % width as the column and whole_samples / width as the row.
    struct shape {
        int width;
        int height;
        std::size_t whole_samples;
        const char* err;
    };
    // For example, 131017 samples in rows of 1000 lose column 17 of row 131, and 23999 in rows of
    // 3 lose column 2 of row 7999.
    for (const shape& s : {shape{8192, 40, 8192 * 40 - 1, "Read 0 items- 8191 39\n"},
                           shape{1000, 300, 200000, "Read 0 items- 0 200\n"},
                           shape{1000, 300, 131000 + 17, "Read 0 items- 17 131\n"},
                           shape{3, 8000, 23999, "Read 0 items- 2 7999\n"}}) {
        // The byte added at the end is the first half of the lost sample, so each raster stops in
        // the middle of a sample, and that half must not be counted as a whole one.
        read_outcome r =
            read_bytes(pgm_frame(s.width, s.height, 65535, samples(s.whole_samples, 0x0102)) + "\x01");
        EXPECT_EQ(r.status, 1) << s.width << "x" << s.height;
        EXPECT_EQ(r.err, s.err) << s.width << "x" << s.height;
    }
}

TEST(ReadPgm, LargeRasterArrivesInFileOrder) {
    const int width = 1000;
    const int height = 300;
    samples expected(static_cast<std::size_t>(width) * height);
    // Multiplying the index scatters the values, so a piece of the raster that lands in the wrong
    // place shows up. The cast keeps bits 16 to 31 of the product, which are the same for a 32-bit
    // and a 64-bit size_t: index 1 gives 0x9E37 and index 2 gives 0x3C6E.
    for (std::size_t k = 0; k < expected.size(); ++k) {
        expected[k] = static_cast<std::uint16_t>(k * 2654435761U >> 16);
    }
    read_outcome r = read_bytes(pgm_frame(width, height, 65535, expected));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(samples_of(r.image), expected);
    release_pgm_image(&r.image);
}

TEST(ReadPgm, LeavesTheStreamAfterTheLastSample) {
    // The hex escape ends at the r, which is no hex digit, so the raster is exactly the bytes 01
    // 02 and the text after it starts with r.
    std::FILE* stream = stream_of("P5\n1 1 65535\n\x01\x02rest");
    read_outcome r = read_capturing(stream);
    ASSERT_EQ(r.status, 0);
    // A reader that took even one byte too many from the stream would leave e here. The stream is
    // still open after the read, so the test closes it itself.
    EXPECT_EQ(std::fgetc(stream), 'r');
    release_pgm_image(&r.image);
    std::fclose(stream);
}

#if defined(__GLIBC__)
// A stream that reports end of file once, right after its header, and then has more bytes, as a
// terminal does after Ctrl-D. Once the end-of-file indicator is set the raster is lost, whether
// the read is small (buffered) or large (unbuffered in glibc).
struct hiccup {
    std::string bytes;
    // The offset in bytes at which end of file is reported, which is the length of the header
    // text.
    std::size_t header;
    std::size_t position;
    // Set once end of file has been reported, so that the next call at the same position delivers
    // the rest.
    bool reported;
};

// The read callback of the custom stream: it returns how many bytes it stored, and 0 means end of
// file. For width 1 the header is 12 bytes, so the calls give 12 bytes, then 0, then the remaining
// 3: the separator and one sample.
ssize_t hiccup_read(void* cookie, char* buffer, std::size_t size) {
    auto* h = static_cast<hiccup*>(cookie);
    if (h->position == h->header && !h->reported) {
        h->reported = true;
        return 0;
    }
    // A read that starts inside the header stops at its end, however much room the buffer has.
    // Without this limit one large read could carry the position past the header, and the test at
    // the top would never see the two equal.
    const std::size_t limit = h->position < h->header ? h->header : h->bytes.size();
    const std::size_t n = std::min(size, limit - h->position);
    // At the end of the bytes n is 0, so nothing is copied and the call reports the final end of
    // file.
    h->bytes.copy(buffer, n, h->position);
    h->position += n;
    return static_cast<ssize_t>(n);
}

TEST(ReadPgm, EndOfFileIndicatorEndsTheRasterForAnyReadSize) {
    // A row of 1 sample is a raster of 2 bytes and a row of 8192 is one of 16384, which gives the
    // small read and the large one.
    for (int width : {1, 8192}) {
        // The text ends right after the last digit of maxval. The scan has to ask for one more
        // byte to know that the number is over, and that request meets the reported end of file.
        const std::string header = "P5\n" + std::to_string(width) + " 1 65535";
        hiccup h{header + "\n" + big_endian(samples(width, 7)), header.size(), 0, false};
        // Only reading is provided; the stream has no callback for writing, seeking or closing. It
        // keeps a pointer to h, so h must live until the stream is closed.
        cookie_io_functions_t io{hiccup_read, nullptr, nullptr, nullptr};
        std::FILE* stream = fopencookie(&h, "rb", io);
        read_outcome r = read_capturing(stream);
        EXPECT_EQ(r.status, 1) << width;
        // The whole raster is available after the hiccup, yet the very first sample must count as
        // lost.
        EXPECT_EQ(r.err, "Read 0 items- 0 0\n") << width;
        std::fclose(stream);
    }
}
#else
TEST(ReadPgm, EndOfFileIndicatorEndsTheRasterForAnyReadSize) {
    GTEST_SKIP() << "needs glibc's fopencookie for a stream that reports end of file once";
}
#endif

// The core's halves, as the Python module calls them: each sample one byte or two as the caller
// asks, a fault in the record and nothing printed.
struct core_outcome {
    // The status of the header read if that failed, otherwise that of the raster read.
    int status;
    pgm_image image;
    pgm_fault fault;
    int next;  // the byte the stream holds after the read
    printed_output printed;
};

// Takes the two steps in the order the core needs: the raster read uses the header that the first
// step filled, and is skipped if that step failed. The outcome starts out zeroed, so the image's
// pointer is null unless a read sets it.
core_outcome read_with_core(const std::string& bytes, bool one_byte) {
    core_outcome r{};
    std::FILE* stream = stream_of(bytes);
    // Both steps run inside the capture, so a stray line from either one would appear in the
    // printed output.
    r.printed = output_of([&] {
        pgm_header header{};
        r.status = read_pgm_header(stream, &header, &r.fault);
        if (r.status == 0) {
            r.status =
                read_pgm_raster(stream, header, pgm_sample_width_of(header, one_byte), &r.image, &r.fault);
        }
    });
    // Taken before the stream is closed, and EOF if nothing is left. It shows whether the raster
    // read consumed exactly its own bytes.
    r.next = std::fgetc(stream);
    std::fclose(stream);
    return r;
}

// Writes one byte for each sample, as a raster with maxval below 256 has it. Only the low eight
// bits survive, so the values must not exceed 255.
std::string bytes_of(const samples& values) { return std::string(values.begin(), values.end()); }

// One raster read at the width that the caller's choice and maxval lead to. The raster member
// selects the branch of the test: with raster_whole the samples count and the column and row are
// not looked at, otherwise it is the other way round.
struct width_case {
    const char* name;
    std::string bytes;
    bool one_byte;
    samples expected;         // when the raster is read whole
    pgm_raster_fault raster;  // when it is not
    int column;
    int row;
};

void PrintTo(const width_case& c, std::ostream* os) { *os << c.name; }

class SampleWidth : public testing::TestWithParam<width_case> {};

TEST_P(SampleWidth, ReadsTheSamplesOrNamesTheFirstOneLost) {
    const width_case& c = GetParam();
    core_outcome r = read_with_core(c.bytes, c.one_byte);
    EXPECT_EQ(r.printed.out, "");
    EXPECT_EQ(r.printed.err, "");
    EXPECT_EQ(r.fault.raster, c.raster);
    if (c.raster == raster_whole) {
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(samples_of(r.image), c.expected);
        // This is why the bytes of every case that is read whole end in an x, the empty image
        // included.
        EXPECT_EQ(r.next, 'x');  // the byte after the last sample
        release_pgm_image(&r.image);
    } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.image.samples, nullptr);
        EXPECT_EQ(r.fault.column, c.column);
        EXPECT_EQ(r.fault.row, c.row);
    }
}

// The line feed and the space must be taken as samples, not skipped as separators, and the values
// from 0x80 up would come out wrong if a byte were widened as a signed char.
const samples twelve_bytes = {0, 1, 2, 0x0A, 0x20, 0x7F, 0x80, 0xFE, 0xFF, 9, 10, 11};

// Twelve one-byte samples read as pairs make only 6 whole samples, so in rows of 4 the first one
// lost is at column 6 % 4 = 2, row 6 / 4 = 1. Read as single bytes, 11 of them lose column 3 of
// row 2, and 8 lose column 0 of row 2.
INSTANTIATE_TEST_SUITE_P(
    Core, SampleWidth,
    testing::Values(
        width_case{"OneByteFourByThree", "P5\n4 3\n255\n" + bytes_of(twelve_bytes) + "x", true, twelve_bytes,
                   raster_whole, 0, 0},
        width_case{"OneByteMaxvalOne", "P5\n3 1\n1\n\x01\x00\x01x"s, true, {1, 0, 1}, raster_whole, 0, 0},
        width_case{"OneByteEmpty", "P5\n0 3\n255\nx", true, {}, raster_whole, 0, 0},
        // One byte a sample only where the caller asks and maxval is below 256.
        width_case{"Maxval255OffStillTwoBytes",
                   "P5\n2 1\n255\n\x01\x02\x03\x04x",
                   false,
                   {258, 772},
                   raster_whole,
                   0,
                   0},
        width_case{"Maxval256OnStillTwoBytes",
                   "P5\n2 1\n256\n\x01\x02\x03\x04x",
                   true,
                   {258, 772},
                   raster_whole,
                   0,
                   0},
        width_case{"Maxval65535OnStillTwoBytes",
                   "P5\n2 1\n65535\n\x01\x02\x03\x04x",
                   true,
                   {258, 772},
                   raster_whole,
                   0,
                   0},
        // A one-byte raster read as two bytes a sample lacks its second half.
        width_case{"Maxval255OffOneByteRaster",
                   "P5\n4 3\n255\n" + bytes_of(twelve_bytes),
                   false,
                   {},
                   raster_short_sample,
                   2,
                   1},
        width_case{"OneByteNoRaster", "P5\n4 3\n255\n", true, {}, raster_short_sample, 0, 0},
        width_case{"OneByteLastSampleLost",
                   "P5\n4 3\n255\n" + std::string(11, '\x01'),
                   true,
                   {},
                   raster_short_sample,
                   3,
                   2},
        width_case{"OneByteOneRowShort",
                   "P5\n4 3\n255\n" + std::string(8, '\x01'),
                   true,
                   {},
                   raster_short_sample,
                   0,
                   2}),
    [](const auto& test) { return std::string(test.param.name); });

// Many chunks of one-byte samples, each widened where it was read: every sample keeps its value
// and its place, and a raster short inside a later chunk names its sample.
TEST(SampleWidth, OneByteRasterAcrossManyReads) {
    const int width = 1000;
    const int height = 300;
    samples expected(static_cast<std::size_t>(width) * height);
    // Takes bits 24 to 31 of the product, so that each value fits in one byte: index 1 gives 0x9E
    // and index 2 gives 0x3C.
    for (std::size_t k = 0; k < expected.size(); ++k) {
        expected[k] = static_cast<std::uint16_t>((k * 2654435761U >> 24) & 0xFF);
    }
    const std::string header = "P5\n1000 300\n255\n";
    core_outcome whole = read_with_core(header + bytes_of(expected) + "x", true);
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(samples_of(whole.image), expected);
    EXPECT_EQ(whole.next, 'x');
    release_pgm_image(&whole.image);

    // One byte is one sample here, so 131017 bytes in rows of 1000 end before column 17 of row
    // 131.
    core_outcome short_one = read_with_core(header + bytes_of(expected).substr(0, 131000 + 17), true);
    EXPECT_EQ(short_one.status, 1);
    EXPECT_EQ(short_one.fault.raster, raster_short_sample);
    EXPECT_EQ(short_one.fault.column, 17);
    EXPECT_EQ(short_one.fault.row, 131);
}

TEST(SwapBytes16, FirstFileByteIsTheHighByte) {
    for (const auto& [hi, lo] : {std::pair{0x01, 0x02}, {0xFF, 0x00}, {0x00, 0xFF}, {0xAB, 0xCD}}) {
        const unsigned char bytes[2] = {static_cast<unsigned char>(hi), static_cast<unsigned char>(lo)};
        std::uint16_t raw = 0;
        // Loads the two bytes in the processor's own order, as a read straight into a sample
        // buffer would. On a little-endian processor 01 02 arrives as 0x0201, or 513, and has to
        // become 258. Copying also avoids reading a byte array through a pointer of another type.
        std::memcpy(&raw, bytes, 2);
        EXPECT_EQ(swap_bytes16(raw), hi * 256 + lo);
    }
}

TEST(SkipWhitespace, StopsAtTheFirstOtherByteWithItsFullValue) {
    // Byte 0xFF must come back as 255 and not be confused with EOF, which is negative. Vertical
    // tab and form feed stop the skip, although the number scan passes over both. Text that is all
    // spaces, or empty, leaves the stream at its end.
    for (const auto& [text, next] : {std::pair<std::string, int>{" \t\r\n\xFFz", 0xFF},
                                     {"\v", '\v'},
                                     {"\f", '\f'},
                                     {"x", 'x'},
                                     {"  ", EOF},
                                     {"", EOF}}) {
        std::FILE* stream = stream_of(text);
        skip_whitespace(stream);
        EXPECT_EQ(std::fgetc(stream), next) << testing::PrintToString(text);
        std::fclose(stream);
    }
}

TEST(ScanInt32, ReadsAsPercentDWithinInt32) {
    // For a text that must fail, value and next are fillers: the loop compares them only when the
    // expected status is 0.
    struct scan_case {
        std::string text;
        int status;
        std::int32_t value;
        int next;  // the byte left in the stream
    };
    // A number ends at the first byte that is no digit, and that byte stays in the stream. A sign
    // must be followed by a digit at once, so a lone minus and a plus with a space after it both
    // fail.
    for (const scan_case& c : {scan_case{"42 ", 0, 42, ' '},
                               {"\v\f\t\r\n 7x", 0, 7, 'x'},
                               {"-12#", 0, -12, '#'},
                               {"+5", 0, 5, EOF},
                               {"2147483647!", 0, 2147483647, '!'},
                               {"-2147483648", 0, INT32_MIN, EOF},
                               {"2147483648", 1, 0, 0},
                               {"-2147483649", 1, 0, 0},
                               {"4294967298", 1, 0, 0},
                               {"#1", 1, 0, 0},
                               {"-", 1, 0, 0},
                               {"+ 1", 1, 0, 0},
                               {"", 1, 0, 0}}) {
        std::FILE* stream = stream_of(c.text);
        std::int32_t value = 0;
        EXPECT_EQ(scan_int32(stream, &value), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(std::fgetc(stream), c.next) << c.text;
        }
        std::fclose(stream);
    }
}

// Every digit where the scan tests one: first, later, and last before the int32 limit on either
// side of zero, where only the digits up to 7 (or 8 after a minus) still fit. The bytes just
// below '0' and just above '9' are no digits.
TEST(ScanInt32, EveryDigitInEveryPosition) {
    struct scan_case {
        // Each text ends in exactly one byte that is no digit, which the checks below rely on.
        std::string text;
        int status;
        // Wider than the scanned type, because the cases past the limit hold numbers such as
        // 2147483649 that do not fit in 32 bits.
        std::int64_t value;
    };
    std::vector<scan_case> cases = {{"/", 1, 0}, {":", 1, 0}, {"1/", 0, 1}, {"1:", 0, 1}};
    for (std::int64_t d = 0; d <= 9; ++d) {
        const std::string digit(1, static_cast<char>('0' + d));
        cases.push_back({digit + "/", 0, d});
        cases.push_back({"-" + digit + ":", 0, -d});
        cases.push_back({"1" + digit + "/", 0, 10 + d});
        // Three equal digits and a 5 make 1110 * d + 5: for d = 3 the text is 3335. For d = 0 it
        // is 0005, so leading zeros are covered too.
        cases.push_back({digit + digit + digit + "5:", 0, 1110 * d + 5});
        cases.push_back({"199999999" + digit + "/", 0, 1999999990 + d});
        // The tenth digit decides: 2147483647 is the largest value that fits, so 8 and 9 must fail
        // here, while the negative side on the next line still takes 8 for -2147483648.
        cases.push_back({"214748364" + digit + ":", d <= 7 ? 0 : 1, 2147483640 + d});
        cases.push_back({"-214748364" + digit + "/", d <= 8 ? 0 : 1, -2147483640 - d});
    }
    for (const scan_case& c : cases) {
        std::FILE* stream = stream_of(c.text);
        std::int32_t value = 0;
        EXPECT_EQ(scan_int32(stream, &value), c.status) << c.text;
        if (c.status == 0) {
            EXPECT_EQ(value, c.value) << c.text;
            // The closing byte must still be unread, whether it is the one below '0' or the one
            // above '9'.
            EXPECT_EQ(std::fgetc(stream), c.text.back()) << c.text;
        }
        std::fclose(stream);
    }
}

}  // namespace
