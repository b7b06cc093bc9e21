#pragma once

#include <cstddef>
#include <cstdio>

// What differs between the systems the tool runs on, each behind one function.

// Puts standard output and standard error in binary mode, so that a line ends in a line feed
// alone on every system. Where either is a Windows console, that console shows the tool's UTF-8
// as such until the process exits: its output code page is UTF-8 for the run and put back at exit
// or on Ctrl+C, and each console stream is fully buffered (flushed at exit), so that no character
// reaches it split over two writes. Streams that are not a console keep their bytes and
// buffering. Called once, first thing in main.
void prepare_standard_streams();

// A buffer of `bytes` aligned to `alignment` (a power of two, at most 2 MiB), or null. Only
// release_aligned frees it.
void* allocate_aligned(std::size_t alignment, std::size_t bytes);
void release_aligned(void* buffer);

// Asks the system to back the buffer with huge pages. Only a hint: where there are none, or the
// system has no such hint, the buffer works the same with small pages.
void advise_huge_pages(void* buffer, std::size_t bytes);

// A stream of its own on the open file `descriptor`, reading from where the descriptor stands:
// it holds a duplicate, so that closing the stream leaves the descriptor open. Null, with errno
// set, where there is none.
std::FILE* open_descriptor(int descriptor);

// Whether this processor runs the AVX2 builds of the passes over a frame; asked once. False
// where the compiler builds none (another processor, another compiler).
bool runs_avx2();
