# Cross-builds the 32-bit Windows console program with Debian's mingw-w64:
#   cmake -S . -B build-win32 --toolchain cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(mingw_triplet i686-w64-mingw32)
# SSE2, which every Windows since 8 requires (and so every Windows that is
# still supported): the line-break scan takes 16 bytes a compare, and
# floating point leaves the x87 stack. (Stacks are realigned for it where a
# function needs it: GCC's default for this target, since Windows keeps them
# aligned to only 4 bytes.)
set(mingw_flags "-msse2 -mfpmath=sse")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
