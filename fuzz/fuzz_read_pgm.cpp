// libFuzzer target: the input is the whole file, read by read_pgm from a stream.
#include <cstdint>
#include <cstdio>

#include "cli/pgm_lines.h"

namespace {
volatile unsigned sink;
}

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
        const auto count = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
        // Read the first and the last sample: a buffer shorter than the image would show here.
        if (count != 0) {
            sink = image.samples[0] + image.samples[count - 1];
        }
    }
    release_pgm_image(&image);
    std::fclose(stream);
    return 0;
}
