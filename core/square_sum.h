#pragma once

// The second pass of the difference statistics, and the plain chain of additions that defines it.

#include <cstddef>
#include <cstdint>

// Squares are added in blocks of this many.
inline constexpr std::size_t square_block = 512;

// The sum of squares as defined: `sum` plus each term in turn, one rounded addition at a time.
double add_in_order(double sum, const double* terms, std::size_t count);

// The builds of the second pass: one for any processor, and where the compiler can make it one
// for x86 processors with AVX2. Both give the same bits.
enum square_build { portable_squares, avx2_squares };

// Whether this processor runs `build`.
bool square_build_runs(square_build build);

// The build that the statistics take: AVX2's where this processor runs it, else the portable one.
square_build fastest_square_build();

// The same double as add_in_order(sum, terms, count), for any sum and terms. It is fast where they
// are squares (never negative) on a positive sum; blocks it cannot prove take the chain.
double add_squares(square_build build, double sum, const double* terms, std::size_t count);

// The squares of (second + (mean - (first + offset))) in file order, added to 0 as add_in_order
// adds them.
double sum_of_squares(square_build build, double mean, const std::uint16_t* first,
                      const std::uint16_t* second, std::size_t count);
