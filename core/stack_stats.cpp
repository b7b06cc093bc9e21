#include "stack_stats.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "double_arithmetic.h"

namespace {

// Portable 128-bit arithmetic: no compiler's own 128-bit type, which 32-bit targets lack. Every
// caller keeps its results below 2^128 (the bounds are in stack_stats.h).

uint128 widen(std::uint64_t value) { return {0, value}; }

uint128 add(uint128 a, uint128 b) {
    const std::uint64_t low = a.low + b.low;
    return {a.high + b.high + (low < a.low ? 1 : 0), low};
}

// a - b, for a >= b.
uint128 subtract(uint128 a, uint128 b) { return {a.high - b.high - (a.low < b.low ? 1 : 0), a.low - b.low}; }

bool less(uint128 a, uint128 b) { return a.high < b.high || (a.high == b.high && a.low < b.low); }

// The full product of two 64-bit integers, from their 32-bit halves.
uint128 multiply(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t mask = 0xffffffffu;
    const std::uint64_t a0 = a & mask, a1 = a >> 32, b0 = b & mask, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t middle = (p00 >> 32) + (p01 & mask) + (p10 & mask);  // below 3 * 2^32
    return {p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32), (middle << 32) | (p00 & mask)};
}

// a * b where the product is known to fit.
uint128 multiply(uint128 a, std::uint64_t b) {
    const uint128 low = multiply(a.low, b);
    return {low.high + a.high * b, low.low};
}

uint128 shift_left(uint128 a, int bits) {
    if (bits == 0) {
        return a;
    }
    if (bits >= 64) {
        return {a.low << (bits - 64), 0};
    }
    return {(a.high << bits) | (a.low >> (64 - bits)), a.low << bits};
}

int bit_length(uint128 a) {
    int length = 0;
    for (std::uint64_t word = a.high != 0 ? a.high : a.low; word != 0; word >>= 1) {
        ++length;
    }
    return a.high != 0 ? length + 64 : length;
}

bool bit(uint128 a, int index) { return ((index >= 64 ? a.high >> (index - 64) : a.low >> index) & 1) != 0; }

// floor(numerator * 2^extra / denominator), which the caller knows to be below 2^64, by long
// division a bit at a time; `inexact` is set when the division leaves a remainder. The remainder
// stays below the denominator, below 2^127, so doubling it cannot wrap.
std::uint64_t shifted_quotient(uint128 numerator, int extra, uint128 denominator, bool* inexact) {
    uint128 remainder{0, 0};
    std::uint64_t quotient = 0;
    for (int index = bit_length(numerator) - 1; index >= -extra; --index) {
        remainder = shift_left(remainder, 1);
        if (index >= 0 && bit(numerator, index)) {
            remainder.low |= 1;
        }
        quotient <<= 1;
        if (!less(remainder, denominator)) {
            remainder = subtract(remainder, denominator);
            quotient |= 1;
        }
    }
    *inexact = remainder.high != 0 || remainder.low != 0;
    return quotient;
}

// The largest sample.
constexpr std::uint64_t top_sample = 65535;

}  // namespace

double nearest_ratio(uint128 numerator, uint128 denominator) {
    if (numerator.high == 0 && numerator.low == 0) {
        return 0.0;
    }
    // numerator / denominator lies in (2^(e-1), 2^(e+1)); scaled by 2^k it is in [2^53, 2^55):
    // 54 or 55 bits, one below the double's 53 to round with, and the rest of the remainder
    // as a sticky bit.
    const int e = bit_length(numerator) - bit_length(denominator);
    int k = 54 - e;
    bool sticky = false;
    std::uint64_t m = 0;
    if (k >= 0) {
        m = shifted_quotient(numerator, k, denominator, &sticky);
    } else {
        // The quotient by denominator * 2^-k, which is at most numerator / 2^53: no bits are lost.
        m = shifted_quotient(numerator, 0, shift_left(denominator, -k), &sticky);
    }
    if (m >> 54 != 0) {
        sticky = sticky || (m & 1) != 0;
        m >>= 1;
        --k;
    }
    // m in [2^53, 2^54): the value is (m + fraction) * 2^-k; keep 53 bits, ties to even.
    std::uint64_t kept = m >> 1;
    if ((m & 1) != 0 && (sticky || (kept & 1) != 0)) {
        ++kept;  // at most 2^53, still exact as a double
    }
    return std::ldexp(static_cast<double>(kept), 1 - k);
}

std::uint64_t frame_sum(const std::uint16_t* frame, std::size_t rows, std::size_t columns,
                        std::ptrdiff_t row_stride, std::ptrdiff_t column_stride) {
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = frame + static_cast<std::ptrdiff_t>(r) * row_stride;
        for (std::size_t c = 0; c < columns; ++c) {
            total += row[static_cast<std::ptrdiff_t>(c) * column_stride];
        }
    }
    return total;
}

std::uint64_t stack_add(std::uint64_t* sum, std::uint64_t* square_sum, const std::uint16_t* frame,
                        std::size_t rows, std::size_t columns, std::ptrdiff_t row_stride,
                        std::ptrdiff_t column_stride) {
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint16_t* row = frame + static_cast<std::ptrdiff_t>(r) * row_stride;
        std::uint64_t* row_sum = sum + r * columns;
        std::uint64_t* row_square_sum = square_sum + r * columns;
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint64_t y = row[static_cast<std::ptrdiff_t>(c) * column_stride];
            row_sum[c] += y;
            row_square_sum[c] += y * y;
            total += y;
        }
    }
    return total;
}

bool stack_size_within(std::size_t rows, std::size_t columns, std::uint64_t frames) {
    if (frames < 2 || frames > stack_max_frames || rows == 0 || columns > stack_max_samples / rows) {
        return false;
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
    return pixels >= 2 && pixels <= stack_max_samples / frames;
}

bool stack_pixel_possible(std::uint64_t sum, std::uint64_t square_sum, std::uint64_t frames) {
    // With L <= 2^32, neither 65535 L nor then 65535 sum reaches 2^64.
    return frames <= stack_max_frames && sum <= top_sample * frames && square_sum <= top_sample * sum &&
           !less(multiply(square_sum, frames), multiply(sum, sum));
}

int stack_statistics(const std::uint64_t* sum, const std::uint64_t* square_sum, std::size_t rows,
                     std::size_t columns, std::uint64_t frames, stack_figures* figures, double* column_means,
                     double* row_means) {
    if (!stack_size_within(rows, columns, frames)) {
        return 1;
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(columns);
    const std::uint64_t samples = frames * pixels;

    // T = sum of all samples, S = sum of all squares, Q = sum over pixels of (pixel sum)^2, and
    // the column and row totals of the pixel sums. Each pixel's sums within those of 16-bit samples
    // keep every product below 2^128.
    std::uint64_t total = 0;
    uint128 squares{0, 0};
    uint128 pixel_squares{0, 0};
    std::vector<std::uint64_t> column_totals(columns, 0);
    std::vector<std::uint64_t> row_totals(rows, 0);
    // The largest pixel sum, for the bounds below.
    std::uint64_t largest = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < columns; ++c) {
            const std::uint64_t s = sum[r * columns + c];
            const std::uint64_t q = square_sum[r * columns + c];
            largest = s > largest ? s : largest;
            total += s;
            squares = add(squares, widen(q));
            pixel_squares = add(pixel_squares, multiply(s, s));
            column_totals[c] += s;
            row_totals[r] += s;
        }
    }
    uint128 column_squares{0, 0};
    for (const std::uint64_t t : column_totals) {
        column_squares = add(column_squares, multiply(t, t));
    }
    uint128 row_squares{0, 0};
    for (const std::uint64_t t : row_totals) {
        row_squares = add(row_squares, multiply(t, t));
    }
    // The bounds of stack_pixel_possible, which every pixel of a stack of samples keeps, as the
    // figures need them: each pixel's sum (s_k <= 65535 L keeps Q and T below 2^128 and 2^64), and
    // those of the stack as a whole (S <= 65535 T keeps L S below 2^128, and L S >= Q a temporal
    // variance of at least 0), at a fraction of the cost of products for every pixel. What sums
    // beyond them made of the totals (unsigned, so at worst wrapped) is never used.
    if (largest > top_sample * frames || less(multiply(widen(total), top_sample), squares) ||
        less(multiply(squares, frames), pixel_squares)) {
        return 1;
    }
    const uint128 total_squared = multiply(total, total);

    figures->mean = nearest_ratio(widen(total), widen(samples));
    // mean over pixels of (L S_k - s_k^2) / (L (L - 1)) = (L S - Q) / (P L (L - 1))
    figures->temporal_variance =
        nearest_ratio(subtract(multiply(squares, frames), pixel_squares), multiply(samples, frames - 1));
    // (1/(P - 1)) sum (s_k/L - T/(LP))^2 = (P Q - T^2) / (L^2 P (P - 1))
    figures->spatial_variance = nearest_ratio(subtract(multiply(pixel_squares, pixels), total_squared),
                                              multiply(multiply(samples, frames), pixels - 1));
    // (1/N) sum (C_n/(LM) - T/(LMN))^2 = (N sum C_n^2 - T^2) / (LMN)^2, and likewise for rows
    figures->column_variance =
        nearest_ratio(subtract(multiply(column_squares, columns), total_squared), multiply(samples, samples));
    figures->row_variance =
        nearest_ratio(subtract(multiply(row_squares, rows), total_squared), multiply(samples, samples));
    for (std::size_t c = 0; c < columns; ++c) {
        column_means[c] = nearest_ratio(widen(column_totals[c]), widen(frames * rows));
    }
    for (std::size_t r = 0; r < rows; ++r) {
        row_means[r] = nearest_ratio(widen(row_totals[r]), widen(frames * columns));
    }
    return 0;
}
