#pragma once

// Exact statistics of a stack of L frames of 16-bit samples, for the data sheet's spatial figures,
// and of single frames. The frames are never held together: each is added to two per-pixel integer
// sums, sum y and sum y^2. Every figure is then a ratio of integers that are formed exactly (in
// 128 bits) and divided once, rounded to the nearest double (ties to even): the result is the
// double nearest the exact value, on every build.

#include <cstddef>
#include <cstdint>

// An unsigned integer of 128 bits, for the products of the sums.
struct uint128 {
    std::uint64_t high;
    std::uint64_t low;
};

// The double nearest numerator / denominator, ties to even. The denominator must be positive and
// below 2^127; a numerator of 0 gives +0.
double nearest_ratio(uint128 numerator, uint128 denominator);

// The sum of a frame's samples; its element (r, c) is frame[r * row_stride + c * column_stride].
std::uint64_t frame_sum(const std::uint16_t* frame, std::size_t rows, std::size_t columns,
                        std::ptrdiff_t row_stride, std::ptrdiff_t column_stride);

// Adds a frame (laid out as in frame_sum) to the per-pixel sums, which are row by row, rows *
// columns each: sum[k] += y, square_sum[k] += y * y. Returns the frame's sum. The two sums and the
// frame share no memory. The caller keeps the count of frames below stack_max_frames, so that no
// per-pixel sum can wrap.
std::uint64_t stack_add(std::uint64_t* sum, std::uint64_t* square_sum, const std::uint16_t* frame,
                        std::size_t rows, std::size_t columns, std::ptrdiff_t row_stride,
                        std::ptrdiff_t column_stride);

// The figures of a stack of L frames of M rows and N columns, from its per-pixel sums; ybar is the
// average frame, mu its mean. None is corrected for the temporal noise left in ybar.
struct stack_figures {
    double mean;               // mu
    double temporal_variance;  // mean over pixels of each pixel's variance across frames (L - 1)
    double spatial_variance;   // variance of ybar over its pixels (MN - 1)
    double column_variance;    // (1/N) sum over columns of (column mean of ybar - mu)^2
    double row_variance;       // (1/M) sum over rows of (row mean of ybar - mu)^2
};

// The products of the sums stay below 2^128 while frames * pixels is at most this.
inline constexpr std::uint64_t stack_max_samples = std::uint64_t{1} << 47;
// And a pixel's sum of squares below 2^64.
inline constexpr std::uint64_t stack_max_frames = std::uint64_t{1} << 32;

// Whether a stack of L frames of M rows and N columns has figures: L >= 2, M * N >= 2, and the
// stack within the limits above.
bool stack_size_within(std::size_t rows, std::size_t columns, std::uint64_t frames);

// Whether one pixel's sums can be those of L samples of 16 bits (L at most stack_max_frames): sum
// at most 65535 L, square_sum at most 65535 sum (each y * y is at most 65535 y), and L square_sum
// at least sum^2 (a variance of at least 0). Sums that are not (made by hand, a frame added into
// one array as both sums) would give figures that no stack has, or make the 128-bit products wrap.
bool stack_pixel_possible(std::uint64_t sum, std::uint64_t square_sum, std::uint64_t frames);

// Fills `figures`, and column_means (N values) and row_means (M values) of ybar. Status 0; 1 with
// nothing written when the size is not within stack_size_within, or the sums are those of no stack:
// a pixel's sum beyond the first bound of stack_pixel_possible, or the stack's sums beyond the
// other two summed over its pixels (a temporal variance below 0, say), which no stack whose
// pixels each keep them has.
int stack_statistics(const std::uint64_t* sum, const std::uint64_t* square_sum, std::size_t rows,
                     std::size_t columns, std::uint64_t frames, stack_figures* figures, double* column_means,
                     double* row_means);
