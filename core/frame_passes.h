#pragma once

// The passes over one frame that the companion commands make of every frame: a summary of its
// samples, a count of the samples within a range, and a copy in row order. Each reads the frame
// as it lies in memory (any strides, either byte order), once, without a temporary frame. They
// are of integers: every build gives the same figures.

#include <cstddef>
#include <cstdint>

// A frame of 16-bit samples in memory: the sample of row r and column c stands at
// samples[r * row_stride + c * column_stride]; the strides, in samples, may be negative or 0.
struct frame_view {
    const std::uint16_t* samples;
    std::size_t rows;
    std::size_t columns;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t column_stride;
    bool swapped;  // each sample's two bytes stand in the other order than the host's
};

// The builds of the summary and the count: one for any processor, and where the compiler can make
// it one for x86 processors with AVX2. Each pass takes a build that this processor runs.
enum frame_build { portable_frames, avx2_frames };

// Whether this processor runs `build`.
bool frame_build_runs(frame_build build);

// AVX2's build where this processor runs it, else the portable one: the build the module takes.
frame_build fastest_frame_build();

// What one pass over a frame says of it. An empty frame gives all five 0.
struct frame_summary {
    std::uint64_t total;   // the exact sum of the samples
    std::uint16_t top;     // the largest sample
    std::uint16_t bottom;  // the smallest sample
    std::uint16_t bits;    // the OR of all the samples
    std::uint64_t at_top;  // how many samples equal the largest
};

frame_summary summarise_frame(frame_build build, const frame_view& frame);

// How many samples y of the frame lie in low <= y <= high; low must not exceed high.
std::uint64_t count_within(frame_build build, const frame_view& frame, std::uint16_t low, std::uint16_t high);

// The builds of the row-ordered copy: the plain loop, and where the compiler targets SSE2, tiles of
// a frame whose columns lie side by side in memory turned eight by eight in SSE2 registers.
enum copy_build { portable_copy, sse2_copy };

// Whether this build of the tool has `build`: SSE2's is chosen when compiling, not at run time.
bool copy_build_runs(copy_build build);

// SSE2's build where the compiler made it, else the plain loop.
copy_build fastest_copy_build();

// The frame's samples into `out`, rows * columns of them in row order and the host's byte order.
// Rows that lie in order (a region, a reversed frame) are copied row by row; a frame whose columns
// lie nearer in memory than its rows (a transposed or Fortran-order one) is turned in square tiles,
// read along its memory, so that neither its columns nor the copy's rows evict each other from the
// cache.
void copy_row_ordered(copy_build build, const frame_view& frame, std::uint16_t* out);
