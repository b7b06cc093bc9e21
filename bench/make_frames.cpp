// Writes a pair of bias frames for the benchmark: a bias level, a column pattern and read noise
// of about 16 counts, in 16-bit binary PGM. Usage: make_frames WIDTH HEIGHT FIRST SECOND
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::uint64_t state = 0x9E3779B97F4A7C15ULL;

std::uint32_t next_random() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 32);
}

// The sum of four uniform values: near-Gaussian noise, deviation about 16.
int noise() {
    int total = 0;
    for (int i = 0; i < 4; ++i) {
        total += static_cast<int>(next_random() % 28);
    }
    return total - 54;
}

int write_frame(const char* path, int width, int height) {
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) {
        return 1;
    }
    std::fprintf(out, "P5\n%d %d\n65535\n", width, height);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 2);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const int value = 2048 + (c * 7919 % 41) - 20 + noise();
            row[2 * static_cast<std::size_t>(c)] = static_cast<unsigned char>(value >> 8);
            row[2 * static_cast<std::size_t>(c) + 1] = static_cast<unsigned char>(value & 0xFF);
        }
        std::fwrite(row.data(), 1, row.size(), out);
    }
    return std::fclose(out) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: make_frames WIDTH HEIGHT FIRST SECOND\n");
        return 1;
    }
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    return write_frame(argv[3], width, height) | write_frame(argv[4], width, height);
}
