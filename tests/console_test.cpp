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
            GTEST_SKIP() << "no console: ctest's console test runs these in one";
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

    // The rows that the tool writes on a blank screen, each without its trailing blanks, up to
    // the cursor's row.
    std::vector<std::string> shown(const std::vector<std::string>& args, int* status) {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(screen, &info);
        DWORD written = 0;
        FillConsoleOutputCharacterW(screen, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y, {0, 0},
                                    &written);
        SetConsoleCursorPosition(screen, {0, 0});
        *status = run_tool_in(args, screen);
        GetConsoleScreenBufferInfo(screen, &info);
        std::vector<std::string> rows;
        for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
            std::wstring row(static_cast<std::size_t>(width), L' ');
            DWORD read = 0;
            ReadConsoleOutputCharacterW(screen, row.data(), static_cast<DWORD>(width), {0, y}, &read);
            row.resize(read);
            row.erase(row.find_last_not_of(L' ') + 1);
            rows.push_back(narrow(row));
        }
        return rows;
    }

    // The lines that the tool writes into a file, both streams in one, as the console should show
    // them; the last one is what follows the last line feed.
    std::vector<std::string> filed(const std::vector<std::string>& args, int* status) {
        const std::string path = dir.path + "/both.txt";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        *status = run_tool_in(args, file);
        CloseHandle(file);
        std::ifstream in(path, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        std::vector<std::string> lines;
        std::string line;
        std::istringstream split(bytes.str() + "\n");
        while (std::getline(split, line)) {
            lines.push_back(line);
        }
        return lines;
    }

    // The tool in the test's folder, with stdout and stderr both on `output`.
    int run_tool_in(const std::vector<std::string>& args, HANDLE output) {
        std::vector<std::string> argv{NOISEDIFF_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_in_folder(argv, dir.path, nullptr, output, output);
    }

    temp_dir dir;
    HANDLE screen = INVALID_HANDLE_VALUE;
    SHORT width = 0;
    UINT saved_code_page = 0;
};

// Code page 437, the console's own in the United States, shows each byte of UTF-8 as a character
// of its own; the tool shows its paths as typed and leaves the console in that code page.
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
        int file_status = 0;
        const std::vector<std::string> lines = filed(args, &file_status);
        for (const std::string& line : lines) {
            ASSERT_LT(wide(line).size(), static_cast<std::size_t>(width)) << "a line wider than the console";
        }
        ASSERT_TRUE(SetConsoleOutputCP(437));
        int screen_status = 0;
        EXPECT_EQ(shown(args, &screen_status), lines);
        EXPECT_EQ(screen_status, file_status);
        EXPECT_EQ(GetConsoleOutputCP(), 437u);
    }
}

}  // namespace
