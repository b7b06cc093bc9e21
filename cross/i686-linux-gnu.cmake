# Linux on 32-bit x86.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(noisediff_triple i686-linux-gnu)
set(noisediff_qemu qemu-i386)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
