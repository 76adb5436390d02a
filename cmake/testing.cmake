# pelmark_gtest(<target> <label> [TIMEOUT <seconds>] [SERIAL_ON_WINE]): registers a GoogleTest binary's
# cases with CTest. SERIAL_ON_WINE: under wine64 the cases run alone (cases that time in-process
# budgets of a few hundred milliseconds, which Wine on a busy machine does not keep).
# - Host build: the cases are listed after the build, as usual (with a time limit a busy machine keeps).
# - Windows builds (i686 and x86_64): the cases run under Wine (the toolchain's emulator) and are listed
#   at test time (PRE_TEST), so that no Wine runs while building.
include(GoogleTest)
function(pelmark_gtest target label)
  cmake_parse_arguments(arg "SERIAL_ON_WINE" "TIMEOUT" "" ${ARGN})
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  set(props LABELS ${label})
  if(arg_TIMEOUT)
    list(APPEND props TIMEOUT ${arg_TIMEOUT})
  endif()
  # Listing the cases starts the program: on a busy machine that takes longer than CMake's 5 seconds.
  set(mode DISCOVERY_TIMEOUT 120)
  if(CMAKE_CROSSCOMPILING)
    list(APPEND mode DISCOVERY_MODE PRE_TEST)
    # A case ends with its program, not with the last process that holds the program's output (under
    # Wine a child's console host can outlive it).
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} --until-exit)
    if(arg_SERIAL_ON_WINE)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
  endif()
  gtest_discover_tests(${target} ${mode} PROPERTIES ${props})
endfunction()

# Whether the build can run its own test programs (the host, or the Windows builds under Wine).
if(NOT CMAKE_CROSSCOMPILING OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(PELMARK_RUNS_TESTS ON)
else()
  set(PELMARK_RUNS_TESTS OFF)
endif()
