#include "square_sum.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "difference_stats.h"
#include "double_arithmetic.h"
#include "platform.h"

// Each build of the second pass (see the end of the anonymous namespace) takes its own copy of the
// loops that make it.
#if defined(__GNUC__)
#define NOISEDIFF_EACH_BUILD [[gnu::always_inline]] inline
#else
#define NOISEDIFF_EACH_BUILD inline
#endif

namespace {

// The square of the pixel's deviation from the mean, as (second + (mean - (first + offset))), from
// the first sample with the offset added and the second sample.
NOISEDIFF_EACH_BUILD double squared_deviation(double mean, std::int32_t first, std::int32_t second) {
    const double u = static_cast<double>(second) + (mean - static_cast<double>(first));
    return u * u;
}

std::uint64_t bits_of(double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double double_of(std::uint64_t bits) {
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

constexpr std::uint64_t fraction_bits = 52;
constexpr std::uint64_t one_binade = std::uint64_t{1} << fraction_bits;  // steps of ulp from 2^e to 2^(e+1)
static_assert(square_block <= 4096, "a block's sum of steps, each below 2^52, must fit in 64 bits");

// The sum of one block of terms, as add_in_order gives it, but with no chain where none is needed.
// The proof is in docs/exactness.md ("The block sum of squares"); in short:
//
// Let the running sum s lie in [P, 2P), P = 2^e a normal double with 2P finite. The doubles of
// [P, 2P] are exactly P + k*q, q = ulp(P), k = 0 .. 2^52, and their bit patterns are bits(P) + k.
// For a term x with w = fl(P + x) in [P, 2P), w = P + k*q with k the integer nearest x/q (k = 0
// for the x in [-q/4, 0) that round to P); if x/q is not a tie (j + 1/2), every step of the chain
// from s = P + m*q rounds s + x to P + (m + k)*q as long as m + k < 2^52 (the nearest double, with
// 2P at least q/2 further), so the chain adds k to the bit pattern of s. The block is taken this
// way if
//   - every w lies in [P, 2P): their bits OR'ed together and AND'ed together both keep the sign
//     and exponent of P (the OR alone lets a w of a lower binade through when P's exponent field
//     holds its bits, as 0x400 under 0x401), so each k is in [0, 2^52) and their integer sum,
//     below 2^52 * square_block, is exact;
//   - no x/q is a tie: v = fl((P + q) + x) rounds on the same grid, one step up (v is at most 2P
//     when w is below it); off a tie bits(v) - bits(w) = 1, at a tie ties-to-even sends w and v
//     to even k, a difference of 0 or 2. An AND of the differences keeps bit 0 only if no term
//     is a tie;
//   - m + (sum of k) < 2^52: no partial sum of the chain reaches 2P, so its grid stays q.
// Any other block (the sum starting from 0, subnormal or negative, one that may reach the next
// binade, a tie, a term too large, infinite, NaN or negative beyond -q/4) takes the chain itself.
// Either way the result is the chain's.
NOISEDIFF_EACH_BUILD double add_square_block(double sum, const double* terms) {
    const std::uint64_t s = bits_of(sum);
    const std::uint64_t binade = s >> fraction_bits;  // sign and exponent: positive, normal, 2P finite
    if (binade >= 1 && binade <= 0x7FD) {
        const std::uint64_t p = binade << fraction_bits;
        const double base = double_of(p);
        const double next = double_of(p + 1);  // P + q
        std::uint64_t total = 0;
        std::uint64_t high = 0;
        std::uint64_t low = ~std::uint64_t{0};
        std::uint64_t odd = ~std::uint64_t{0};
        for (std::size_t j = 0; j < square_block; ++j) {
            const std::uint64_t w = bits_of(base + terms[j]);
            const std::uint64_t v = bits_of(next + terms[j]);
            total += w;
            high |= w;
            low &= w;
            odd &= v - w;
        }
        total -= square_block * p;  // modulo 2^64: the sum of the k
        if ((high >> fraction_bits) == binade && (low >> fraction_bits) == binade && (odd & 1) != 0 &&
            total < (p + one_binade) - s) {
            return double_of(s + total);
        }
    }
    return add_in_order(sum, terms, square_block);
}

NOISEDIFF_EACH_BUILD double add_squares_in_blocks(double sum, const double* terms, std::size_t count) {
    std::size_t k = 0;
    for (; k + square_block <= count; k += square_block) {
        sum = add_square_block(sum, terms + k);
    }
    return add_in_order(sum, terms + k, count - k);
}

// Squares are made a block at a time into buffers that stay in the first-level cache. Widening
// the samples to 32 bits in a loop of their own lets compilers convert them a vector at a time.
NOISEDIFF_EACH_BUILD double square_pass(double mean, const std::uint16_t* a, const std::uint16_t* b,
                                        std::size_t n) {
    alignas(64) std::int32_t firsts[square_block];  // first + offset
    alignas(64) std::int32_t seconds[square_block];
    alignas(64) double squares[square_block];
    double sum = 0.0;
    std::size_t k = 0;
    for (; k + square_block <= n; k += square_block) {
        for (std::size_t j = 0; j < square_block; ++j) {
            firsts[j] = static_cast<std::int32_t>(a[k + j]) + diff_offset;
            seconds[j] = b[k + j];
        }
        for (std::size_t j = 0; j < square_block; ++j) {
            squares[j] = squared_deviation(mean, firsts[j], seconds[j]);
        }
        sum = add_square_block(sum, squares);
    }
    for (; k < n; ++k) {
        sum += squared_deviation(mean, static_cast<std::int32_t>(a[k]) + diff_offset, b[k]);
    }
    return sum;
}

double add_squares_portable(double sum, const double* terms, std::size_t count) {
    return add_squares_in_blocks(sum, terms, count);
}

double square_pass_portable(double mean, const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
    return square_pass(mean, a, b, n);
}

// The one place that knows the processor: the same source built a second time for AVX2.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define NOISEDIFF_AVX2_BUILD 1
__attribute__((target("avx2"))) double add_squares_avx2(double sum, const double* terms, std::size_t count) {
    return add_squares_in_blocks(sum, terms, count);
}

__attribute__((target("avx2"))) double square_pass_avx2(double mean, const std::uint16_t* a,
                                                        const std::uint16_t* b, std::size_t n) {
    return square_pass(mean, a, b, n);
}

#else
#define NOISEDIFF_AVX2_BUILD 0
#endif

}  // namespace

double add_in_order(double sum, const double* terms, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        sum += terms[k];
    }
    return sum;
}

bool square_build_runs(square_build build) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_squares) {
        return runs_avx2();
    }
#endif
    return build == portable_squares;
}

square_build fastest_square_build() {
    return square_build_runs(avx2_squares) ? avx2_squares : portable_squares;
}

double add_squares(square_build build, double sum, const double* terms, std::size_t count) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_squares) {
        return add_squares_avx2(sum, terms, count);
    }
#endif
    (void)build;
    return add_squares_portable(sum, terms, count);
}

double sum_of_squares(square_build build, double mean, const std::uint16_t* first,
                      const std::uint16_t* second, std::size_t count) {
#if NOISEDIFF_AVX2_BUILD
    if (build == avx2_squares) {
        return square_pass_avx2(mean, first, second, count);
    }
#endif
    (void)build;
    return square_pass_portable(mean, first, second, count);
}
