#include "driver.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/difference_stats.h"
#include "pgm_lines.h"
#include "version.h"

namespace {

// What one run holds until it ends, and releases however it ends: none of it yet, however the
// record is declared, since a run can end before it opens anything.
struct driver_run {
    std::FILE* streams[2] = {nullptr, nullptr};
    pgm_image images[2] = {};
};

// Messages begin with a line feed that ends a pending "Reading ... ->"; stdout is flushed first
// so that a terminal shows the two in order.
void fail(const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
}

// A NaN's sign bit is whatever the hardware's default NaN carries; print every NaN as "nan".
double printable(double value) {
    return std::isnan(value) ? std::numeric_limits<double>::quiet_NaN() : value;
}

// `noisediff --version` and `noisediff --help`, the two one-argument calls that are no usage
// error; any other single argument still is one.
const char help[] =
    "Usage:  noisediff <PGM File 1> <PGM File 2>\n"
    "        noisediff --version | --help\n"
    "\n"
    "Measures the temporal noise of a camera sensor: reads two 16-bit binary PGM\n"
    "frames of the same scene and prints the mean of their difference, offset by\n"
    "1000, and its standard deviation divided by the square root of 2, the noise of\n"
    "one frame.\n"
    "\n"
    "The manual: man noisediff on Linux, noisediff.html beside noisediff.exe on\n"
    "Windows.\n";

// What a finished run wrote to stdout must have arrived there (a full disk, a closed pipe).
int flushed() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        fail("\nError writing results\n");
        return 1;
    }
    return 0;
}

int drive(int argc, char* argv[], driver_run* run) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", noisediff_release);
        return flushed();
    }
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(help, stdout);
        return flushed();
    }
    if (argc < 3) {
        fail("\nUsage:  noisediff <PGM File 1> <PGM File 2>\n");
        return 1;
    }
    const char* paths[2] = {argv[1], argv[2]};
    run->streams[0] = std::fopen(paths[0], "rb");
    run->streams[1] = std::fopen(paths[1], "rb");
    if (run->streams[0] == nullptr || run->streams[1] == nullptr) {
        fail("\nAll input files could not be open.\n");
        return 1;
    }

    for (int i = 0; i < 2; ++i) {
        std::printf("Reading %s ->", paths[i]);
        if (read_pgm(run->streams[i], &run->images[i]) != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "\nError reading file %s\n", paths[i]);
            return 1;
        }
    }

    const pgm_image& first = run->images[0];
    const pgm_image& second = run->images[1];
    if (first.height != second.height || first.width != second.width || first.maxval != second.maxval) {
        fail("\nFiles are not compatible.\n");
        return 1;
    }

    const difference_result result = difference_stats(first, second);
    std::printf("Mean = %lf\n", printable(result.mean));
    std::printf("Standard deviation = %lf\n", printable(result.deviation));

    return flushed();
}

}  // namespace

int run_driver(int argc, char* argv[]) {
    driver_run run{};
    const int status = drive(argc, argv, &run);
    for (int i = 0; i < 2; ++i) {
        release_pgm_image(&run.images[i]);
        if (run.streams[i] != nullptr) {
            std::fclose(run.streams[i]);
        }
    }
    return status;
}
