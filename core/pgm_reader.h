#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "pgm_image.h"

// The reader of binary PGM ("P5") files in two halves, header and raster, that print nothing:
// each reports a failure in a pgm_fault record, for the caller to say in its own words with its
// own size limit (the tool's read_pgm in cli/pgm_lines.h, the Python module).

// The three numbers of the header, as read.
struct pgm_header {
    std::int32_t width;
    std::int32_t height;
    std::int32_t maxval;
};

// Why a read failed. `reason` is a phrase for the user; a raster that ends early also names the
// sample, its column and row counted from 0.
enum pgm_raster_fault { raster_whole, raster_short_sample, raster_end_of_file };
struct pgm_fault {
    const char* reason;
    bool out_of_memory;
    pgm_raster_fault raster;
    int column;
    int row;
};

// The magic, the three numbers and the one separator after maxval. 0 or 1.
int read_pgm_header(std::FILE* stream, pgm_header* header, pgm_fault* fault);

// Largest width and largest height the tool accepts, each inclusive: the default limit of the
// Python module's reader too.
inline constexpr std::int32_t max_dimension = 8192;

// Whether width and height each lie in 0 to `limit`.
bool pgm_size_within(const pgm_header& header, std::int32_t limit);

// The bytes of one sample in the raster: two, the high byte first, or one.
enum pgm_sample_width { pgm_two_bytes, pgm_one_byte };

// Two bytes a sample whatever maxval says, as the tool reads every file; with `one_byte`, one
// byte where maxval is below 256, as Netpbm writes such files.
pgm_sample_width pgm_sample_width_of(const pgm_header& header, bool one_byte);

// The raster of a header whose size is within some limit, each sample `sample_width` wide, into
// a buffer of the record's own: 16-bit samples either way. 0 or 1; after a failure the record
// holds no buffer.
int read_pgm_raster(std::FILE* stream, const pgm_header& header, pgm_sample_width sample_width,
                    pgm_image* image, pgm_fault* fault);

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
