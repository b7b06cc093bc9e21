#include "core/frame_passes.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/square_sum.h"

namespace {

// Every build of the summary and the count that this processor runs; the portable one always.
std::vector<frame_build> frame_builds() {
    std::vector<frame_build> all{portable_frames};
    if (frame_build_runs(avx2_frames)) {
        all.push_back(avx2_frames);
    }
    return all;
}

std::vector<copy_build> copy_builds() {
    std::vector<copy_build> all{portable_copy};
    if (copy_build_runs(sse2_copy)) {
        all.push_back(sse2_copy);
    }
    return all;
}

// Samples to cut frames from: random, with runs of the extremes, so that the top and the bottom
// change from one block of a row to the next and many samples share the top.
std::vector<std::uint16_t> parent_samples() {
    std::mt19937 random(1288);
    std::vector<std::uint16_t> samples(std::size_t{1} << 17);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const std::uint32_t draw = random();
        if (i % 9000 < 300) {
            samples[i] = (draw & 1) != 0 ? 65535 : 0;
        } else if (i % 5000 < 2000) {
            samples[i] = static_cast<std::uint16_t>(40000 + (draw & 0xff));  // a block's top below 65535
        } else {
            samples[i] = static_cast<std::uint16_t>(draw);
        }
    }
    return samples;
}

struct layout {
    std::size_t rows;
    std::size_t columns;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
};

std::string name(const layout& l, bool swapped) {
    return std::to_string(l.rows) + " x " + std::to_string(l.columns) + ", strides " +
           std::to_string(l.row_stride) + " and " + std::to_string(l.column_stride) +
           (swapped ? ", swapped" : "");
}

// Side by side, every other sample (a colour plane), a wider step, reversed and repeated (a
// broadcast view), transposed; rows around the summary's blocks of 4096 samples, and tiles of the
// copy, whole and cut.
std::vector<layout> layouts() {
    return {
        {1, 1, 1, 1},         {3, 5, 5, 1},       {2, 4097, 4100, 1}, {3, 8193, 8193, 1}, {4, 4097, 8200, 2},
        {5, 7, 16, 2},        {2, 4096, 8192, 2}, {3, 1, 2, 2},       {6, 300, 1000, 3},  {4, 500, -600, -1},
        {3, 2049, -4100, -2}, {7, 9, 0, 1},       {5, 6, 6, 0},       {64, 64, 1, 64},    {70, 45, 1, 70},
        {33, 97, 1, -40},     {96, 32, -1, 100},  {40, 40, 2, 90},    {0, 5, 5, 1},       {4, 0, 1, 1},
    };
}

// The frame at the middle of the parent, wherever its strides point.
frame_view view_of(const std::vector<std::uint16_t>& parent, const layout& l, bool swapped) {
    return {parent.data() + parent.size() / 2, l.rows, l.columns, l.row_stride, l.column_stride, swapped};
}

std::uint16_t sample(const frame_view& v, std::size_t r, std::size_t c) {
    const std::uint16_t y = v.samples[static_cast<std::ptrdiff_t>(r) * v.row_stride +
                                      static_cast<std::ptrdiff_t>(c) * v.column_stride];
    return v.swapped ? static_cast<std::uint16_t>((y >> 8) | (y << 8)) : y;
}

// The figures as the header defines them, sample by sample.
frame_summary plain_summary(const frame_view& v) {
    frame_summary s{0, 0, 0, 0, 0};
    bool first = true;
    for (std::size_t r = 0; r < v.rows; ++r) {
        for (std::size_t c = 0; c < v.columns; ++c) {
            const std::uint16_t y = sample(v, r, c);
            s.total += y;
            s.bits = static_cast<std::uint16_t>(s.bits | y);
            s.bottom = first || y < s.bottom ? y : s.bottom;
            if (first || y > s.top) {
                s.top = y;
                s.at_top = 0;
            }
            s.at_top += y == s.top ? 1 : 0;
            first = false;
        }
    }
    return s;
}

std::uint64_t plain_count(const frame_view& v, std::uint16_t low, std::uint16_t high) {
    std::uint64_t count = 0;
    for (std::size_t r = 0; r < v.rows; ++r) {
        for (std::size_t c = 0; c < v.columns; ++c) {
            const std::uint16_t y = sample(v, r, c);
            count += low <= y && y <= high ? 1 : 0;
        }
    }
    return count;
}

TEST(FramePasses, EveryBuildGivesThePlainSummaryAndCounts) {
    const std::vector<std::uint16_t> parent = parent_samples();
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> ranges{
        {0, 65535}, {0, 0}, {65535, 65535}, {40000, 40100}, {1, 65534}, {300, 301}};
    for (const layout& l : layouts()) {
        for (const bool swapped : {false, true}) {
            const frame_view v = view_of(parent, l, swapped);
            const frame_summary want = plain_summary(v);
            for (const frame_build build : frame_builds()) {
                const std::string label = name(l, swapped) + (build == avx2_frames ? ", avx2" : ", portable");
                const frame_summary got = summarise_frame(build, v);
                EXPECT_EQ(got.total, want.total) << label;
                EXPECT_EQ(got.top, want.top) << label;
                EXPECT_EQ(got.bottom, want.bottom) << label;
                EXPECT_EQ(got.bits, want.bits) << label;
                EXPECT_EQ(got.at_top, want.at_top) << label;
                for (const auto& [low, high] : ranges) {
                    EXPECT_EQ(count_within(build, v, low, high), plain_count(v, low, high))
                        << label << ", " << low << " to " << high;
                }
            }
        }
    }
}

TEST(FramePasses, EveryBuildCopiesSampleForSampleInRowOrder) {
    const std::vector<std::uint16_t> parent = parent_samples();
    for (const layout& l : layouts()) {
        for (const bool swapped : {false, true}) {
            const frame_view v = view_of(parent, l, swapped);
            std::vector<std::uint16_t> want;
            for (std::size_t r = 0; r < l.rows; ++r) {
                for (std::size_t c = 0; c < l.columns; ++c) {
                    want.push_back(sample(v, r, c));
                }
            }
            for (const copy_build build : copy_builds()) {
                std::vector<std::uint16_t> got(want.size(), 0x5a5a);
                copy_row_ordered(build, v, got.data());
                EXPECT_EQ(got, want) << name(l, swapped) << (build == sse2_copy ? ", sse2" : ", portable");
            }
        }
    }
}

// The module takes the fastest build: AVX2's wherever the second pass of the statistics takes its
// own (the suite checks that choice against the processor), and SSE2's copy wherever x86's
// compilers target SSE2.
TEST(FramePasses, TakesTheBuildThisProcessorRuns) {
    EXPECT_EQ(fastest_frame_build() == avx2_frames, fastest_square_build() == avx2_squares);
    EXPECT_TRUE(frame_build_runs(portable_frames));
    EXPECT_TRUE(copy_build_runs(portable_copy));
#if defined(__SSE2__)
    EXPECT_EQ(fastest_copy_build(), sse2_copy);
#else
    EXPECT_EQ(fastest_copy_build(), portable_copy);
#endif
}

}  // namespace
