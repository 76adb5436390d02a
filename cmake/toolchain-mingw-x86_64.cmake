# Cross build for Windows with Debian's mingw-w64 (x86_64, posix thread model),
# linked statically into self-contained executables.
set(PELMARK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
