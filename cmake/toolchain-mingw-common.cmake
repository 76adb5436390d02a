# Shared part of toolchain-mingw-i686.cmake and toolchain-mingw-x86_64.cmake.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${PELMARK_MINGW_ARCH})
set(_pelmark_triple ${PELMARK_MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER   ${_pelmark_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_pelmark_triple}-g++-posix)
set(CMAKE_RC_COMPILER  ${_pelmark_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_pelmark_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libstdc++/libgcc/libwinpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# The host's header-only libraries, and only those: /usr/include itself would
# pull glibc headers into the Windows build. A folder of links to them is
# put on the include path instead.
set(PELMARK_MINGW_HOSTINC ${CMAKE_BINARY_DIR}/mingw-hostinc)
if(NOT EXISTS ${PELMARK_MINGW_HOSTINC}/nlohmann)
  file(MAKE_DIRECTORY ${PELMARK_MINGW_HOSTINC})
  foreach(_entry nlohmann asio asio.hpp)
    if(EXISTS /usr/include/${_entry})
      file(CREATE_LINK /usr/include/${_entry} ${PELMARK_MINGW_HOSTINC}/${_entry} SYMBOLIC)
    endif()
  endforeach()
endif()
# Windows 10 is the oldest system the program runs on.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00 -isystem ${PELMARK_MINGW_HOSTINC}")

# Tests of both builds run under Wine, in the build's own prefix (scripts/wine-run.sh; a whole run is
# set up by scripts/test-windows.sh): x86_64 under the machine's wine64, i686 inside the private root
# of scripts/wine32-root.sh, which has Wine's 32-bit loader (and a CPU emulator where the machine runs
# no 32-bit code).
if(EXISTS /usr/lib/wine/wine64)
  get_filename_component(_pelmark_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_pelmark_root}/scripts/wine-run.sh;--dir;${CMAKE_BINARY_DIR}/wine")
endif()
