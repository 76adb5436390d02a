# pelmark_brotlidec: the brotli decoder that the embedded asset table uses at run time.
# - Host build: the system's libbrotlidec (pkg-config).
# - Windows cross builds: Debian ships no mingw build, so the real library is built here from
#   Debian's own source package, at the version Debian 12 released with. scripts/setup.sh adds the deb-src
#   entries `apt-get source` needs; apt checks the files against the signed archive index.
set(PELMARK_BROTLI_VERSION "1.0.9-2")
set(PELMARK_BROTLI_SOURCE_DIR "" CACHE PATH
    "an unpacked brotli source tree to build the Windows decoder from (default: fetched with apt-get source)")

if(NOT WIN32)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(PELMARK_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
  add_library(pelmark_brotlidec INTERFACE)
  target_link_libraries(pelmark_brotlidec INTERFACE PkgConfig::PELMARK_BROTLIDEC)
  return()
endif()

set(_brotli_src "${PELMARK_BROTLI_SOURCE_DIR}")
if(NOT _brotli_src)
  string(REGEX REPLACE "-[^-]*$" "" _brotli_upstream "${PELMARK_BROTLI_VERSION}")
  set(_brotli_parent "${CMAKE_BINARY_DIR}/_deps/brotli-${PELMARK_BROTLI_VERSION}")
  set(_brotli_src "${_brotli_parent}/brotli-${_brotli_upstream}")
  if(NOT EXISTS "${_brotli_src}/c/include/brotli/decode.h")
    message(STATUS "Fetching Debian's brotli source ${PELMARK_BROTLI_VERSION}")
    file(REMOVE_RECURSE "${_brotli_parent}")
    file(MAKE_DIRECTORY "${_brotli_parent}")
    execute_process(
      COMMAND apt-get source --only-source "brotli=${PELMARK_BROTLI_VERSION}"
      WORKING_DIRECTORY "${_brotli_parent}"
      RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
    if(NOT _rc EQUAL 0 OR NOT EXISTS "${_brotli_src}/c/include/brotli/decode.h")
      message(FATAL_ERROR "apt-get source brotli=${PELMARK_BROTLI_VERSION} failed (${_rc}): ${_err}\n"
                          "scripts/setup.sh adds the deb-src entries it needs; or pass "
                          "-DPELMARK_BROTLI_SOURCE_DIR=<unpacked brotli source>.")
    endif()
  endif()
endif()

file(GLOB _brotli_dec_sources "${_brotli_src}/c/common/*.c" "${_brotli_src}/c/dec/*.c")
add_library(pelmark_brotlidec STATIC ${_brotli_dec_sources})
target_include_directories(pelmark_brotlidec SYSTEM PUBLIC "${_brotli_src}/c/include")
set_target_properties(pelmark_brotlidec PROPERTIES C_STANDARD 99 C_VISIBILITY_PRESET hidden)
