#include "platform.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <malloc.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

#if defined(__MINGW32__)
// Paths reach the driver as typed: the MinGW start-up never expands wildcards in them.
extern "C" {
int _dowildcard = 0;
}
#endif

void prepare_standard_streams() {
#if defined(_WIN32)
    // In text mode every "\n" would reach the file or pipe as "\r\n".
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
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
