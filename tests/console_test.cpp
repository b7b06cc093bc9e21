// What a Windows console shows of the tool's output. These cases need a console: a cross build's
// `console` test runs them in one (Wine under a pseudo-terminal); without one they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

std::string narrow(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr,
                        nullptr);
    return result;
}

// The lines of `text` as a console shows them; the last one is what follows the last line feed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream split(text + "\n");
    while (std::getline(split, line)) {
        lines.push_back(line);
    }
    return lines;
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

class Console : public testing::Test {
protected:
    void SetUp() override {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherit, OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info{};
        if (screen == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen, &info)) {
            if (std::getenv("NOISEDIFF_CONSOLE_REQUIRED") != nullptr) {
                FAIL() << "no console, where ctest's console test should have given one";
            }
            GTEST_SKIP() << "no console: a cross build's console test runs these in one";
        }
        width = info.dwSize.X;
        saved_code_page = GetConsoleOutputCP();
    }
    void TearDown() override {
        if (saved_code_page != 0) {
            SetConsoleOutputCP(saved_code_page);
        }
        if (screen != INVALID_HANDLE_VALUE) {
            CloseHandle(screen);
        }
    }

    // Runs the tool in the test's folder with stdout into the file `out` and stderr into `err`,
    // each on the console when empty, both into one file when the same.
    int run(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        const auto open = [&](const std::string& name) {
            return CreateFileW(wide(dir.path + "/" + name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        };
        const HANDLE out_handle = out.empty() ? screen : open(out);
        const HANDLE err_handle = err.empty() ? screen : err == out ? out_handle : open(err);
        EXPECT_NE(out_handle, INVALID_HANDLE_VALUE);
        EXPECT_NE(err_handle, INVALID_HANDLE_VALUE);
        std::vector<std::string> argv{NOISEDIFF_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        const int status = run_in_folder(argv, dir.path, nullptr, out_handle, err_handle);
        if (out_handle != screen) {
            CloseHandle(out_handle);
        }
        if (err_handle != screen && err_handle != out_handle) {
            CloseHandle(err_handle);
        }
        return status;
    }

    // Blanks the screen and puts the cursor home, in code page 437.
    void clear() {
        ASSERT_TRUE(SetConsoleOutputCP(437));
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        DWORD written = 0;
        FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, {0, 0},
                                    &written);
        SetConsoleCursorPosition(screen, {0, 0});
    }

    // The rows of the screen up to the cursor's, each without its trailing blanks.
    std::vector<std::string> rows() {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        std::vector<std::string> shown;
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            std::wstring row(static_cast<std::size_t>(width), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), {0, y}, &read);
            row.resize(read);
            row.erase(row.find_last_not_of(L' ') + 1);
            shown.push_back(narrow(row));
        }
        return shown;
    }

    temp_dir dir;
    HANDLE screen = INVALID_HANDLE_VALUE;
    SHORT width = 0;
    UINT saved_code_page = 0;
};

// Code page 437, the console's own in the United States, shows each byte of UTF-8 as a character
// of its own. With both streams on the console, or stderr alone, the console shows what a file
// gets, paths as typed, and is left in code page 437; stdout in a file gets the same bytes as
// with no console at all.
TEST_F(Console, ShowsPathsAsTypedAndPutsTheCodePageBack) {
    // "bias" with an a with an acute accent, "dark" in German, a euro sign: short enough for one
    // row each.
    const std::string odd = "bi\xC3\xA1s dunkel \xE2\x82\xAC.pgm";
    const std::vector<std::uint16_t> samples{1010, 990, 1003, 997, 1000, 1001};
    dir.file("a.pgm", pgm_frame(3, 2, 65535, samples));
    dir.file(odd, pgm_frame(3, 2, 65535, std::vector<std::uint16_t>(6, 1000)));
    const std::string bad =
        "d\xC3\xA9"
        "fekt \xE2\x82\xAC.pgm";
    dir.file(bad, "P2\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"a.pgm", odd}, {odd, bad}, {bad, "a.pgm"}, {odd, "missing.pgm"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const int status = run(args, "both.txt", "both.txt");
        const std::vector<std::string> both = lines_of(contents(dir.path + "/both.txt"));
        for (const std::string& line : both) {
            ASSERT_LT(wide(line).size(), static_cast<std::size_t>(width)) << "a line wider than the console";
        }
        EXPECT_EQ(run(args, "out.txt", "err.txt"), status);

        clear();
        EXPECT_EQ(run(args, "", ""), status);
        EXPECT_EQ(rows(), both);
        EXPECT_EQ(GetConsoleOutputCP(), 437u);

        clear();
        EXPECT_EQ(run(args, "screen_out.txt", ""), status);
        EXPECT_EQ(rows(), lines_of(contents(dir.path + "/err.txt")));
        EXPECT_EQ(contents(dir.path + "/screen_out.txt"), contents(dir.path + "/out.txt"));
        EXPECT_EQ(GetConsoleOutputCP(), 437u);
    }
}

}  // namespace
