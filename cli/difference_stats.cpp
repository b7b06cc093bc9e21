#include "difference_stats.h"

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

// Results are bit-identical on every build only if each operation is one double operation,
// rounded to double, in the order written: no excess precision, no fused multiply-add.
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must be evaluated in double precision");
#if defined(__FAST_MATH__) || defined(_M_FP_FAST)
#error "noisediff must not be built with -ffast-math or /fp:fast: they reorder the sums"
#endif
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

namespace {

// Work is done in blocks of a fixed size, which the compiler vectorises even at -O2.
constexpr std::size_t block = 256;
// Squares computed per step of the chain of additions.
constexpr std::size_t step = 8;

std::int32_t difference(std::uint16_t first, std::uint16_t second) {
    return (static_cast<std::int32_t>(first) + diff_offset) - static_cast<std::int32_t>(second);
}

// The square of the pixel's deviation from the mean, as (second + (mean - (first + offset))).
double squared_deviation(double mean, std::uint16_t first, std::uint16_t second) {
    const double t = mean - static_cast<double>(static_cast<std::int32_t>(first) + diff_offset);
    const double u = static_cast<double>(second) + t;
    return u * u;
}

}  // namespace

difference_result difference_stats(const pgm_image& first, const pgm_image& second) {
    const std::uint16_t* a = first.samples;
    const std::uint16_t* b = second.samples;
    const auto n = static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height);
    const std::size_t whole = n / block * block;  // samples in whole blocks; the rest is a tail

    // Each difference is an integer below 2^17 in magnitude and there are at most 2^26, so an
    // integer sum is exact and equals the double sum taken in any order.
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < whole; k += block) {
        std::int32_t part = 0;  // at most 2^8 terms below 2^17: far inside int32
        for (std::size_t j = 0; j < block; ++j) {
            part += difference(a[k + j], b[k + j]);
        }
        sum += part;
    }
    for (std::size_t k = whole; k < n; ++k) {
        sum += difference(a[k], b[k]);
    }
    const double mean = static_cast<double>(sum) / static_cast<double>(n);

    // The sum of squares is one chain of additions in file order, the only order that gives the
    // same bits as the plain loop. The chain is bound by the latency of each addition, so the
    // squares of the next block are computed, a few at a time, between the additions of this one.
    alignas(64) double squares[2][block];
    double square_sum = 0.0;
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
                    square_sum += adding[j + i];
                }
            }
            ready ^= 1;
        }
        for (std::size_t j = 0; j < block; ++j) {
            square_sum += squares[ready][j];
        }
    }
    for (std::size_t k = whole; k < n; ++k) {
        square_sum += squared_deviation(mean, a[k], b[k]);
    }

    // With N = 0 the divisor N - 1 would turn an empty sum into a deviation of -0.
    const double deviation = n == 0 ? std::numeric_limits<double>::quiet_NaN()
                                    : std::sqrt(square_sum / static_cast<double>(n - 1)) / std::sqrt(2.0);
    return {mean, deviation};
}
