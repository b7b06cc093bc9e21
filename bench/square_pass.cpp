// Times the second pass alone on a pair of noisy 8192 x 8192 frames: the plain chain of additions,
// the chain with the next block's squares computed between its additions, and each build of the
// block method. Every figure is the median of several rounds, and every result must be the chain's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/difference_stats.h"
#include "cli/square_sum.h"

namespace {

double squared_deviation(double mean, std::uint16_t a, std::uint16_t b) {
    const double t = mean - static_cast<double>(static_cast<std::int32_t>(a) + diff_offset);
    const double u = static_cast<double>(b) + t;
    return u * u;
}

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
    const std::size_t whole = n / block * block;
    alignas(64) double squares[2][block];
    double sum = 0.0;
    if (whole != 0) {
        for (std::size_t j = 0; j < block; ++j) {
            squares[0][j] = squared_deviation(mean, a[j], b[j]);
        }
        int ready = 0;
        for (std::size_t k = block; k < whole; k += block) {
            const double* adding = squares[ready];
            double* next = squares[ready ^ 1];
            for (std::size_t j = 0; j < block; j += step) {
                for (std::size_t i = 0; i < step; ++i) {
                    next[j + i] = squared_deviation(mean, a[k + j + i], b[k + j + i]);
                }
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
    for (std::size_t k = whole; k < n; ++k) {
        sum += squared_deviation(mean, a[k], b[k]);
    }
    return sum;
}

double pass_portable(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    return sum_of_squares(portable_squares, mean, a, b, n);
}

double pass_avx2(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    return sum_of_squares(avx2_squares, mean, a, b, n);
}

std::uint64_t state = 0x9E3779B97F4A7C15ULL;

std::uint32_t next_random() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 32);
}

}  // namespace

int main(int argc, char* argv[]) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::size_t n = std::size_t{8192} * 8192;
    std::vector<std::uint16_t> a(n);
    std::vector<std::uint16_t> b(n);
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < n; ++k) {
        a[k] = static_cast<std::uint16_t>(2000 + next_random() % 100);
        b[k] = static_cast<std::uint16_t>(2000 + next_random() % 100);
        sum += (a[k] + diff_offset) - b[k];
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(n);

    struct method {
        const char* name;
        double (*pass)(double, const std::uint16_t*, const std::uint16_t*, std::size_t);
        bool runs;
    };
    const method methods[] = {{"plain chain", plain_chain, true},
                              {"interleaved chain", interleaved_chain, true},
                              {"blocks, portable build", pass_portable, true},
                              {"blocks, AVX2 build", pass_avx2, square_build_runs(avx2_squares)}};
    const double want = plain_chain(mean, a.data(), b.data(), n);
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
            got = m.pass(mean, a.data(), b.data(), n);
            ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        const bool same = std::memcmp(&got, &want, sizeof got) == 0;
        std::printf("%-24s median %6.1f ms  (min %6.1f, max %6.1f)  %s\n", m.name, ms[ms.size() / 2],
                    ms.front(), ms.back(), same ? "same bits" : "DIFFERENT BITS");
        status |= same ? 0 : 1;
    }
    return status;
}
