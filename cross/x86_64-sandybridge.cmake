# Linux on x86-64 with AVX but without AVX2 (Intel's Sandy Bridge). qemu does not emulate two of
# its features and would say so on stderr at every start, which the suite would see in the tool's
# output: they are left out.
set(noisediff_cpu SandyBridge,-x2apic,-tsc-deadline)
set(noisediff_square_build portable)
include(${CMAKE_CURRENT_LIST_DIR}/x86_64-emulated.cmake)
