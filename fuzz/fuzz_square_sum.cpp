// libFuzzer target for the block sum of squares: every build of it must give the plain chain's
// bits, whatever the starting sum and the terms, negative ones too. The input chooses both:
//
//   byte 0       mode. Bits 0-1, the starting sum:
//                  0  a 32-bit integer (high byte first) times 2^(next byte - 80): 5 bytes
//                  1  any double, its 8 bytes high first: subnormal, top binade, negative, NaN
//                  2  a power of two less a few steps of the bit pattern: 3 bytes, the exponent
//                     field (11 bits, high byte first), then the steps; so just below 2^e
//                  3  the same, plus the steps: just above 2^e
//                bit 2 set, terms are raw doubles (8 bytes each, high first); clear, each is a
//                16-bit integer times a power of two (3 bytes: value high byte first, then the
//                exponent), which hits exact ties and binade edges often
//                bit 3 set, terms keep their sign (a raw double's own, the integer read as signed);
//                clear, every term is made positive, as squares are
//                bit 4 set, the terms repeat in turn to fill the length; clear, they come once, in
//                the order given, and zeros fill the rest
//                bit 5 set, the exponent byte of an integer term counts from the starting sum's
//                ulp (byte - 128); clear, from 2^-80
//   byte 1       the tail: the terms are three whole blocks and this many more
//   then         the starting sum's bytes, then the terms
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/square_sum.h"

namespace {

constexpr std::uint64_t sign_bit = std::uint64_t{1} << 63;

// The first `count` bytes at `data`, high byte first.
std::uint64_t big_endian(const std::uint8_t* data, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < count; ++k) {
        value = (value << 8) | data[k];
    }
    return value;
}

// The starting sum, from the bytes after the first two; `used` is how many it takes.
bool starting_sum(std::uint8_t mode, const std::uint8_t* data, std::size_t size, double* sum,
                  std::size_t* used) {
    const std::size_t need[] = {5, 8, 3, 3};
    *used = need[mode & 3];
    if (size < *used) {
        return false;
    }
    switch (mode & 3) {
        case 0:
            *sum = std::ldexp(static_cast<double>(big_endian(data, 4)), static_cast<int>(data[4]) - 80);
            break;
        case 1:
            *sum = std::bit_cast<double>(big_endian(data, 8));
            break;
        default: {
            const std::uint64_t power = (big_endian(data, 2) & 0x7FF) << 52;
            *sum = std::bit_cast<double>((mode & 3) == 2 ? power - data[2] : power + data[2]);
            break;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const bool raw = (mode & 4) != 0;
    const bool signs = (mode & 8) != 0;
    const bool repeat = (mode & 16) != 0;
    const bool from_ulp = (mode & 32) != 0;
    double sum = 0.0;
    std::size_t used = 0;
    if (!starting_sum(mode, data + 2, size - 2, &sum, &used)) {
        return 0;
    }
    const std::uint8_t* rest = data + 2 + used;
    const std::size_t rest_size = size - 2 - used;

    // The exponent of the starting sum's ulp (for zero and subnormal sums, the smallest; for
    // infinite and NaN ones, that of the top binade's plus one).
    const std::uint64_t field = (std::bit_cast<std::uint64_t>(sum) >> 52) & 0x7FF;
    const int ulp_exponent = static_cast<int>(field == 0 ? 1 : field) - 1075;

    std::vector<double> given;
    if (raw) {
        for (std::size_t k = 0; k + 8 <= rest_size; k += 8) {
            const std::uint64_t bits = big_endian(rest + k, 8);
            given.push_back(std::bit_cast<double>(signs ? bits : bits & ~sign_bit));
        }
    } else {
        for (std::size_t k = 0; k + 3 <= rest_size; k += 3) {
            const auto value = static_cast<std::uint16_t>(big_endian(rest + k, 2));
            const int exponent = from_ulp ? ulp_exponent + rest[k + 2] - 128 : rest[k + 2] - 80;
            const double magnitude =
                signs ? static_cast<double>(static_cast<std::int16_t>(value)) : static_cast<double>(value);
            given.push_back(std::ldexp(magnitude, exponent));
        }
    }
    if (given.empty()) {
        return 0;
    }
    std::vector<double> terms(3 * square_block + data[1], 0.0);
    for (std::size_t k = 0; k < terms.size() && (repeat || k < given.size()); ++k) {
        terms[k] = given[k % given.size()];
    }

    const std::uint64_t want = std::bit_cast<std::uint64_t>(add_in_order(sum, terms.data(), terms.size()));
    for (const square_build build : {portable_squares, avx2_squares}) {
        if (square_build_runs(build) &&
            std::bit_cast<std::uint64_t>(add_squares(build, sum, terms.data(), terms.size())) != want) {
            std::abort();
        }
    }
    return 0;
}
