# Cross build for Windows with Debian's mingw-w64 (i686, posix thread model),
# linked statically into self-contained executables.
set(PELMARK_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
