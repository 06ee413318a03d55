# What both Windows toolchain files share, for the mingw-w64 compilers of
# `mingw_triplet`, with the compile flags `mingw_flags` of that target (both
# set by the file that includes this one, which CMake may read more than
# once).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The program's AVX2 versions: Windows keeps the stack aligned to 16 bytes
# at most (4 for 32-bit code), and GCC may spill a 32-byte register with an
# aligned move, which faults where the slot is not aligned to 32. The
# assembler writes every vector move as an unaligned one, which costs
# nothing on an aligned address.
set(CMAKE_C_FLAGS_INIT "${mingw_flags} -Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "${mingw_flags} -Wa,-muse-unaligned-vector-move")
# One .exe that runs alone, without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# No link time in the PE header, so that two builds give the same bytes
# (the header's checksum, which the linker writes, follows from them), and
# release builds stripped by the linker itself, since strip would put a
# time stamp back.
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,--no-insert-timestamp")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
