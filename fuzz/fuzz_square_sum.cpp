// libFuzzer target for the block sum of squares: every build of it must give the plain chain's
// bits, whatever the starting sum and the terms. The input chooses both:
//
//   byte 0       mode: bit 0 set, terms are raw doubles (8 bytes each, sign cleared); clear, each
//                term is a 16-bit integer times a power of two (3 bytes: value, high byte first,
//                then the exponent + 80), which hits exact ties and binade edges often
//   bytes 1-5    the starting sum, as a 32-bit integer (high byte first) times 2^(byte 5 - 80)
//   the rest     the terms, repeated in turn to fill three blocks and a tail of (byte 0 >> 1)
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/square_sum.h"

namespace {

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double scaled(std::uint32_t value, std::uint8_t exponent) {
    return std::ldexp(static_cast<double>(value), static_cast<int>(exponent) - 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const std::uint32_t start = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                                (std::uint32_t{data[3]} << 8) | data[4];
    const double sum = scaled(start, data[5]);
    const std::uint8_t* rest = data + 6;
    const std::size_t rest_size = size - 6;

    std::vector<double> pattern;
    if ((mode & 1) != 0) {
        for (std::size_t k = 0; k + 8 <= rest_size; k += 8) {
            std::uint64_t bits = 0;
            for (std::size_t j = 0; j < 8; ++j) {
                bits = (bits << 8) | rest[k + j];
            }
            bits &= ~(std::uint64_t{1} << 63);  // squares are never negative
            double term = 0.0;
            std::memcpy(&term, &bits, sizeof term);
            pattern.push_back(term);
        }
    } else {
        for (std::size_t k = 0; k + 3 <= rest_size; k += 3) {
            pattern.push_back(scaled((std::uint32_t{rest[k]} << 8) | rest[k + 1], rest[k + 2]));
        }
    }
    if (pattern.empty()) {
        return 0;
    }
    std::vector<double> terms(3 * square_block + (mode >> 1));
    for (std::size_t k = 0; k < terms.size(); ++k) {
        terms[k] = pattern[k % pattern.size()];
    }

    const std::uint64_t want = bits_of(add_in_order(sum, terms.data(), terms.size()));
    for (const square_build build : {portable_squares, avx2_squares}) {
        if (square_build_runs(build) &&
            bits_of(add_squares(build, sum, terms.data(), terms.size())) != want) {
            std::abort();
        }
    }
    return 0;
}
