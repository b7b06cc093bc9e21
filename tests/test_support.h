#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/difference_stats.h"
#include "core/pgm_image.h"

// The bit pattern of a double: equal bits are the same result, -0 and each NaN included.
std::uint64_t bits(double value);

// The statistics as plainly written: the differences added as doubles, the mean, then one loop of
// squares of (second + (mean - (first + 1000))) in file order, and the deviation from their sum.
struct plain_statistics {
    double mean;
    double square_sum;
    double deviation;
};
plain_statistics plain_statistics_of(const pgm_image& first, const pgm_image& second);

// Samples as the file stores them: two bytes each, the high byte first.
std::string big_endian(const std::vector<std::uint16_t>& samples);

// A whole frame: the header as a camera writes it, one line feed apart, then `samples`.
std::string pgm_frame(int width, int height, int maxval, const std::vector<std::uint16_t>& samples);

// A stream that reads `bytes` from the start, as the driver's fopen gives it.
std::FILE* stream_of(const std::string& bytes);

struct read_outcome {
    int status;
    pgm_image image;  // the caller releases it
    std::string out;
    std::string err;
};

// Runs read_pgm on `stream`, capturing what it prints on stdout and stderr.
read_outcome read_capturing(std::FILE* stream);
read_outcome read_bytes(const std::string& bytes);

// What `action` prints on stdout and on stderr while it runs.
struct printed_output {
    std::string out;
    std::string err;
};
printed_output output_of(const std::function<void()>& action);

// A folder of its own under the system's temporary folder, removed with all it holds.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    std::string file(const std::string& name, const std::string& bytes) const;
    std::string path;
};

struct process_result {
    int status;  // exit status, or -1 when the process did not exit
    std::string out;
    std::string err;
};

// A program started and not yet waited for; its own folder holds what it prints.
struct started_program {
    std::intptr_t pid;  // the process id on POSIX, the process handle on Windows
    temp_dir capture;
    std::string out_path;
    bool captures_stdout;  // false when stdout went to a path of the caller's
};

// The command that starts the tool with `args`: the tool itself, or an emulator running it when
// it is built for another processor.
std::vector<std::string> tool_command(const std::vector<std::string>& args);
bool tool_is_emulated();

// Starts the tool as run_tool does, without waiting for it.
void start_tool(started_program* started, const std::vector<std::string>& args);
process_result finish_program(started_program* started);

// Runs the tool with `args` (argv[1] on), stdin from the null device and stdout into `stdout_path`
// when it is given; both streams are captured separately.
process_result run_tool(const std::vector<std::string>& args, const std::string& stdout_path = "");

// Runs the tool with stderr into the same file as stdout, as `2>&1` does: `out` holds both, in
// the order in which they reached the file, and `err` is empty.
process_result run_tool_one_stream(const std::vector<std::string>& args);

#if defined(_WIN32)
// UTF-8 as the UTF-16 that Windows' wide calls take.
std::wstring wide(const std::string& text);

// Runs `argv` (argv[0] is the program's path) in `folder` with these inheritable handles as its
// standard streams, and waits for it: its exit status, or -1 when it could not start.
int run_in_folder(const std::vector<std::string>& argv, const std::string& folder, void* in, void* out,
                  void* err);
#endif

#if !defined(_WIN32)
// Runs `argv` (argv[0] is the program's path) as run_tool runs the tool, with stdout on the
// caller's descriptor `stdout_fd` instead, or captured when it is -1.
process_result run_program_on(const std::vector<std::string>& argv, int stdout_fd);
#endif

// Runs the tool with stdout on a file opened for reading only: every write to it fails.
process_result run_tool_read_only_stdout(const std::vector<std::string>& args);

// The system's null device ("/dev/null", "NUL"), its device that is always full ("/dev/full";
// null where there is none), and whether fopen opens a folder (POSIX does; Windows refuses).
extern const char* const null_device;
extern const char* const full_device;
extern const bool folders_open;

// Something at `path` that fopen cannot open: a symbolic link to nothing on POSIX, a file that the
// test holds open without sharing on Windows. Removed or released with the object.
struct unopenable_path {
    explicit unopenable_path(const std::string& where);
    ~unopenable_path();
    unopenable_path(const unopenable_path&) = delete;
    unopenable_path& operator=(const unopenable_path&) = delete;
    std::string path;
    std::intptr_t handle;
};

// A pipe with a name that the tool opens as a file: a FIFO in `dir` on POSIX, a named pipe on
// Windows. Each one serves one reader. feed_fifo waits for the reader, writes the pieces one at a
// time, pausing between them, then closes the pipe; 0 when every piece was written.
struct fifo {
    std::string path;
    std::intptr_t handle;
};
void make_fifo(const temp_dir& dir, fifo* made);
int feed_fifo(fifo* fed, const std::vector<std::string>& pieces);

// What the tool prints: the dimensions line, the progress line that it completes, and the
// driver's message for a file that fails.
std::string dimensions(int width, int height, int maxval);
std::string reading(const std::string& path, int width, int height, int maxval);
std::string error_reading(const std::string& path);

// Compares exit status, stdout and stderr each on its own.
void expect_run(const process_result& r, int status, const std::string& out, const std::string& err);
