# Cross-builds the 32-bit Windows console program with Debian's mingw-w64:
#   cmake -S . -B build-win32 --toolchain cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# SSE2, which every Windows since 8 requires (and so every Windows that is
# still supported): the line-break and CR scans take 16 bytes a compare, and
# floating point leaves the x87 stack. (Stacks are realigned for it where a
# function needs it: GCC's default for this target, since Windows keeps them
# aligned to only 4 bytes.)
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
# The program's AVX2 versions: Windows keeps the stack aligned to 16 bytes
# at most (4 for 32-bit code), and GCC may spill a 32-byte register with an
# aligned move, which faults where the slot is not aligned to 32. The
# assembler writes every vector move as an unaligned one, which costs
# nothing on an aligned address.
string(APPEND CMAKE_C_FLAGS_INIT " -Wa,-muse-unaligned-vector-move")
string(APPEND CMAKE_CXX_FLAGS_INIT " -Wa,-muse-unaligned-vector-move")
# One .exe that runs alone, without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# No link time in the PE header, so that two builds give the same bytes
# (the header's checksum, which the linker writes, follows from them), and
# release builds stripped by the linker itself, since strip would put a
# time stamp back.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
