#include "pgm_reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform.h"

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

// One-byte samples, read into the first half of their place, each widened to its own: from the
// last to the first, so that no byte is overwritten before it is read.
void widen_samples(std::uint16_t* samples, std::size_t count) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(samples);
    for (std::size_t i = count; i-- > 0;) {
        samples[i] = bytes[i];
    }
}

void name_sample(pgm_fault* fault, pgm_raster_fault raster, std::size_t index, std::int32_t width) {
    const auto columns = static_cast<std::size_t>(width);
    fault->reason = raster == raster_short_sample ? "the raster ends before this sample is whole"
                                                  : "the stream reported its end after this sample";
    fault->raster = raster;
    fault->column = static_cast<int>(index % columns);
    fault->row = static_cast<int>(index / columns);
}

// Reads `count` samples of `sample_bytes` each in whole-row chunks straight into the buffer. A
// short count names the first sample that did not arrive whole; an end-of-file indicator after a
// full chunk names the chunk's last sample, the one whose read would have set it.
int read_raster(std::FILE* stream, std::uint16_t* samples, std::int32_t width, std::size_t count,
                std::size_t sample_bytes, pgm_fault* fault) {
    const auto columns = static_cast<std::size_t>(width);
    const std::size_t chunk = std::max<std::size_t>(1, chunk_target_samples / columns) * columns;
    for (std::size_t start = 0; start < count; start += chunk) {
        const std::size_t want = std::min(chunk, count - start);
        std::size_t got = 0;
        // A set end-of-file indicator means no more bytes, as for fgetc. glibc's unbuffered path
        // for large reads skips that test, so make it here: the outcome must not depend on the
        // size of the read.
        if (!std::feof(stream)) {
            got = std::fread(samples + start, 1, want * sample_bytes, stream);
        }
        if (got < want * sample_bytes) {
            name_sample(fault, raster_short_sample, start + got / sample_bytes, width);
            return 1;
        }
        if (std::feof(stream)) {
            name_sample(fault, raster_end_of_file, start + want - 1, width);
            return 1;
        }
        if (sample_bytes == 1) {
            widen_samples(samples + start, want);
        } else {
            swap_samples(samples + start, want);
        }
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

int read_pgm_header(std::FILE* stream, pgm_header* header, pgm_fault* fault) {
    *fault = pgm_fault{nullptr, false, raster_whole, 0, 0};
    const int first = std::fgetc(stream);
    const int second = std::fgetc(stream);
    std::fgetc(stream);  // the byte after the magic is not examined
    if (first != 'P' || second != '5') {
        fault->reason = "the file does not begin with P5, the magic of a binary PGM";
        return 1;
    }

    std::int32_t* numbers[3] = {&header->width, &header->height, &header->maxval};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            skip_whitespace(stream);
        }
        if (scan_int32(stream, numbers[i]) != 0) {
            fault->reason = "a header number (width, height or maxval) is missing or out of range";
            return 1;
        }
    }
    // At most one separator: a sample's high byte may itself be 0x0A or 0x20.
    const int separator = std::fgetc(stream);
    if (separator != EOF && !is_separator(separator)) {
        std::ungetc(separator, stream);
    }
    return 0;
}

bool pgm_size_within(const pgm_header& header, std::int32_t limit) {
    return header.width >= 0 && header.width <= limit && header.height >= 0 && header.height <= limit;
}

pgm_sample_width pgm_sample_width_of(const pgm_header& header, bool one_byte) {
    return one_byte && header.maxval < 256 ? pgm_one_byte : pgm_two_bytes;
}

int read_pgm_raster(std::FILE* stream, const pgm_header& header, pgm_sample_width sample_width,
                    pgm_image* image, pgm_fault* fault) {
    image->samples = nullptr;
    *fault = pgm_fault{nullptr, false, raster_whole, 0, 0};
    const auto width = static_cast<std::size_t>(header.width);
    const auto height = static_cast<std::size_t>(header.height);
    // A raised limit may ask for more than this system can address.
    if (height != 0 && width > SIZE_MAX / sizeof(std::uint16_t) / height) {
        fault->reason = "the frame is too large for this system's memory";
        fault->out_of_memory = true;
        return 1;
    }
    const std::size_t count = width * height;
    std::uint16_t* samples = nullptr;
    if (count != 0) {
        samples = allocate_samples(count);
        if (samples == nullptr) {
            fault->reason = "there is not enough memory for the frame";
            fault->out_of_memory = true;
            return 1;
        }
        const std::size_t sample_bytes = sample_width == pgm_one_byte ? 1 : 2;
        if (read_raster(stream, samples, header.width, count, sample_bytes, fault) != 0) {
            release_aligned(samples);
            return 1;
        }
    }

    image->width = header.width;
    image->height = header.height;
    image->maxval = header.maxval;
    image->samples = samples;
    return 0;
}
