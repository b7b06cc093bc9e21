#include "difference_stats.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "double_arithmetic.h"
#include "square_sum.h"

namespace {

// Work is done in blocks of a fixed size, which the compiler vectorises even at -O2.
constexpr std::size_t block = 256;

std::int32_t difference(std::uint16_t first, std::uint16_t second) {
    return (static_cast<std::int32_t>(first) + diff_offset) - static_cast<std::int32_t>(second);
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

    // The sum of squares is one chain of additions in file order (add_in_order), taken a block at a
    // time where the chain's roundings can be told in advance.
    const double square_sum = sum_of_squares(fastest_square_build(), mean, a, b, n);

    // With N = 0 the divisor N - 1 would turn an empty sum into a deviation of -0.
    const double deviation = n == 0 ? std::numeric_limits<double>::quiet_NaN()
                                    : std::sqrt(square_sum / static_cast<double>(n - 1)) / std::sqrt(2.0);
    return {mean, deviation};
}
