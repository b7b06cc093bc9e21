#include "core/difference_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "test_support.h"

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

// The algorithm as plainly written, as the statistics return it.
difference_result plain_reference(const pgm_image& first, const pgm_image& second) {
    const plain_statistics plain = plain_statistics_of(first, second);
    return {plain.mean, plain.deviation};
}

// Orders of operations that agree in exact arithmetic and that the algorithm rules out.
enum class order {
    tail_apart,          // the squares after the last whole block of `split` summed apart, then added
    blocks_apart,        // each block of `split` squares summed apart, then the block sums in order
    interleaved,         // `split` sums, each of every split-th square, then added in order
    deviation_from_d,    // each deviation as d - mean
    scale_in_root,       // sqrt(squares / (N - 1) / 2)
    mean_by_reciprocal,  // sum * (1 / N)
};

difference_result reordered(const pgm_image& first, const pgm_image& second, order o, std::size_t split) {
    const std::size_t n = static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        sum += static_cast<double>((first.samples[k] + 1000) - second.samples[k]);
    }
    const double mean =
        o == order::mean_by_reciprocal ? sum * (1.0 / static_cast<double>(n)) : sum / static_cast<double>(n);
    std::vector<double> square(n);
    for (std::size_t k = 0; k < n; ++k) {
        const double u = o == order::deviation_from_d
                             ? static_cast<double>((first.samples[k] + 1000) - second.samples[k]) - mean
                             : static_cast<double>(second.samples[k]) +
                                   (mean - static_cast<double>(first.samples[k] + 1000));
        square[k] = u * u;
    }
    double squares = 0.0;
    if (o == order::tail_apart) {
        const std::size_t whole = n / split * split;
        double tail = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            (k < whole ? squares : tail) += square[k];
        }
        squares += tail;
    } else if (o == order::blocks_apart) {
        for (std::size_t start = 0; start < n; start += split) {
            double block = 0.0;
            for (std::size_t k = start; k < std::min(n, start + split); ++k) {
                block += square[k];
            }
            squares += block;
        }
    } else if (o == order::interleaved) {
        std::vector<double> lanes(split, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            lanes[k % split] += square[k];
        }
        for (double lane : lanes) {
            squares += lane;
        }
    } else {
        for (double q : square) {
            squares += q;
        }
    }
    const double divisor = static_cast<double>(n - 1);
    const double deviation = o == order::scale_in_root ? std::sqrt(squares / divisor / 2.0)
                                                       : std::sqrt(squares / divisor) / std::sqrt(2.0);
    return {mean, deviation};
}

// A bias level with noise on top in both frames, and now and then a hot pixel at full scale in
// the first.
pair_of_frames noisy_pair(int width, int height, int level, std::uint32_t seed) {
    std::uint32_t state = seed;
    auto next = [&state] {
        state = state * 1664525U + 1013904223U;
        return static_cast<std::uint16_t>(state >> 16);
    };
    const std::size_t n = static_cast<std::size_t>(width) * height;
    std::vector<std::uint16_t> first(n);
    std::vector<std::uint16_t> second(n);
    for (std::size_t k = 0; k < n; ++k) {
        first[k] = k % 97 == 0 ? 65535 : static_cast<std::uint16_t>(level + next() % 300);
        second[k] = static_cast<std::uint16_t>(level + next() % 300);
    }
    return frames(width, height, std::move(first), std::move(second));
}

void expect_same_bits(const difference_result& got, const difference_result& want, const std::string& what) {
    EXPECT_EQ(bits(got.mean), bits(want.mean)) << what;
    EXPECT_EQ(bits(got.deviation), bits(want.deviation)) << what;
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
    for (const auto& [width, height] :
         {std::pair{1, 2}, {255, 1}, {256, 1}, {257, 3}, {1000, 77}, {640, 480}}) {
        pair_of_frames p = noisy_pair(width, height, 2000, 12345);
        expect_same_bits(difference_stats(p.a, p.b), plain_reference(p.a, p.b),
                         std::to_string(width) + "x" + std::to_string(height));
    }
}

// For each order that the algorithm rules out, inputs on which that order gives other bits than
// the plain one, shown here beside the result: the match could not happen by chance. 127 x 129
// samples leave a tail of 2^k - 1 after whole blocks of 2^k; near full scale, mean - (first +
// 1000) is rounded, and d - mean is not.
TEST(DifferenceStats, BitIdenticalWhereOtherOrdersDiffer) {
    struct excluded {
        std::string name;
        order o;
        std::size_t split;
        std::uint32_t seed;
    };
    std::vector<excluded> cases = {{"deviation as d - mean", order::deviation_from_d, 0, 7},
                                   {"scale inside the root", order::scale_in_root, 0, 7},
                                   {"mean by the reciprocal", order::mean_by_reciprocal, 0, 50}};
    for (std::size_t split = 4; split <= 4096; split *= 2) {
        cases.push_back({"tail apart after blocks of " + std::to_string(split), order::tail_apart, split, 7});
        cases.push_back({"blocks of " + std::to_string(split) + " apart", order::blocks_apart, split, 7});
    }
    for (std::size_t lanes = 2; lanes <= 16; lanes *= 2) {
        cases.push_back({std::to_string(lanes) + " interleaved sums", order::interleaved, lanes, 7});
    }
    for (const excluded& e : cases) {
        pair_of_frames p = noisy_pair(127, 129, 60000, e.seed);
        const difference_result want = plain_reference(p.a, p.b);
        expect_same_bits(difference_stats(p.a, p.b), want, e.name);
        const difference_result other = reordered(p.a, p.b, e.o, e.split);
        EXPECT_TRUE(bits(other.mean) != bits(want.mean) || bits(other.deviation) != bits(want.deviation))
            << "these inputs cannot tell " << e.name << " from the plain order";
    }
}

}  // namespace
