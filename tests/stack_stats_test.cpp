#include "core/stack_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// The value is high * 2^64 + low, so big(2^36, 0) stands for 2^100.
uint128 big(std::uint64_t high, std::uint64_t low) { return {high, low}; }
uint128 small(std::uint64_t value) { return {0, value}; }

TEST(NearestRatio, AgreesWithOneDivisionOfExactDoubles) {
    // Integers below 2^53 are doubles, and one IEEE division of them is the nearest double.
    std::mt19937_64 random(20);
    // A shift of at least 11 leaves at most 53 bits, so both conversions to double are exact. The
    // two shifts change at different paces, which pairs long numerators with short denominators
    // and the reverse; the | 1 keeps the denominator from being zero.
    for (int trial = 0; trial < 100000; ++trial) {
        const std::uint64_t a = random() >> (11 + trial % 40);
        const std::uint64_t b = (random() >> (11 + (trial / 7) % 40)) | 1;
        ASSERT_EQ(nearest_ratio(small(a), small(b)), static_cast<double>(a) / static_cast<double>(b))
            << a << " / " << b;
    }
}

TEST(NearestRatio, RoundsTiesToEvenAndKeepsTheStickyBits) {
    const double two53 = std::ldexp(1.0, 53);
    struct ratio_case {
        uint128 numerator;
        uint128 denominator;
        double expected;
    };
    // Doubles just above 2^100 lie 2^48 apart, so a low word of 2^47 is exactly half a step and
    // goes down to the even 2^100, while 2^47 + 1 must go up a whole step. 2^128 - 1 rounds up
    // past its 53 bits, so the carry has to reach the exponent.
    const std::vector<ratio_case> cases{
        {small(0), small(7), 0.0},
        {small((std::uint64_t{1} << 54) + 2), small(2), two53},            // 2^53 + 1: tie, down to even
        {small((std::uint64_t{1} << 54) + 6), small(2), two53 + 4},        // 2^53 + 3: tie, up to even
        {big(std::uint64_t{1} << 36, 0), small(1), std::ldexp(1.0, 100)},  // 2^100
        {big(std::uint64_t{1} << 36, std::uint64_t{1} << 47), small(1), std::ldexp(1.0, 100)},  // tie
        {big(std::uint64_t{1} << 36, (std::uint64_t{1} << 47) + 1), small(1),
         std::ldexp(1.0, 100) + std::ldexp(1.0, 48)},                       // just past the tie
        {big(std::uint64_t{1} << 36, 1), small(1), std::ldexp(1.0, 100)},   // sticky alone
        {small(1), big(std::uint64_t{1} << 36, 0), std::ldexp(1.0, -100)},  // 2^-100
        {small(1), small(3), 1.0 / 3.0},
        {big(~std::uint64_t{0}, ~std::uint64_t{0}), small(1), std::ldexp(1.0, 128)},  // 2^128 - 1
        {big(3, 0), big(1, 0), 3.0},
    };
    for (const ratio_case& c : cases) {
        EXPECT_EQ(nearest_ratio(c.numerator, c.denominator), c.expected)
            << c.numerator.high << ":" << c.numerator.low << " / " << c.denominator.high << ":"
            << c.denominator.low;
    }
}

TEST(Stack, FiguresOfASmallStackByHand) {
    // Frames {1 2; 3 4} and {3 2; 5 4}: pixel variances 2, 0, 2, 0; average frame {2 2; 4 4}.
    const std::vector<std::uint16_t> first{1, 2, 3, 4}, second{3, 2, 5, 4};
    std::vector<std::uint64_t> sum(4, 0), square_sum(4, 0);
    // The last two arguments are the row and column strides, counted in samples. The result is the
    // sum of this frame alone, 1 + 2 + 3 + 4, while the arrays keep growing: the first pixel ends
    // at 1 + 3 = 4 and 1 + 9 = 10.
    EXPECT_EQ(stack_add(sum.data(), square_sum.data(), first.data(), 2, 2, 2, 1), 10u);
    EXPECT_EQ(stack_add(sum.data(), square_sum.data(), second.data(), 2, 2, 2, 1), 14u);
    EXPECT_EQ(sum, (std::vector<std::uint64_t>{4, 4, 8, 8}));
    EXPECT_EQ(square_sum, (std::vector<std::uint64_t>{10, 8, 34, 32}));

    stack_figures figures{};
    std::vector<double> columns(2), rows(2);
    ASSERT_EQ(stack_statistics(sum.data(), square_sum.data(), 2, 2, 2, &figures, columns.data(), rows.data()),
              0);
    EXPECT_EQ(figures.mean, 3.0);
    EXPECT_EQ(figures.temporal_variance, 1.0);
    // The average frame is 1 away from the mean 3 at each of its 4 pixels, and the sum of 4 is
    // divided by pixels - 1 = 3. The row variance below divides by the count itself: (1 + 1) / 2.
    EXPECT_EQ(figures.spatial_variance, 4.0 / 3.0);
    EXPECT_EQ(figures.column_variance, 0.0);
    EXPECT_EQ(figures.row_variance, 1.0);
    EXPECT_EQ(columns, (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(rows, (std::vector<double>{2.0, 4.0}));
}

TEST(Stack, StridedFramesAreReadAsTheirElements) {
    // The odd columns of a 2 x 6 buffer, and the same read backwards through a negative stride.
    const std::vector<std::uint16_t> buffer{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6};
    EXPECT_EQ(frame_sum(buffer.data() + 1, 2, 3, 6, 2), 21u);
    // Starting at the last element, the rows read 6 5 4 and 3 2 1, so the sum stays 21 but the
    // per-pixel order turns round.
    EXPECT_EQ(frame_sum(buffer.data() + 11, 2, 3, -6, -2), 21u);
    std::vector<std::uint64_t> sum(6, 0), square_sum(6, 0);
    stack_add(sum.data(), square_sum.data(), buffer.data() + 11, 2, 3, -6, -2);
    EXPECT_EQ(sum, (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(square_sum, (std::vector<std::uint64_t>{36, 25, 16, 9, 4, 1}));
}

TEST(Stack, RefusesWhatItCannotMeasure) {
    std::vector<std::uint64_t> sum(4, 1), square_sum(4, 1);
    // The -1 marks show that a refused call leaves its outputs alone.
    stack_figures figures{-1, -1, -1, -1, -1};
    std::vector<double> columns(4, -1), rows(4, -1);
    // One frame has no temporal variance, one pixel no spatial variance, since each divides by its
    // count less one; the third call asks for four times stack_max_samples.
    EXPECT_EQ(stack_statistics(sum.data(), square_sum.data(), 2, 2, 1, &figures, columns.data(), rows.data()),
              1);
    EXPECT_EQ(stack_statistics(sum.data(), square_sum.data(), 1, 1, 2, &figures, columns.data(), rows.data()),
              1);
    EXPECT_EQ(stack_statistics(sum.data(), square_sum.data(), 2, 2, stack_max_samples, &figures,
                               columns.data(), rows.data()),
              1);
    EXPECT_EQ(figures.mean, -1.0);
    EXPECT_EQ(columns[0], -1.0);
}

// Sums that no frames of 16-bit samples give: written by hand, or one array given as both sums.
TEST(Stack, RefusesSumsOfNoStack) {
    struct pixel_case {
        std::uint64_t sum;
        std::uint64_t square_sum;
        std::uint64_t frames;
        bool possible;
    };
    const std::uint64_t top = 65535;
    const std::vector<pixel_case> pixels{
        {0, 0, 2, true},
        {3, 5, 2, true},                    // 1 and 2
        {4, 8, 2, true},                    // 2 and 2: L square_sum = sum^2
        {4, 7, 2, false},                   // a variance below 0
        {1000, 0, 2, false},                // the same
        {top * 3, top * top * 3, 3, true},  // clipped in every frame
        {top * 3 + 1, top * top * 3, 3, false},
        {1, top + 1, 2, false},  // y * y above 65535 y
        {std::uint64_t{1} << 63, ~std::uint64_t{0}, 2, false},
        {0, 0, stack_max_frames + 1, false},
    };
    for (const pixel_case& p : pixels) {
        EXPECT_EQ(stack_pixel_possible(p.sum, p.square_sum, p.frames), p.possible)
            << p.sum << ", " << p.square_sum << ", " << p.frames << " frames";
    }

    // A stack of two pixels, the second 0 in each frame: refused, with nothing written, wherever
    // its first pixel's sums make the figures wrap or reach past those of any samples.
    for (const pixel_case& p : pixels) {
        if (p.possible || p.frames > stack_max_frames) {
            continue;
        }
        const std::vector<std::uint64_t> sum{p.sum, 0}, square_sum{p.square_sum, 0};
        stack_figures figures{-1, -1, -1, -1, -1};
        std::vector<double> columns(2, -1), rows(1, -1);
        EXPECT_EQ(stack_statistics(sum.data(), square_sum.data(), 1, 2, p.frames, &figures, columns.data(),
                                   rows.data()),
                  1)
            << p.sum << ", " << p.square_sum;
        EXPECT_EQ(figures.temporal_variance, -1.0);
        EXPECT_EQ(columns[0], -1.0);
    }
}

TEST(Stack, ExactAtTheLimitOfItsSums) {
    // 2^32 frames of 2^15 pixels (2^47 samples): the largest stack, its products near 2^126.
    const std::uint64_t frames = stack_max_frames;
    const std::size_t columns = 1u << 15;
    const std::uint64_t top = 65535;
    std::vector<std::uint64_t> sum(columns), square_sum(columns);

    // Alternate columns always 0 and always 65535: no temporal variance, the spatial variance
    // P / (P - 1) (65535 / 2)^2 = 35183298355200 / 32767, whose nearest double is below.
    for (std::size_t c = 0; c < columns; ++c) {
        sum[c] = c % 2 == 0 ? 0 : top * frames;
        // 65535^2 is just below 2^32, so times 2^32 frames it still fits in 64 bits; twice as many
        // frames would wrap.
        square_sum[c] = c % 2 == 0 ? 0 : top * top * frames;
    }
    stack_figures figures{};
    std::vector<double> column_means(columns), row_means(1);
    ASSERT_EQ(stack_statistics(sum.data(), square_sum.data(), 1, columns, frames, &figures,
                               column_means.data(), row_means.data()),
              0);
    EXPECT_EQ(figures.mean, 32767.5);
    EXPECT_EQ(figures.temporal_variance, 0.0);
    // This is 2^30 + 2^-2 + 2^-17. The exact quotient is about 2^-32 larger, far less than half
    // the 2^-22 step between doubles here.
    EXPECT_EQ(figures.spatial_variance, 0x1.0000000100020p+30);
    EXPECT_EQ(figures.column_variance, 65535.0 * 65535.0 / 4.0);
    EXPECT_EQ(figures.row_variance, 0.0);
    EXPECT_EQ(column_means[1], 65535.0);

    // Every pixel 0 in half the frames and 65535 in the rest: a temporal variance of
    // 65535^2 L / (4 (L - 1)), and no spatial variance.
    for (std::size_t c = 0; c < columns; ++c) {
        sum[c] = top * (frames / 2);
        square_sum[c] = top * top * (frames / 2);
    }
    ASSERT_EQ(stack_statistics(sum.data(), square_sum.data(), 1, columns, frames, &figures,
                               column_means.data(), row_means.data()),
              0);
    // 65535^2 / 4 is 1073709056.25, and the factor L / (L - 1) adds about 0.249992, so a division
    // by L in place of L - 1 would show.
    EXPECT_EQ(figures.temporal_variance, 0x1.fffc0003fffc0p+29);
    EXPECT_EQ(figures.spatial_variance, 0.0);
}

}  // namespace
