// The tool where a regular file cannot take it: a terminal that reports an end of file and goes
// on, stdout that is line-buffered or unbuffered and cannot be written, and an address space too
// small for the sample buffer. Everything here needs pseudo-terminals, descriptors handed to a
// child, or resource limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define NOISEDIFF_TESTS_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NOISEDIFF_TESTS_UNDER_ASAN 1
#endif
#endif

namespace {

const std::string cannot_write = "\nError writing results\n";

struct child_setup {
    int stdout_fd = -1;        // the child's stdout; -1 for a file of the capture folder
    rlim_t address_space = 0;  // the child's RLIMIT_AS; 0 for none
};

// Runs `argv` (argv[0] is the program's path) as run_program_on does, set up as `setup` says. The
// limit is set by a shell that then becomes the program: a fork of the test itself hangs under
// some emulators.
process_result run_started(const std::vector<std::string>& argv, const child_setup& setup) {
    std::vector<std::string> command;
    if (setup.address_space != 0) {
        command = {"/bin/sh", "-c",
                   "ulimit -v " + std::to_string(setup.address_space / 1024) + " && exec \"$@\"", "sh"};
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return run_program_on(command, setup.stdout_fd);
}

// The full path of `name` on PATH, or "" when it is not there.
std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return "";
}

// A pseudo-terminal: the test holds the master and a descriptor of the slave, the tool opens the
// slave by its path.
class Terminal : public testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0) << "posix_openpt: " << std::strerror(errno);
        ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave_path = ptsname(master);
        slave = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(slave, 0) << slave_path << ": " << std::strerror(errno);
    }
    void TearDown() override {
        if (slave >= 0) {
            close(slave);
        }
        if (master >= 0) {
            close(master);
        }
    }
    temp_dir dir;
    std::string good = dir.file("good.pgm", pgm_frame(1, 1, 65535, {1000}));
    int master = -1;
    int slave = -1;
    std::string slave_path;
};

// Ctrl-D on an empty line makes a terminal's read return 0, and then the terminal goes on. Once
// the header has met that end of file, the raster is lost: for a small read that goes through
// the stream's buffer, and for a large one that the C library reads straight into the samples.
TEST_F(Terminal, EndOfFileThenMoreBytesEndsTheRaster) {
    // Lines and Ctrl-D as a terminal has them, but no echo, no signals and no translation, so
    // that the raster arrives as sent.
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    mode.c_iflag = 0;
    mode.c_oflag = 0;
    mode.c_lflag = ICANON;
    mode.c_cc[VEOF] = '\x04';
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
    struct stat status {};
    ASSERT_EQ(fstat(slave, &status), 0);

    for (int width : {1, 1024}) {
        SCOPED_TRACE("width " + std::to_string(width));
        // The stream's buffer is st_blksize bytes: the wide raster must be no smaller, or its read
        // would go through the buffer too. The whole input stays below one terminal line (4095).
        ASSERT_TRUE(width == 1 || 2 * width >= status.st_blksize) << "buffer of " << status.st_blksize;
        // The first Ctrl-D ends the header's line without a line feed, the second is the end of file.
        const std::string input =
            "P5\n" + std::to_string(width) + " 1 65535\x04\x04" + std::string(2 * width, 'A') + "\x04";
        ASSERT_EQ(write(master, input.data(), input.size()), static_cast<ssize_t>(input.size()));
        expect_run(run_tool({slave_path, good}), 1, reading(slave_path, width, 1, 65535),
                   "Read 0 items- 0 0\n" + error_reading(slave_path));
        ASSERT_EQ(tcflush(slave, TCIFLUSH), 0);  // the raster that was never read
    }
}

// On a terminal stdout is line-buffered: each line is written, or lost, as it is printed, and
// the final flush has nothing left to write. A terminal whose output is stopped (as by Ctrl-S)
// fails every write of a non-blocking descriptor.
TEST_F(Terminal, ResultsThatCannotBeWrittenToATerminalAreAFailure) {
    ASSERT_EQ(tcflow(slave, TCOOFF), 0) << std::strerror(errno);
    ASSERT_EQ(write(slave, "x", 1), -1);
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
    child_setup setup;
    setup.stdout_fd = slave;
    expect_run(run_started(tool_command({good, good}), setup), 1, "", cannot_write);
}

// The same with stdout line-buffered or unbuffered on a device that takes nothing, as stdbuf
// (coreutils) sets it up before the tool starts.
TEST(UnwritableResults, LineBufferedAndUnbuffered) {
    if (tool_is_emulated()) {
        GTEST_SKIP() << "stdbuf would set the buffering of the emulator, not of the tool it runs";
    }
    const std::string stdbuf = find_program("stdbuf");
    ASSERT_NE(stdbuf, "") << "stdbuf (coreutils) is needed on PATH";
    const temp_dir dir;
    const std::string good = dir.file("good.pgm", pgm_frame(1, 1, 65535, {1000}));
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << "/dev/full: " << std::strerror(errno);
    child_setup setup;
    setup.stdout_fd = full;
    for (const char* mode : {"-oL", "-o0"}) {
        SCOPED_TRACE(mode);
        const process_result r = run_started({stdbuf, mode, NOISEDIFF_BINARY, good, good}, setup);
        expect_run(r, 1, "", cannot_write);
    }
    close(full);
}

// A sample buffer that cannot be allocated is a read error like any other, in either position.
TEST(AddressSpaceLimit, BufferThatCannotBeAllocatedIsAReadError) {
#if defined(NOISEDIFF_TESTS_UNDER_ASAN)
    GTEST_SKIP()
        << "AddressSanitizer reserves its shadow memory at start-up, far beyond a small address-space limit";
#endif
    if (tool_is_emulated()) {
        GTEST_SKIP()
            << "under an emulator the limit holds the emulator's own reservations, not the tool's buffer";
    }
    const rlim_t limit = rlim_t{64} << 20;  // the tool needs a few MiB; one 8192 x 8192 buffer is 128 MiB
    const temp_dir dir;
    const std::string good = dir.file("good.pgm", pgm_frame(1, 1, 65535, {1000}));
    const std::string large = dir.file("large.pgm", "P5\n8192 8192\n65535\n" + big_endian({1, 2, 3, 4}));
    child_setup setup;
    setup.address_space = limit;
    const std::string large_line = reading(large, 8192, 8192, 65535);
    expect_run(run_started(tool_command({large, good}), setup), 1, large_line, error_reading(large));
    expect_run(run_started(tool_command({good, large}), setup), 1, reading(good, 1, 1, 65535) + large_line,
               error_reading(large));
}

}  // namespace
