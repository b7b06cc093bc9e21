#include "pgm_lines.h"

#include "core/pgm_reader.h"

namespace {

// How the line on stderr for a raster fault begins; the column and row follow.
const char* raster_line(pgm_raster_fault raster) {
    return raster == raster_short_sample ? "Read 0 items-" : "HIT EOF-";
}

}  // namespace

int read_pgm(std::FILE* stream, pgm_image* image) {
    image->samples = nullptr;
    pgm_header header{};
    pgm_fault fault{};
    if (read_pgm_header(stream, &header, &fault) != 0) {
        return 1;
    }
    std::printf("Width: %d Height: %d Maxval: %d\n", header.width, header.height, header.maxval);
    if (!pgm_size_within(header, max_dimension)) {
        return 1;
    }
    // Two bytes a sample whatever maxval says: the tool has always read every file so.
    if (read_pgm_raster(stream, header, pgm_two_bytes, image, &fault) != 0) {
        if (fault.raster != raster_whole) {
            std::fflush(stdout);
            std::fprintf(stderr, "%s %d %d\n", raster_line(fault.raster), fault.column, fault.row);
        }
        return 1;
    }
    return 0;
}
