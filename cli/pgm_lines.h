#pragma once

#include <cstdio>

#include "core/pgm_image.h"

// Reads one binary PGM ("P5") with 16-bit samples from `stream`, positioned at its first byte,
// into `image`, as the tool does: the core's reader (core/pgm_reader.h) with two bytes a sample
// and the limit max_dimension, and the tool's lines. Prints the dimensions line on stdout once
// the header is read, and a line on stderr when the raster is short. Returns 0 on success, 1 on failure;
// after a failure the record holds no buffer. The stream is neither closed nor rewound.
int read_pgm(std::FILE* stream, pgm_image* image);
