# Linux on IBM Z, big-endian.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(noisediff_triple s390x-linux-gnu)
set(noisediff_qemu qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
