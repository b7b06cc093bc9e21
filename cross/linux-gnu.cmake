# Linux on another processor with Debian's cross compiler g++-<triple>; tests run under qemu-user
# with the target's libraries from /usr/<triple>. Included by the toolchain file of each target,
# which sets CMAKE_SYSTEM_PROCESSOR, noisediff_triple and noisediff_qemu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${noisediff_triple}-gcc)
set(CMAKE_CXX_COMPILER ${noisediff_triple}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${noisediff_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${noisediff_qemu} -L /usr/${noisediff_triple})
