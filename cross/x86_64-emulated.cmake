# Linux on an x86-64 processor with less than this machine's: this machine's compiler, and tests
# under qemu-x86_64 as the processor model noisediff_cpu, which must take the build of the second
# pass named by noisediff_square_build (the suite checks it). Included by the toolchain file of
# each model, which sets both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-x86_64 -cpu ${noisediff_cpu})
