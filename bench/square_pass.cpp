// Times the second pass alone on a pair of frames (those of run.sh): the plain chain of additions,
// the chain with the next block's squares computed between its additions, and each build of the
// block method. Every figure is the median of several rounds, and every result must be the chain's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/pgm_lines.h"
#include "core/difference_stats.h"
#include "core/square_sum.h"

namespace {

// Takes the deviation as b + (mean - (a + 1000)), each step rounded to double; regrouping the
// terms could change the last bits. With mean 1000, a = 2050 and b = 2048, t is -2050, u is -2 and
// the square is 4.
double squared_deviation(double mean, std::uint16_t a, std::uint16_t b) {
    const double t = mean - static_cast<double>(static_cast<std::int32_t>(a) + diff_offset);
    const double u = static_cast<double>(b) + t;
    return u * u;
}

// Each addition rounds and feeds the next, so file order fixes the exact bits; main holds every
// other method to this result.
double plain_chain(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        sum += squared_deviation(mean, a[k], b[k]);
    }
    return sum;
}

// The chain as the tool took it before the block method: the squares of the next block are made,
// a few at a time, between the additions of this one.
double interleaved_chain(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    constexpr std::size_t block = 256;
    constexpr std::size_t step = 8;
    // Samples in whole blocks: n = 1000 gives 768, which leaves 232 for the tail loop.
    const std::size_t whole = n / block * block;
    // The two halves trade roles: one is being added while the other is filled.
    alignas(64) double squares[2][block];
    double sum = 0.0;
    if (whole != 0) {
        for (std::size_t j = 0; j < block; ++j) {
            squares[0][j] = squared_deviation(mean, a[j], b[j]);
        }
        // Index of the half that is filled but not yet added. With 768 samples, block 0 is made
        // above, the loop adds blocks 0 and 1 while making 1 and 2, and the loop after it adds
        // block 2.
        int ready = 0;
        for (std::size_t k = block; k < whole; k += block) {
            const double* adding = squares[ready];
            double* next = squares[ready ^ 1];
            for (std::size_t j = 0; j < block; j += step) {
                for (std::size_t i = 0; i < step; ++i) {
                    next[j + i] = squared_deviation(mean, a[k + j + i], b[k + j + i]);
                }
                // These additions don't depend on the squares just made, so the processor can
                // overlap the two; they still run in file order, which keeps the bits of the plain
                // chain.
                for (std::size_t i = 0; i < step; ++i) {
                    sum += adding[j + i];
                }
            }
            ready ^= 1;
        }
        for (std::size_t j = 0; j < block; ++j) {
            sum += squares[ready][j];
        }
    }
    // Also does all the work when n is below 256, since whole is then 0.
    for (std::size_t k = whole; k < n; ++k) {
        sum += squared_deviation(mean, a[k], b[k]);
    }
    return sum;
}

double pass_portable(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    return sum_of_squares(portable_squares, mean, a, b, n);
}

// Call only where square_build_runs accepts avx2_squares; main checks this through the runs flag.
double pass_avx2(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    return sum_of_squares(avx2_squares, mean, a, b, n);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: square_pass FIRST.pgm SECOND.pgm [ROUNDS]\n");
        return 1;
    }
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 9;
    pgm_image images[2] = {};
    for (int i = 0; i < 2; ++i) {
        std::FILE* stream = std::fopen(argv[1 + i], "rb");
        if (stream == nullptr || read_pgm(stream, &images[i]) != 0) {
            std::fprintf(stderr, "square_pass: cannot read %s\n", argv[1 + i]);
            return 1;
        }
        std::fclose(stream);
    }
    const std::uint16_t* a = images[0].samples;
    const std::uint16_t* b = images[1].samples;
    const std::size_t n =
        static_cast<std::size_t>(images[0].width) * static_cast<std::size_t>(images[0].height);
    // Worked out once, outside the timings, so that every method starts from the same mean.
    const double mean = difference_stats(images[0], images[1]).mean;

    struct method {
        const char* name;
        double (*pass)(double, const std::uint16_t*, const std::uint16_t*, std::size_t);
        bool runs;
    };
    const method methods[] = {{"plain chain", plain_chain, true},
                              {"interleaved chain", interleaved_chain, true},
                              {"blocks, portable build", pass_portable, true},
                              {"blocks, AVX2 build", pass_avx2, square_build_runs(avx2_squares)}};
    const double want = plain_chain(mean, a, b, n);
    int status = 0;
    for (const method& m : methods) {
        if (!m.runs) {
            std::printf("%-24s not run on this processor\n", m.name);
            continue;
        }
        std::vector<double> ms;
        double got = 0.0;
        for (int r = 0; r < rounds; ++r) {
            const auto start = std::chrono::steady_clock::now();
            // Each round overwrites got, so the comparison below sees the last round's sum.
            got = m.pass(mean, a, b, n);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        // Compares the bytes, not the values: == would accept 0.0 for -0.0 and reject a NaN
        // identical to the wanted one.
        const bool same = std::memcmp(&got, &want, sizeof got) == 0;
        // With nine rounds the median is ms[4]; an even count takes the upper of the two middle
        // times.
        std::printf("%-24s median %6.1f ms  (min %6.1f, max %6.1f)  %s\n", m.name, ms[ms.size() / 2],
                    ms.front(), ms.back(), same ? "same bits" : "DIFFERENT BITS");
        // One mismatch makes the exit status 1 for good; a skipped build leaves it alone.
        status |= same ? 0 : 1;
    }
    release_pgm_image(&images[0]);
    release_pgm_image(&images[1]);
    return status;
}
