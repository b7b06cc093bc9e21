#include "core/square_sum.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/difference_stats.h"
#include "test_support.h"

namespace {

// Every build this processor runs; the portable one always.
std::vector<square_build> builds() {
    std::vector<square_build> all{portable_squares};
    if (square_build_runs(avx2_squares)) {
        all.push_back(avx2_squares);
    }
    return all;
}

const char* name(square_build build) { return build == portable_squares ? "portable" : "avx2"; }

std::vector<double> repeated(std::size_t count, double term) { return std::vector<double>(count, term); }

// `head`, then zeros up to `count` terms.
std::vector<double> then_zeros(std::vector<double> head, std::size_t count) {
    head.resize(count, 0.0);
    return head;
}

struct sequence_case {
    const char* name;
    double start;
    std::vector<double> terms;
};

std::vector<sequence_case> sequences() {
    const std::size_t b = square_block;
    std::vector<sequence_case> cases;
    // Exact ties at several grids: the chain's ties-to-even depends on the running sum's last bit.
    cases.push_back({"every term a tie, grid 2", 0x1p53, repeated(3 * b, 1.0)});
    cases.push_back({"every term a tie, odd sum, grid 2", 0x1p53 + 2, repeated(3 * b, 3.0)});
    cases.push_back({"ties of half the grid 2^-12", 0x1p40 + 0x1p-12, repeated(2 * b, 0x1p-13)});
    cases.push_back({"ties of 3/2 grid 8", 0x1p55 + 8, repeated(2 * b, 12.0)});
    // Deviations of 4 x odd, as 65532 = 4 x 16383, tie in [2^57, 2^58), which an 8192 x 8192 pair
    // reaches.
    cases.push_back({"ties of 4 x odd deviations, grid 32", 0x1p57 + 32, repeated(2 * b, 65532.0 * 65532.0)});
    for (const std::size_t at : {std::size_t{0}, b / 2, b - 1}) {
        std::vector<double> terms = repeated(b, 2.0);
        terms[at] = 1.0;  // one tie in a block that is otherwise exact
        cases.push_back({"one tie in a block, odd sum", 0x1p53 + 2, terms});
    }
    // Crossing binades: one just after the start, one in mid-block, and many.
    cases.push_back({"stalls at 2^53 after crossing", 0x1p53 - 100, repeated(b, 1.0)});
    cases.push_back({"crosses into 2^53 from just below", 0x1p53 - 1, repeated(b, 2.0)});
    cases.push_back({"crosses one binade in mid-block", 0x1p20 - 300.25, repeated(2 * b, 1.0 + 0x1p-30)});
    {
        std::vector<double> terms;
        for (std::size_t k = 0; k < 4 * b; ++k) {
            terms.push_back(std::ldexp(1.0 + static_cast<double>(k % 7) / 8, static_cast<int>(k / 16)));
        }
        cases.push_back({"crosses many binades", 1.0, terms});
    }
    {
        // Terms that land a block's worth of binades (4096 / b) above a sum of 1, each just off a tie
        // that the tie test cannot see there: their bit patterns add up to exactly 2^64, which a
        // 64-bit sum wraps to 0.
        const int up = static_cast<int>(4096 / b);
        cases.push_back({"terms far above the binade", 1.0,
                         repeated(b, std::ldexp(1.0, up) - 1 + std::ldexp(1.0, up - 53))});
    }
    {
        // The same from a sum of 2, a term at every other place: the zeros keep 2's exponent
        // field, 0x400, in the AND of the block, so that only the OR (0x410) refuses it.
        std::vector<double> terms(b, 0.0);
        for (std::size_t k = 0; k < b; k += 2) {
            terms[k] = 0x1p17 - 2 + 0x1p-36;
        }
        cases.push_back({"terms far above the binade, zeros between", 2.0, terms});
    }
    {
        std::vector<double> terms = repeated(2 * b + 3, 0.125);
        terms[0] = 1e10;
        cases.push_back({"first square larger than all the rest", 0.0, terms});
    }
    cases.push_back({"zeros from zero", 0.0, repeated(2 * b, 0.0)});
    cases.push_back({"zeros on a sum", 3.0, repeated(2 * b, 0.0)});
    cases.push_back({"a negative sum", -3.0, repeated(b, 1.0)});  // 509 by the chain
    cases.push_back({"subnormal squares from zero", 0.0, repeated(2 * b, 0x1p-1074 * 3)});
    cases.push_back(
        {"subnormal squares on the smallest normal", DBL_MIN, repeated(3 * b, 0x1p-1070 + 0x1p-1074)});
    cases.push_back({"subnormal squares on a normal sum", 1e-300, repeated(2 * b, 0x1p-1060)});
    {
        std::vector<double> terms = repeated(2 * b, 0.75);
        terms[b + 5] = 1e300;
        cases.push_back({"a single huge square", 7.0, terms});
    }
    cases.push_back({"near the largest binade", 0x1p1022 * 1.5, repeated(2 * b, 0x1p970 * 3)});
    cases.push_back({"into the largest binade", 0x1p1023 - 0x1p1000, repeated(2 * b, 0x1p990 * 5)});
    cases.push_back({"overflow to infinity", DBL_MAX / 2, repeated(2 * b, DBL_MAX / 16)});
    {
        std::vector<double> terms = repeated(2 * b, 1.5);
        terms[3] = std::numeric_limits<double>::infinity();
        cases.push_back({"an infinite square", 2.0, terms});
        terms[3] = std::numeric_limits<double>::quiet_NaN();
        cases.push_back({"a NaN square", 2.0, terms});
    }
    // Negative terms, which no square is: a block that holds one must still give the chain's bits.
    // Just below a power of two P the grid is half of P's, and P - q/2 has the exponent field
    // below P's: when P's is odd, OR'ing the two leaves P's standing.
    {
        const double q = 0x1p-50;  // ulp(4), and 4's exponent field, 0x401, is odd
        cases.push_back({"half a step down, then one up", 4 + 2 * q, then_zeros({-q / 2, q}, b)});
        cases.push_back({"one step down, then two up", 4 + 2 * q, then_zeros({-q, 2 * q}, b)});
        cases.push_back({"half a step down, even exponent", 2 + q, then_zeros({-q / 4, q / 2}, b)});
        cases.push_back({"a quarter step down on a sum", 4 + 3 * q, then_zeros({-q / 4, -q / 8, q}, 2 * b)});
        cases.push_back({"a binade down, made up by terms up", 4 + q, then_zeros({-1.0, 1.0, 1.0}, b)});
        cases.push_back({"negative terms that cancel", 1e10, then_zeros({-3.0, 3.0, -0.25, 0.25}, 2 * b)});
    }
    // Negative zeros leave a sum as it is, and a zero sum gets the sign that the chain's additions
    // give it: -0 only from -0 plus -0.
    cases.push_back({"negative zeros on a sum", 3.0, repeated(2 * b, -0.0)});
    cases.push_back({"negative zeros from zero", 0.0, repeated(2 * b, -0.0)});
    cases.push_back({"negative zeros from negative zero", -0.0, repeated(2 * b, -0.0)});
    cases.push_back({"zeros from negative zero", -0.0, then_zeros({-0.0}, 2 * b)});
    // Lengths around every block size, on noise-like terms.
    for (const std::size_t count :
         {std::size_t{0}, std::size_t{1}, b - 1, b, b + 1, 2 * b - 1, 2 * b, 2 * b + 1}) {
        std::vector<double> terms;
        for (std::size_t k = 0; k < count; ++k) {
            const double u = static_cast<double>((k * 7919) % 201) - 100.3;
            terms.push_back(u * u);
        }
        cases.push_back({"noise, length around a block", 5e7, terms});
    }
    return cases;
}

TEST(SquareSum, EqualsTheChainOnAdversarialSequences) {
    for (const sequence_case& c : sequences()) {
        const double want = add_in_order(c.start, c.terms.data(), c.terms.size());
        for (const square_build build : builds()) {
            const double got = add_squares(build, c.start, c.terms.data(), c.terms.size());
            EXPECT_EQ(bits(got), bits(want)) << c.name << ", " << c.terms.size() << " terms, " << name(build);
        }
    }
}

// The build that the statistics take is the fastest this processor runs: where the tests run under
// an emulator of an x86 processor, its toolchain file names that build (the portable one for
// qemu-x86_64 -cpu Nehalem, without AVX, and SandyBridge, without AVX2); on x86 Linux,
// /proc/cpuinfo's flags say whether the processor has AVX2; elsewhere the portable build is the
// only one.
TEST(SquareSum, TakesTheBuildThisProcessorRuns) {
#if defined(NOISEDIFF_SQUARE_BUILD)
    const bool avx2 = std::string(NOISEDIFF_SQUARE_BUILD) == "avx2";
#elif defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
    std::ifstream cpuinfo("/proc/cpuinfo");
    if (tool_is_emulated() || !cpuinfo) {
        GTEST_SKIP() << "no build is named for the emulated processor, and no /proc/cpuinfo tells";
    }
    bool avx2 = false;
    bool flags_seen = false;
    for (std::string line; !flags_seen && std::getline(cpuinfo, line);) {
        flags_seen = line.rfind("flags", 0) == 0;
        avx2 = flags_seen && (line + " ").find(" avx2 ") != std::string::npos;
    }
    ASSERT_TRUE(flags_seen) << "/proc/cpuinfo has no flags line";
#else
    const bool avx2 = false;
#endif
    EXPECT_STREQ(name(fastest_square_build()), avx2 ? "avx2" : "portable");
    EXPECT_EQ(square_build_runs(avx2_squares), avx2);
    EXPECT_TRUE(square_build_runs(portable_squares));
}

// Both builds of the pass and the whole statistics against the plain algorithm.
void expect_plain_bits(int width, int height, const std::vector<std::uint16_t>& first,
                       const std::vector<std::uint16_t>& second, const std::string& label) {
    std::vector<std::uint16_t> a = first;
    std::vector<std::uint16_t> b = second;
    const pgm_image one{width, height, 65535, a.data()};
    const pgm_image two{width, height, 65535, b.data()};
    const difference_result got = difference_stats(one, two);
    const plain_statistics plain = plain_statistics_of(one, two);
    EXPECT_EQ(bits(got.mean), bits(plain.mean)) << label;
    EXPECT_EQ(bits(got.deviation), bits(plain.deviation)) << label;
    for (const square_build build : builds()) {
        EXPECT_EQ(bits(sum_of_squares(build, plain.mean, first.data(), second.data(), first.size())),
                  bits(plain.square_sum))
            << label << ", " << name(build);
    }
}

// An integer mean of 1000 and differences of +-odd or +-twice odd: while the sum lies in
// [2^53, 2^54) (grid 2) or [2^55, 2^56) (grid 8), every square is an exact tie.
TEST(SquareSum, FramesOfExactTies) {
    struct tie_case {
        const char* name;
        int width;
        int height;
        std::uint16_t high;
    };
    for (const tie_case& c : {tie_case{"odd differences past 2^53", 2048, 1100, 65535},
                              {"odd differences past 2^55", 4096, 2200, 65535},
                              {"twice odd differences past 2^55", 4096, 2200, 65534}}) {
        const std::size_t n = static_cast<std::size_t>(c.width) * c.height;
        std::vector<std::uint16_t> first(n);
        std::vector<std::uint16_t> second(n);
        for (std::size_t k = 0; k < n; ++k) {
            first[k] = k % 2 == 0 ? c.high : 0;
            second[k] = k % 2 == 0 ? 0 : c.high;
        }
        expect_plain_bits(c.width, c.height, first, second, c.name);
    }
}

TEST(SquareSum, FrameWithOneHotPixelFirst) {
    const int width = 700;
    const int height = 3;
    std::vector<std::uint16_t> first(width * height, 2048);
    std::vector<std::uint16_t> second(width * height, 2047);
    first[0] = 65535;
    second[0] = 0;
    expect_plain_bits(width, height, first, second, "hot pixel first");
}

// Many generated frames: shapes around the block size and larger, levels from dark to saturated,
// noise from none to full scale, hot pixels, and now and then an integer mean.
TEST(SquareSum, RandomFramesEqualThePlainAlgorithm) {
    std::uint64_t state = 0x2545F4914F6CDD1DULL;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state >> 32);
    };
    for (int frame = 0; frame < 150; ++frame) {
        const int width = 1 + static_cast<int>(next() % (frame % 3 == 0 ? 1100 : 40));
        const int height = 1 + static_cast<int>(next() % 300);
        const std::size_t n = static_cast<std::size_t>(width) * height;
        const std::uint32_t level = next() % 65536;
        const std::uint32_t noise = 1 + next() % (frame % 5 == 0 ? 65536 : 200);
        const bool mirrored = frame % 7 == 0;  // pixel pairs that cancel: an integer mean
        std::vector<std::uint16_t> first(n);
        std::vector<std::uint16_t> second(n);
        for (std::size_t k = 0; k < n; ++k) {
            const auto sample = [&] {
                return static_cast<std::uint16_t>(std::min<std::uint32_t>(65535, level + next() % noise));
            };
            first[k] = sample();
            second[k] = mirrored && k % 2 == 1 ? first[k - 1] : sample();
            if (mirrored && k % 2 == 1) {
                first[k] = second[k - 1];
            }
            if (next() % 1000 == 0) {
                first[k] = 65535;
            }
        }
        expect_plain_bits(width, height, first, second, "frame " + std::to_string(frame));
    }
}

}  // namespace
