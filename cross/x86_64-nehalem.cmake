# Linux on x86-64 without AVX (Intel's Nehalem).
set(noisediff_cpu Nehalem)
set(noisediff_square_build portable)
include(${CMAKE_CURRENT_LIST_DIR}/x86_64-emulated.cmake)
