#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pgm_image.h"

// Largest width and largest height accepted, each inclusive.
inline constexpr std::int32_t max_dimension = 8192;

// Reads one binary PGM ("P5") with 16-bit samples from `stream`, positioned at its first byte,
// into `image`. Prints the dimensions line on stdout once the header is read, and a line on
// stderr when the raster is short. Returns 0 on success, 1 on failure; after a failure the record
// holds no buffer. The stream is neither closed nor rewound.
int read_pgm(std::FILE* stream, pgm_image* image);

// Consumes space, tab, line feed and carriage return; pushes back the first other byte.
void skip_whitespace(std::FILE* stream);

// Scans a decimal integer as "%d" does: any scan whitespace (the four above plus vertical tab and
// form feed), an optional sign, then digits; the byte that ends the number is pushed back.
// Returns 1 when no digit follows, and also when the value leaves the int32 range: "%d" would
// wrap it silently, and a wrapped width or height measures a different image than the file's.
int scan_int32(std::FILE* stream, std::int32_t* value);

// Turns a sample read into a host integer in file order into its value: the first byte of the
// file is the high byte, whatever the host's byte order.
inline std::uint16_t swap_bytes16(std::uint16_t raw) {
    unsigned char bytes[2];
    std::memcpy(bytes, &raw, sizeof raw);
    return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}
