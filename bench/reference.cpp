// The textbook way to measure a pair, as a yardstick for noisediff: one fread per file into a
// malloc'd buffer, a swap loop, then the two passes exactly as written. Prints the same two
// result lines as noisediff, so the benchmark can check that both agree.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::uint16_t* load(const char* path, int* width, int* height) {
    std::FILE* f = std::fopen(path, "rb");
    int maxval = 0;
    if (f == nullptr || std::fscanf(f, "P5 %d %d %d", width, height, &maxval) != 3) {
        std::fprintf(stderr, "reference: cannot read %s\n", path);
        std::exit(1);
    }
    std::fgetc(f);
    const std::size_t n = static_cast<std::size_t>(*width) * static_cast<std::size_t>(*height);
    auto* samples = static_cast<std::uint16_t*>(std::malloc(n * 2));
    if (samples == nullptr || std::fread(samples, 2, n, f) != n) {
        std::fprintf(stderr, "reference: short raster in %s\n", path);
        std::exit(1);
    }
    for (std::size_t k = 0; k < n; ++k) {
        samples[k] = static_cast<std::uint16_t>((samples[k] >> 8) | (samples[k] << 8));
    }
    return samples;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: reference a.pgm b.pgm\n");
        return 1;
    }
    int width = 0, height = 0, width2 = 0, height2 = 0;
    const std::uint16_t* a = load(argv[1], &width, &height);
    const std::uint16_t* b = load(argv[2], &width2, &height2);
    if (width != width2 || height != height2) {
        std::fprintf(stderr, "reference: sizes differ\n");
        return 1;
    }
    const long n = static_cast<long>(width) * height;
    double sum = 0.0;
    for (long k = 0; k < n; ++k) {
        sum += static_cast<double>((a[k] + 1000) - b[k]);
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (long k = 0; k < n; ++k) {
        const double t = mean - static_cast<double>(a[k] + 1000);
        const double u = static_cast<double>(b[k]) + t;
        squares += u * u;
    }
    std::printf("Mean = %lf\n", mean);
    std::printf("Standard deviation = %lf\n",
                std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(2.0));
    return 0;
}
