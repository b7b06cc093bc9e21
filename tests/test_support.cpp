#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "image/pgm_reader.h"

extern char** environ;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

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

std::string big_endian(const std::vector<std::uint16_t>& samples) {
    std::string bytes;
    for (std::uint16_t sample : samples) {
        bytes.push_back(static_cast<char>(sample >> 8));
        bytes.push_back(static_cast<char>(sample & 0xFF));
    }
    return bytes;
}

std::string pgm_frame(int width, int height, int maxval, const std::vector<std::uint16_t>& samples) {
    return "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n" + std::to_string(maxval) +
           "\n" + big_endian(samples);
}

std::FILE* stream_of(const std::string& bytes) {
    std::FILE* stream = std::tmpfile();
    if (stream == nullptr) {
        throw std::runtime_error("tmpfile failed");
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::rewind(stream);
    return stream;
}

read_outcome read_capturing(std::FILE* stream) {
    // The record holds what a previous use left in it, a stale buffer pointer included: a read
    // must set every field it promises, and a failed one must leave no buffer behind.
    static std::uint16_t stale_buffer[1];
    read_outcome outcome{};
    outcome.image = {-1, -1, -1, stale_buffer};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = dup(1);
    const int saved_err = dup(2);
    dup2(fileno(out), 1);
    dup2(fileno(err), 2);
    outcome.status = read_pgm(stream, &outcome.image);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    outcome.out = contents(out);
    outcome.err = contents(err);
    std::fclose(out);
    std::fclose(err);
    return outcome;
}

read_outcome read_bytes(const std::string& bytes) {
    std::FILE* stream = stream_of(bytes);
    read_outcome outcome = read_capturing(stream);
    std::fclose(stream);
    return outcome;
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "noisediff-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::string temp_dir::file(const std::string& name, const std::string& bytes) const {
    const std::string full = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << bytes;
    return full;
}

namespace {

void start_program(started_program* started, const std::string& program, const std::vector<std::string>& args,
                   const std::string& stdout_path, bool one_stream) {
    started->captures_stdout = stdout_path.empty();
    started->out_path = started->captures_stdout ? started->capture.path + "/stdout" : stdout_path;
    const std::string err_path = started->capture.path + "/stderr";

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, started->out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    if (one_stream) {
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    started->pid = pid;
}

}  // namespace

void start_tool(started_program* started, const std::vector<std::string>& args) {
    start_program(started, NOISEDIFF_BINARY, args, "", false);
}

process_result finish_program(started_program* started) {
    int wait_status = 0;
    waitpid(started->pid, &wait_status, 0);
    process_result result{};
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = started->captures_stdout ? slurp(started->out_path) : "";
    result.err = slurp(started->capture.path + "/stderr");
    return result;
}

process_result run_tool(const std::vector<std::string>& args, const std::string& stdout_path) {
    started_program started;
    start_program(&started, NOISEDIFF_BINARY, args, stdout_path, false);
    return finish_program(&started);
}

process_result run_tool_one_stream(const std::vector<std::string>& args) {
    started_program started;
    start_program(&started, NOISEDIFF_BINARY, args, "", true);
    return finish_program(&started);
}

std::string dimensions(int width, int height, int maxval) {
    return "Width: " + std::to_string(width) + " Height: " + std::to_string(height) +
           " Maxval: " + std::to_string(maxval) + "\n";
}

std::string reading(const std::string& path, int width, int height, int maxval) {
    return "Reading " + path + " ->" + dimensions(width, height, maxval);
}

std::string error_reading(const std::string& path) { return "\nError reading file " + path + "\n"; }

void expect_run(const process_result& r, int status, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}
