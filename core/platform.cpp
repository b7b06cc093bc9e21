#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

#if defined(__MINGW32__)
// Paths reach the driver as typed: the MinGW start-up never expands wildcards in them.
extern "C" {
int _dowildcard = 0;
}
#endif

#if defined(_WIN32)
namespace {

// The console's output code page before the run, or 0 when the tool has not changed it.
UINT console_code_page = 0;

bool is_console(std::FILE* stream) {
    DWORD mode = 0;
    return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
}

// Whatever is still buffered is shown in UTF-8 before the code page goes back.
void restore_console_at_exit() {
    std::fflush(stdout);
    std::fflush(stderr);
    SetConsoleOutputCP(console_code_page);
}

// Runs on a thread of its own, which must not take the streams' locks; returning FALSE lets the
// default handler end the process.
BOOL WINAPI restore_console_on_break(DWORD) {
    SetConsoleOutputCP(console_code_page);
    return FALSE;
}

}  // namespace
#endif

void prepare_standard_streams() {
#if defined(_WIN32)
    // In text mode every "\n" would reach the file or pipe as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);

    // The manifest makes the process's code page UTF-8, not the console's: without this a console
    // shows the UTF-8 of a path in its own code page. Unbuffered, the C runtime writes a console
    // one byte per call, and a console in UTF-8 shows each byte of a split character as a
    // replacement character. The buffer holds the whole output: the command line, and so the two
    // paths, is at most 32767 UTF-16 units, three bytes of UTF-8 each.
    const bool out_console = is_console(stdout);
    const bool err_console = is_console(stderr);
    if (!out_console && !err_console) {
        return;
    }
    constexpr std::size_t console_buffer = std::size_t{1} << 17;
    if (out_console) {
        std::setvbuf(stdout, nullptr, _IOFBF, console_buffer);
    }
    if (err_console) {
        std::setvbuf(stderr, nullptr, _IOFBF, console_buffer);
    }
    const UINT before = GetConsoleOutputCP();
    if (before != 0 && before != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        console_code_page = before;
        std::atexit(restore_console_at_exit);
        SetConsoleCtrlHandler(restore_console_on_break, TRUE);
    }
#endif
}

void* allocate_aligned(std::size_t alignment, std::size_t bytes) {
    if (bytes == 0) {
        bytes = 1;  // a valid buffer for an empty request, as malloc may give
    }
#if defined(_WIN32)
    // Neither Microsoft's C runtime nor MinGW's has aligned_alloc.
    return _aligned_malloc(bytes, alignment);
#else
    // aligned_alloc wants a size that is a whole number of alignments.
    const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
    return std::aligned_alloc(alignment, rounded);
#endif
}

void release_aligned(void* buffer) {
#if defined(_WIN32)
    _aligned_free(buffer);
#else
    std::free(buffer);
#endif
}

void advise_huge_pages([[maybe_unused]] void* buffer, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (buffer != nullptr) {
        madvise(buffer, bytes, MADV_HUGEPAGE);
    }
#endif
}

std::FILE* open_descriptor(int descriptor) {
#if defined(_WIN32)
    const int copy = _dup(descriptor);
    std::FILE* stream = copy < 0 ? nullptr : _fdopen(copy, "rb");
#else
    const int copy = dup(descriptor);
    std::FILE* stream = copy < 0 ? nullptr : fdopen(copy, "rb");
#endif
    if (stream == nullptr && copy >= 0) {
        const int failure = errno;
#if defined(_WIN32)
        _close(copy);
#else
        close(copy);
#endif
        errno = failure;
    }
    return stream;
}

bool runs_avx2() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    static const bool runs = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return runs;
#else
    return false;
#endif
}
