#include "cli/difference_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct pair_of_frames {
    std::vector<std::uint16_t> first;
    std::vector<std::uint16_t> second;
    pgm_image a;
    pgm_image b;
};

pair_of_frames frames(int width, int height, std::vector<std::uint16_t> first,
                      std::vector<std::uint16_t> second) {
    pair_of_frames p{std::move(first), std::move(second), {}, {}};
    p.a = {width, height, 65535, p.first.data()};
    p.b = {width, height, 65535, p.second.data()};
    return p;
}

std::uint64_t bits(double value) {
    std::uint64_t b = 0;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

// The algorithm as plainly written: a double sum, then one loop of squares in file order.
difference_result plain_reference(const pgm_image& first, const pgm_image& second) {
    const long n = static_cast<long>(first.width) * first.height;
    double sum = 0.0;
    for (long k = 0; k < n; ++k) {
        sum += static_cast<double>((first.samples[k] + 1000) - second.samples[k]);
    }
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (long k = 0; k < n; ++k) {
        const double t = mean - static_cast<double>(first.samples[k] + 1000);
        const double u = static_cast<double>(second.samples[k]) + t;
        squares += u * u;
    }
    return {mean, std::sqrt(squares / static_cast<double>(n - 1)) / std::sqrt(2.0)};
}

TEST(DifferenceStats, ExactCases) {
    struct exact_case {
        const char* name;
        int width;
        int height;
        std::uint16_t first;  // every sample of the first frame
        std::uint16_t second;
        double mean;
    };
    // Sizes below, at and above one block, so that blocks and the tail both count.
    for (const exact_case& c : {exact_case{"identical", 4, 3, 500, 500, 1000.0},
                                {"identical large", 37, 41, 65535, 65535, 1000.0},
                                {"shift by 10", 2, 1, 20, 10, 1010.0},
                                {"shift by 10 large", 300, 7, 12345, 12335, 1010.0},
                                {"full scale up", 16, 16, 65535, 0, 66535.0},
                                {"full scale down", 17, 16, 0, 65535, -64535.0}}) {
        const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
        pair_of_frames p = frames(c.width, c.height, std::vector<std::uint16_t>(n, c.first),
                                  std::vector<std::uint16_t>(n, c.second));
        const difference_result r = difference_stats(p.a, p.b);
        EXPECT_EQ(r.mean, c.mean) << c.name;
        EXPECT_EQ(bits(r.deviation), bits(0.0)) << c.name;
    }
}

TEST(DifferenceStats, OneByTwoHasDeviationOne) {
    pair_of_frames p = frames(1, 2, {2, 0}, {0, 0});
    const difference_result r = difference_stats(p.a, p.b);
    EXPECT_EQ(r.mean, 1001.0);
    EXPECT_EQ(r.deviation, 1.0);
}

TEST(DifferenceStats, SinglePixelHasNoDeviation) {
    pair_of_frames p = frames(1, 1, {7}, {2});
    const difference_result r = difference_stats(p.a, p.b);
    EXPECT_EQ(r.mean, 1005.0);
    EXPECT_TRUE(std::isnan(r.deviation));
}

TEST(DifferenceStats, EmptyPairHasNeitherResult) {
    for (const auto& [width, height] : {std::pair{0, 0}, {0, 5}, {8192, 0}}) {
        const pgm_image empty{width, height, 65535, nullptr};
        const difference_result r = difference_stats(empty, empty);
        EXPECT_TRUE(std::isnan(r.mean)) << width << "x" << height;
        EXPECT_TRUE(std::isnan(r.deviation)) << width << "x" << height;
    }
}

// Noisy frames of sizes around the block length: every bit must equal the plain algorithm's.
TEST(DifferenceStats, BitIdenticalToThePlainAlgorithm) {
    std::uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525U + 1013904223U;
        return static_cast<std::uint16_t>(state >> 16);
    };
    for (const auto& [width, height] :
         {std::pair{1, 2}, {255, 1}, {256, 1}, {257, 3}, {1000, 77}, {640, 480}}) {
        const std::size_t n = static_cast<std::size_t>(width) * height;
        std::vector<std::uint16_t> first(n);
        std::vector<std::uint16_t> second(n);
        for (std::size_t k = 0; k < n; ++k) {
            // A bias level with noise on top, and now and then a hot pixel at full scale.
            first[k] = k % 97 == 0 ? 65535 : static_cast<std::uint16_t>(2000 + next() % 300);
            second[k] = static_cast<std::uint16_t>(2000 + next() % 300);
        }
        pair_of_frames p = frames(width, height, first, second);
        const difference_result got = difference_stats(p.a, p.b);
        const difference_result want = plain_reference(p.a, p.b);
        EXPECT_EQ(bits(got.mean), bits(want.mean)) << width << "x" << height;
        EXPECT_EQ(bits(got.deviation), bits(want.deviation)) << width << "x" << height;
    }
}

}  // namespace
