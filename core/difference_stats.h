#pragma once

#include "pgm_image.h"

// Added to every first sample, so that the mean of a pair of equal frames reads 1000.
inline constexpr int diff_offset = 1000;

struct difference_result {
    double mean;       // mean of (first + diff_offset) - second
    double deviation;  // sample standard deviation of that difference, divided by sqrt(2)
};

// Two passes over both buffers in file order; both images must have the same width and height.
// With no pixels, or a single one, the deviation is not a number, and so is the mean with none.
difference_result difference_stats(const pgm_image& first, const pgm_image& second);
