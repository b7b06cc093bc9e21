# Linux on POWER, little-endian.
set(CMAKE_SYSTEM_PROCESSOR powerpc64le)
set(noisediff_triple powerpc64le-linux-gnu)
set(noisediff_qemu qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
