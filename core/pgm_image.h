#pragma once

#include <cstdint>

// One grey-scale image in memory. The record owns `samples`, a buffer of width * height values
// in file order: the sample of row r and column c stands at index r * width + c.
struct pgm_image {
    std::int32_t width;
    std::int32_t height;
    std::int32_t maxval;  // the header value as read; never range-tested
    std::uint16_t* samples;
};

// Frees the sample buffer and leaves the record without one. Safe on a record whose read failed.
void release_pgm_image(pgm_image* image);
