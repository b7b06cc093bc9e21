// libFuzzer target: the input is the whole file, read by the tool's read_pgm from a stream, and
// again by the core's reader with one-byte samples where maxval is below 256.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli/pgm_lines.h"
#include "core/pgm_reader.h"

namespace {
volatile unsigned sink;

// The first and the last sample: a buffer shorter than the image would show here.
void touch(const pgm_image& image) {
    const auto count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
    if (count != 0) {
        sink = image.samples[0] + image.samples[count - 1];
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dimensions line of every input would drown the fuzzer's own report.
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static char empty[1];
    void* bytes = size == 0 ? static_cast<void*>(empty) : const_cast<std::uint8_t*>(data);
    std::FILE* stream = fmemopen(bytes, size, "rb");
    if (stream == nullptr) {
        return 0;
    }
    pgm_image image{};
    if (read_pgm(stream, &image) == 0) {
        touch(image);
    }
    release_pgm_image(&image);

    std::rewind(stream);
    pgm_header header{};
    pgm_fault fault{};
    if (read_pgm_header(stream, &header, &fault) == 0 && pgm_size_within(header, max_dimension)) {
        const pgm_sample_width width = pgm_sample_width_of(header, true);
        const long raster = std::ftell(stream);
        if (raster >= 0 && read_pgm_raster(stream, header, width, &image, &fault) == 0) {
            // Every sample is the file's bytes at its place: one byte, or two with the high first.
            const auto count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
            const std::uint8_t* file = data + raster;
            for (std::size_t i = 0; i < count; ++i) {
                const unsigned expected = width == pgm_one_byte
                                              ? file[i]
                                              : static_cast<unsigned>(file[2 * i] << 8 | file[2 * i + 1]);
                if (image.samples[i] != expected) {
                    std::abort();
                }
            }
        }
    }
    release_pgm_image(&image);
    std::fclose(stream);
    return 0;
}
