/*
 * Gives the tests their files, streams, pipes and child processes, and a plain reference
 * computation of the statistics. A run of the tool builds its argument list, starts it with its
 * output streams sent to files, waits for it and then reads those files back; starting and
 * finishing are separate steps so that a test can feed a pipe in between. Code that runs inside
 * the test process is captured by pointing descriptors 1 and 2 at temporary streams for the length
 * of the call. The system-dependent half supplies process start and wait, pipes and unopenable
 * paths under the same names on Windows and POSIX, and the rest is built on those.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "cli/pgm_lines.h"
#include "tool_launcher.h"
#if defined(_WIN32)
#include <io.h>
#if !defined(NOMINMAX)
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's own environment.
extern char** environ;
#endif

// What differs between systems in the test support: starting a process, temporary streams and
// the special files (devices, pipes with a name, paths that cannot be opened). Each system has
// all of it in one half below.
namespace {

// Starts `argv` (argv[0] is the program) with stdin from the null device, stdout into `out_path`
// and stderr into `err_path`. When both paths are the same, the two streams share one file, in
// the order written. With `read_only_stdout`, stdout is `out_path` opened for reading only, so
// that every write to it fails. Returns the process to wait for.
std::intptr_t spawn_program(const std::vector<std::string>& argv, const std::string& out_path,
                            const std::string& err_path, bool read_only_stdout);

// Waits for the process; its exit status, or -1 when it did not exit.
int wait_program(std::intptr_t process);

// A file open for update that is removed when closed, or null.
std::FILE* temporary_stream();

}  // namespace

#if defined(_WIN32)

const char* const null_device = "NUL";
// Windows has no device that refuses every write for lack of space, so users of this pointer have
// to allow for null.
const char* const full_device = nullptr;
const bool folders_open = false;

// Converts UTF-8 to UTF-16 in two calls: the first, without a buffer, returns the length, the
// second fills the string. The length is passed explicitly, so no terminator is counted. Empty
// text returns early because MultiByteToWideChar treats a length of 0 as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
    return result;
}

namespace {

// One argument as the C runtime's start-up splits the command line back into argv: in quotes,
// with each quote and the backslashes before it escaped.
std::wstring quoted(const std::wstring& arg) {
    std::wstring out = L"\"";
    // Backslashes are held back until the next character is known, since they are special only
    // before a quote.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n + 1, the odd one escaping the quote; before
        // another character they stay n. One backslash and a quote thus come out as three
        // backslashes and a quote.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

// A child can only use a handle marked inheritable, hence the security attributes. The sharing
// flags let the file be opened again, or removed, while a handle to it is open. Failure is
// INVALID_HANDLE_VALUE, not null.
HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `argv` in `folder` (the caller's when empty) with these inheritable standard handles;
// the process, or null when it cannot start.
HANDLE start_process(const std::vector<std::string>& argv, const std::string& folder, HANDLE in, HANDLE out,
                     HANDLE err) {
    std::wstring command;
    for (const std::string& arg : argv) {
        command += (command.empty() ? L"" : L" ") + quoted(wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    // The program is named apart from the command line, so Windows does not have to guess where
    // its path ends. CreateProcessW may write into the command line, which is why it gets the
    // string's own buffer, and TRUE lets the child inherit the standard handles.
    if (!CreateProcessW(wide(argv[0]).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        folder.empty() ? nullptr : wide(folder).c_str(), &startup, &process)) {
        return nullptr;
    }
    // Only the process handle is needed for waiting; it passes to the caller, and wait_program
    // closes it.
    CloseHandle(process.hThread);
    return process.hProcess;
}

std::intptr_t spawn_program(const std::vector<std::string>& argv, const std::string& out_path,
                            const std::string& err_path, bool read_only_stdout) {
    HANDLE in = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    // OPEN_ALWAYS creates a missing file, so the read-only case needs no preparation by the
    // caller.
    HANDLE out = read_only_stdout ? inheritable_file(out_path, GENERIC_READ, OPEN_ALWAYS)
                                  : inheritable_file(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    // One handle for both streams means one file position, so neither overwrites the other's text;
    // opening the file twice would give each its own position.
    HANDLE err = err_path == out_path ? out : inheritable_file(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE process =
        in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE
            ? start_process(argv, "", in, out, err)
            : nullptr;
    for (HANDLE handle : {in, out, err}) {
        if (handle != INVALID_HANDLE_VALUE && (handle != err || err != out)) {
            CloseHandle(handle);
        }
    }
    if (process == nullptr) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return reinterpret_cast<std::intptr_t>(process);
}

// Takes over the handle and closes it, so a process can be waited for only once. The exit code has
// to be fetched before that.
int wait_program(std::intptr_t process) {
    const auto handle = reinterpret_cast<HANDLE>(process);
    WaitForSingleObject(handle, INFINITE);
    DWORD code = 0;
    const BOOL known = GetExitCodeProcess(handle, &code);
    CloseHandle(handle);
    return known ? static_cast<int>(code) : -1;
}

std::FILE* temporary_stream() {
    // The C runtime's tmpfile makes its files in the root of the drive, under names that tests
    // running at the same time share; "D" removes the file when it is closed.
    static std::random_device seed;
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("noisediff-stream-" + std::to_string(seed()));
    return _wfopen(path.wstring().c_str(), L"w+bD");
}

}  // namespace

// The three handles must be inheritable, and they stay the caller's to close. A result of -1 also
// covers a program that could not be started.
int run_in_folder(const std::vector<std::string>& argv, const std::string& folder, void* in, void* out,
                  void* err) {
    const HANDLE process = start_process(argv, folder, in, out, err);
    return process == nullptr ? -1 : wait_program(reinterpret_cast<std::intptr_t>(process));
}

unopenable_path::unopenable_path(const std::string& where) : path(where) {
    // A file that another program holds open without sharing, as a capture program may do.
    const HANDLE held = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot hold " + path);
    }
    handle = reinterpret_cast<std::intptr_t>(held);
}

// Ends the hold but leaves the file in place; a folder that contains it can be removed only after
// this.
unopenable_path::~unopenable_path() { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

// Windows pipe names live in a namespace of their own, so the folder goes unused and a random
// number keeps test processes apart. The pipe exists from here on with a single instance, for
// writing only, until feed_fifo closes it.
void make_fifo(const temp_dir&, fifo* made) {
    static std::random_device seed;
    made->path = "\\\\.\\pipe\\noisediff-test-" + std::to_string(seed());
    const HANDLE pipe = CreateNamedPipeW(wide(made->path).c_str(), PIPE_ACCESS_OUTBOUND,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot make the pipe " + made->path);
    }
    made->handle = reinterpret_cast<std::intptr_t>(pipe);
}

// A tool that opened the pipe before this call makes ConnectNamedPipe fail with
// ERROR_PIPE_CONNECTED, which counts as success. After a failure the remaining pieces are skipped,
// but the pipe is still closed.
int feed_fifo(fifo* fed, const std::vector<std::string>& pieces) {
    const auto pipe = reinterpret_cast<HANDLE>(fed->handle);
    int status = 0;
    // Waits until the tool opens its end.
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
        status = 1;
    }
    for (const std::string& piece : pieces) {
        DWORD written = 0;
        if (status != 0 ||
            !WriteFile(pipe, piece.data(), static_cast<DWORD>(piece.size()), &written, nullptr) ||
            written != piece.size()) {
            status = 1;
        }
        // The pause gives the reader time to take one piece before the next arrives, so that its
        // reads end at the joints.
        Sleep(20);
    }
    FlushFileBuffers(pipe);  // closing would drop what the tool has not read yet
    CloseHandle(pipe);
    return status;
}

#else

const char* const null_device = "/dev/null";
// On Linux every write to this device fails as if the disk were full.
const char* const full_device = "/dev/full";
// On POSIX a folder can be opened for reading, and only the read itself fails.
const bool folders_open = true;

namespace {

// spawn_program, or with stdout on the caller's descriptor `stdout_fd` when it is not -1.
pid_t spawn_posix(const std::vector<std::string>& argv, const std::string& out_path, int stdout_fd,
                  const std::string& err_path, bool read_only_stdout) {
    // These pointers borrow the strings of argv, which must outlive the spawn; posix_spawn wants
    // the list ended by a null pointer.
    std::vector<char*> pointers;
    for (const std::string& arg : argv) {
        pointers.push_back(const_cast<char*>(arg.c_str()));
    }
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The child carries out these actions in the order they are added. With a descriptor from the
    // caller, out_path is not opened at all.
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         read_only_stdout ? O_RDONLY | O_CREAT : O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
    }
    // Descriptor 1 is already in place by now, so copying it gives both streams one file position
    // and keeps their text in the order written.
    if (err_path == out_path) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    // posix_spawn does not search PATH, so argv[0] must be a usable path. It returns an error
    // number, with 0 for success, and does not report through errno.
    const int spawned = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return pid;
}

std::intptr_t spawn_program(const std::vector<std::string>& argv, const std::string& out_path,
                            const std::string& err_path, bool read_only_stdout) {
    return spawn_posix(argv, out_path, -1, err_path, read_only_stdout);
}

// Reaps the child, so each process is waited for once. A child killed by a signal gives -1, which
// no exit status from 0 to 255 can be mistaken for.
int wait_program(std::intptr_t process) {
    int wait_status = 0;
    waitpid(static_cast<pid_t>(process), &wait_status, 0);
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

std::FILE* temporary_stream() { return std::tmpfile(); }

}  // namespace

unopenable_path::unopenable_path(const std::string& where) : path(where), handle(0) {
    // A symbolic link to nothing.
    if (symlink((path + ".nowhere").c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot link " + path);
    }
}

// unlink removes the link itself and does not follow it.
unopenable_path::~unopenable_path() { unlink(path.c_str()); }

// The counter keeps names apart within the process. mkfifo opens nothing, so the handle stays 0
// and feed_fifo opens the FIFO by its path.
void make_fifo(const temp_dir& dir, fifo* made) {
    static int count = 0;
    made->path = dir.path + "/fifo-" + std::to_string(++count) + ".pgm";
    made->handle = 0;
    if (mkfifo(made->path.c_str(), 0600) != 0) {
        throw std::runtime_error("cannot make the FIFO " + made->path);
    }
}

// The open blocks until there is a reader, so the tool has to be started before this is called and
// finished after it. Closing the descriptor is what gives the tool its end of file.
int feed_fifo(fifo* fed, const std::vector<std::string>& pieces) {
    const int fd = open(fed->path.c_str(), O_WRONLY);  // waits until the tool opens its end
    if (fd < 0) {
        return 1;
    }
    int status = 0;
    for (const std::string& piece : pieces) {
        if (write(fd, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) {
            status = 1;
        }
        usleep(20000);
    }
    close(fd);
    return status;
}

#endif

namespace {

// Binary mode keeps line ends as the program wrote them. A file that does not exist reads as empty
// text, which finish_program relies on when both streams went into one file.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream may have been written through a duplicate of its descriptor, which shares its
// position, so it has to be rewound before reading.
std::string contents(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace

// Comparing bits tells -0 from +0 and lets a NaN equal itself, neither of which == on doubles
// does.
std::uint64_t bits(double value) {
    std::uint64_t b = 0;
    std::memcpy(&b, &value, sizeof b);
    return b;
}

plain_statistics plain_statistics_of(const pgm_image& first, const pgm_image& second) {
    const std::size_t n = static_cast<std::size_t>(first.width) * static_cast<std::size_t>(first.height);
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // The difference is taken in int, where it lies between -64535 and 66535, so each term is
        // exact as a double.
        sum += static_cast<double>((first.samples[k] + 1000) - second.samples[k]);
    }
    plain_statistics p{};
    p.mean = sum / static_cast<double>(n);
    p.square_sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        // The order of these operations decides the rounding, and tests compare the results bit by
        // bit, so it must not be rearranged. With a mean of 1000, samples 65535 and 0 give t =
        // 1000 - 66535 = -65535 and u = -65535.
        const double t = p.mean - static_cast<double>(first.samples[k] + 1000);
        const double u = static_cast<double>(second.samples[k]) + t;
        p.square_sum += u * u;
    }
    // A single pixel gives 0 / 0, a NaN. The last factor turns the deviation of a difference into
    // that of one frame, as two equal independent noises add up to sqrt(2) times one.
    p.deviation = std::sqrt(p.square_sum / static_cast<double>(n - 1)) / std::sqrt(2.0);
    return p;
}

// Writes the high byte first, as PGM stores two-byte samples: 0x1234 becomes 0x12, 0x34.
std::string big_endian(const std::vector<std::uint16_t>& samples) {
    std::string bytes;
    for (std::uint16_t sample : samples) {
        bytes.push_back(static_cast<char>(sample >> 8));
        bytes.push_back(static_cast<char>(sample & 0xFF));
    }
    return bytes;
}

// Samples take two bytes whatever maxval is, and their number is not checked against the width and
// height, so a test can also build a frame that is too short.
std::string pgm_frame(int width, int height, int maxval, const std::vector<std::uint16_t>& samples) {
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) +
           "\n" + big_endian(samples);
}

std::FILE* stream_of(const std::string& bytes) {
    std::FILE* stream = temporary_stream();
    if (stream == nullptr) {
        throw std::runtime_error("cannot make a temporary file");
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    // Moves from writing to reading, which C requires a repositioning for, and starts the reader
    // at the first byte. The caller closes the stream.
    std::rewind(stream);
    return stream;
}

printed_output output_of(const std::function<void()>& action) {
    std::FILE* out = temporary_stream();
    std::FILE* err = temporary_stream();
    // Text still buffered from before belongs to the real streams; without this flush it would end
    // up in the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    action();
    // The action's text has to leave the buffers while descriptors 1 and 2 still lead to the
    // temporary streams.
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    // Descriptors 1 and 2 are restored by now; without closing the spare copies each call would
    // use up two more.
    close(saved_out);
    close(saved_err);
    printed_output printed{contents(out), contents(err)};
    std::fclose(out);
    std::fclose(err);
    return printed;
}

read_outcome read_capturing(std::FILE* stream) {
    // The record holds what a previous use left in it, a stale buffer pointer included: a read
    // must set every field it promises, and a failed one must leave no buffer behind.
    static std::uint16_t stale_buffer[1];
    read_outcome outcome{};
    outcome.image = {-1, -1, -1, stale_buffer};
    printed_output printed = output_of([&] { outcome.status = read_pgm(stream, &outcome.image); });
    outcome.out = std::move(printed.out);
    outcome.err = std::move(printed.err);
    return outcome;
}

read_outcome read_bytes(const std::string& bytes) {
    std::FILE* stream = stream_of(bytes);
    read_outcome outcome = read_capturing(stream);
    std::fclose(stream);
    return outcome;
}

temp_dir::temp_dir() {
    std::random_device seed;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("noisediff-test-" + std::to_string(seed()));
        std::error_code error;
        // create_directory returns false without an error when the name is taken, so both that and
        // a real failure lead to another random name, up to 100 times.
        if (std::filesystem::create_directory(candidate, error)) {
            path = candidate.string();
            return;
        }
    }
    throw std::runtime_error("cannot make a temporary folder");
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    // The overload with an error code does not throw on failure, as a destructor must not.
    std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::file(const std::string& name, const std::string& bytes) const {
    const std::string full = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the bytes are written out
    // before the path is returned. The name may contain subfolders, which the line above creates.
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
}

std::vector<std::string> tool_command(const std::vector<std::string>& args) {
    // The launcher, if there is one, comes first with its own arguments and becomes the program
    // that is started; with an empty launcher that is the tool itself.
    std::vector<std::string> argv(std::begin(tool_launcher), std::end(tool_launcher));
    argv.push_back(NOISEDIFF_BINARY);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

bool tool_is_emulated() { return !tool_launcher.empty(); }

namespace {

// With `one_stream`, stderr goes into stdout's file, as `2>&1` sends it.
void start_program(started_program* started, const std::vector<std::string>& args,
                   const std::string& stdout_path, bool read_only_stdout, bool one_stream) {
    started->captures_stdout = stdout_path.empty();
    // An empty stdout_path asks for capture in the program's own folder; a given path stays the
    // caller's to read.
    started->out_path = started->captures_stdout ? started->capture.path + "/stdout" : stdout_path;
    const std::vector<std::string> argv = tool_command(args);
    const std::string err_path = one_stream ? started->out_path : started->capture.path + "/stderr";
    started->pid = spawn_program(argv, started->out_path, err_path, read_only_stdout);
}

}  // namespace

// Returns while the tool is still running, so that a test can feed it through a pipe;
// finish_program has to follow.
void start_tool(started_program* started, const std::vector<std::string>& args) {
    start_program(started, args, "", false, false);
}

process_result finish_program(started_program* started) {
    process_result result{};
    // The wait comes first because the files are complete only once the program has ended.
    result.status = wait_program(started->pid);
    result.out = started->captures_stdout ? slurp(started->out_path) : "";
    result.err = slurp(started->capture.path + "/stderr");
    return result;
}

process_result run_tool(const std::vector<std::string>& args, const std::string& stdout_path) {
    started_program started;
    start_program(&started, args, stdout_path, false, false);
    return finish_program(&started);
}

process_result run_tool_one_stream(const std::vector<std::string>& args) {
    started_program started;
    start_program(&started, args, "", false, true);
    return finish_program(&started);
}

process_result run_tool_read_only_stdout(const std::vector<std::string>& args) {
    started_program started;
    // A path is given here, so stdout does not count as captured and the result's out is empty.
    start_program(&started, args, started.capture.path + "/read-only", true, false);
    return finish_program(&started);
}

#if !defined(_WIN32)
// Runs argv as it stands, without the launcher. A negative stdout_fd captures stdout in a file;
// otherwise the output goes to the caller's descriptor, which the caller reads, and out stays
// empty.
process_result run_program_on(const std::vector<std::string>& argv, int stdout_fd) {
    started_program started;
    started.captures_stdout = stdout_fd < 0;
    started.out_path = started.capture.path + "/stdout";
    started.pid = spawn_posix(argv, started.out_path, stdout_fd, started.capture.path + "/stderr", false);
    return finish_program(&started);
}
#endif

std::string dimensions(int width, int height, int maxval) {
    return "Width: " + std::to_string(width) + " Height: " + std::to_string(height) +
           " Maxval: " + std::to_string(maxval) + "\n";
}

// There is no space after the arrow: reading("a.pgm", 4, 3, 255) gives "Reading a.pgm ->Width: 4
// Height: 3 Maxval: 255" and a line end.
std::string reading(const std::string& path, int width, int height, int maxval) {
    return "Reading " + path + " ->" + dimensions(width, height, maxval);
}

std::string error_reading(const std::string& path) { return "\nError reading file " + path + "\n"; }

// These checks do not stop at the first mismatch, so a wrong status is reported together with the
// text that explains it.
void expect_run(const process_result& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}
