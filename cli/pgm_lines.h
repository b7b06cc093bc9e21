#pragma once

#include <cstdint>
#include <cstdio>

#include "image/pgm_image.h"

// Largest width and largest height the tool accepts, each inclusive. The Python module takes it
// as the default of its own limit.
inline constexpr std::int32_t max_dimension = 8192;

// Reads one binary PGM ("P5") with 16-bit samples from `stream`, positioned at its first byte,
// into `image`, as the tool does: the core's reader (image/pgm_reader.h) with two bytes a sample
// and the limit above, and the tool's lines. Prints the dimensions line on stdout once the header
// is read, and a line on stderr when the raster is short. Returns 0 on success, 1 on failure;
// after a failure the record holds no buffer. The stream is neither closed nor rewound.
int read_pgm(std::FILE* stream, pgm_image* image);
