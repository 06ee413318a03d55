# Cross-builds the 64-bit Windows console program with Debian's mingw-w64:
#   cmake -S . -B build-win64 --toolchain cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(mingw_triplet x86_64-w64-mingw32)
set(mingw_flags "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
