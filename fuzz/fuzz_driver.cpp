// libFuzzer target for the whole tool: the input is split into two files, and the driver runs on
// them as the command line would. The first two bytes give the length of the first file, little
// end first; a length past the end gives the first file all the rest and leaves the second empty.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/driver.h"

namespace {

std::string folder;

bool write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    const bool written = std::fwrite(data, 1, size, out) == size;
    return std::fclose(out) == 0 && written;
}

void remove_folder() {
    std::remove((folder + "/first.pgm").c_str());
    std::remove((folder + "/second.pgm").c_str());
    rmdir(folder.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/noisediff-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return 1;
    }
    folder = pattern;
    std::atexit(remove_folder);
    return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t rest = size - 2;
    std::size_t first_size = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    if (first_size > rest) {
        first_size = rest;
    }
    const std::string first = folder + "/first.pgm";
    const std::string second = folder + "/second.pgm";
    if (!write_file(first, data + 2, first_size) ||
        !write_file(second, data + 2 + first_size, rest - first_size)) {
        std::abort();  // the machine, not the tool, failed
    }
    char program[] = "noisediff";
    std::string paths[2] = {first, second};
    char* argv[] = {program, paths[0].data(), paths[1].data(), nullptr};
    const int status = run_driver(3, argv);
    if (status != 0 && status != 1) {
        std::abort();
    }
    return 0;
}
