#include "pgm_reader.h"

#include <algorithm>
#include <cstddef>

#include "platform/platform.h"

namespace {

// The whitespace of the PGM header: the bytes between numbers and the one byte after maxval.
bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The wider set that "%d" skips before a number.
bool is_scan_space(int c) { return is_separator(c) || c == '\v' || c == '\f'; }

// Samples per read: whole rows of about 256 KiB, small enough to be swapped while in cache.
constexpr std::size_t chunk_target_samples = std::size_t{128} * 1024;

// Large buffers are aligned to huge pages, so that filling them faults a few 2 MiB pages
// rather than tens of thousands of 4 KiB ones.
constexpr std::size_t huge_page = std::size_t{2} << 20;

// Small buffers are aligned to a cache line.
constexpr std::size_t cache_line = 64;

// Freed by release_aligned only, whatever its size.
std::uint16_t* allocate_samples(std::size_t count) {
    const std::size_t bytes = count * sizeof(std::uint16_t);
    if (bytes < 2 * huge_page) {
        return static_cast<std::uint16_t*>(allocate_aligned(cache_line, bytes));
    }
    const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* buffer = allocate_aligned(huge_page, rounded);
    advise_huge_pages(buffer, rounded);
    return static_cast<std::uint16_t*>(buffer);
}

void swap_samples(std::uint16_t* samples, std::size_t count) {
    // Fixed-size blocks let the compiler vectorise even at -O2.
    constexpr std::size_t block = 64;
    std::size_t i = 0;
    for (; i + block <= count; i += block) {
        for (std::size_t j = 0; j < block; ++j) {
            samples[i + j] = swap_bytes16(samples[i + j]);
        }
    }
    for (; i < count; ++i) {
        samples[i] = swap_bytes16(samples[i]);
    }
}

void report_sample(const char* format, std::size_t index, std::int32_t width) {
    const auto columns = static_cast<std::size_t>(width);
    std::fflush(stdout);
    std::fprintf(stderr, format, static_cast<int>(index % columns), static_cast<int>(index / columns));
}

// Reads `count` samples in whole-row chunks straight into the buffer. A short count names the
// first sample that did not arrive whole; an end-of-file indicator after a full chunk names the
// chunk's last sample, the one whose read would have set it.
int read_raster(std::FILE* stream, std::uint16_t* samples, std::int32_t width, std::size_t count) {
    const auto columns = static_cast<std::size_t>(width);
    const std::size_t chunk = std::max<std::size_t>(1, chunk_target_samples / columns) * columns;
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t want = std::min(chunk, count - start);
        std::size_t got = 0;
        // A set end-of-file indicator means no more bytes, as for fgetc. glibc's unbuffered path
        // for large reads skips that test, so make it here: the outcome must not depend on the
        // size of the read.
        if (!std::feof(stream)) {
            got = std::fread(samples + start, 1, want * sizeof(std::uint16_t), stream);
        }
        if (got < want * sizeof(std::uint16_t)) {
            report_sample("Read 0 items- %d %d\n", start + got / sizeof(std::uint16_t), width);
            return 1;
        }
        if (std::feof(stream)) {
            report_sample("HIT EOF- %d %d\n", start + want - 1, width);
            return 1;
        }
        swap_samples(samples + start, want);
    }
    return 0;
}

}  // namespace

void release_pgm_image(pgm_image* image) {
    release_aligned(image->samples);
    image->samples = nullptr;
}

void skip_whitespace(std::FILE* stream) {
    int c = std::fgetc(stream);
    while (is_separator(c)) {
        c = std::fgetc(stream);
    }
    if (c != EOF) {
        std::ungetc(c, stream);
    }
}

int scan_int32(std::FILE* stream, std::int32_t* value) {
    int c = std::fgetc(stream);
    while (is_scan_space(c)) {
        c = std::fgetc(stream);
    }
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        c = std::fgetc(stream);
    }
    if (c < '0' || c > '9') {
        if (c != EOF) {
            std::ungetc(c, stream);
        }
        return 1;
    }
    // The magnitude may reach one further on the negative side. The test before each digit
    // keeps it from ever passing the limit.
    const std::uint32_t limit = negative ? 2147483648U : 2147483647U;
    std::uint32_t magnitude = 0;
    while (c >= '0' && c <= '9') {
        const auto digit = static_cast<std::uint32_t>(c - '0');
        if (magnitude > (limit - digit) / 10) {
            return 1;
        }
        magnitude = magnitude * 10 + digit;
        c = std::fgetc(stream);
    }
    if (c != EOF) {
        std::ungetc(c, stream);
    }
    const std::int64_t signed_value = negative ? -static_cast<std::int64_t>(magnitude) : magnitude;
    *value = static_cast<std::int32_t>(signed_value);
    return 0;
}

int read_pgm(std::FILE* stream, pgm_image* image) {
    image->samples = nullptr;

    const int first = std::fgetc(stream);
    const int second = std::fgetc(stream);
    std::fgetc(stream);  // the byte after the magic is not examined
    if (first != 'P' || second != '5') {
        return 1;
    }

    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t maxval = 0;
    if (scan_int32(stream, &width) != 0) {
        return 1;
    }
    skip_whitespace(stream);
    if (scan_int32(stream, &height) != 0) {
        return 1;
    }
    skip_whitespace(stream);
    if (scan_int32(stream, &maxval) != 0) {
        return 1;
    }
    // At most one separator: a sample's high byte may itself be 0x0A or 0x20.
    const int separator = std::fgetc(stream);
    if (separator != EOF && !is_separator(separator)) {
        std::ungetc(separator, stream);
    }

    std::printf("Width: %d Height: %d Maxval: %d\n", width, height, maxval);
    if (width < 0 || width > max_dimension || height < 0 || height > max_dimension) {
        return 1;
    }

    // Both factors are at most 8192, so the product cannot overflow size_t.
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::uint16_t* samples = nullptr;
    if (count != 0) {
        samples = allocate_samples(count);
        if (samples == nullptr) {
            return 1;
        }
        if (read_raster(stream, samples, width, count) != 0) {
            release_aligned(samples);
            return 1;
        }
    }

    image->width = width;
    image->height = height;
    image->maxval = maxval;
    image->samples = samples;
    return 0;
}
