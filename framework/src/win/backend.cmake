# The Windows backend's build settings, included by framework/CMakeLists.txt once pelmark_framework
# exists: the WebView2 SDK (restored from NuGet at configure time by scripts/restore-webview2.sh),
# the system libraries, and the loader DLL beside the program.
#
# Gives:
#   pelmark_webview2_sdk        INTERFACE target: the SDK's headers (plus our EventToken.h shim)
#   PELMARK_WEBVIEW2_LOADER     the WebView2Loader.dll of this build's architecture
#   pelmark_copy_webview2_loader(<target>)  copies the loader beside <target>'s executable (call it
#                               in the folder that makes <target>)
set(PELMARK_WEBVIEW2_DIR "" CACHE PATH
    "an already restored WebView2 SDK's build/native folder (default: restored into the build folder)")

set(_wv2_root "${CMAKE_CURRENT_LIST_DIR}/../../..")
set(_wv2_native "${PELMARK_WEBVIEW2_DIR}")
if(NOT _wv2_native)
  execute_process(
    COMMAND bash "${_wv2_root}/scripts/restore-webview2.sh" "${CMAKE_BINARY_DIR}/_deps/webview2"
    RESULT_VARIABLE _wv2_rc OUTPUT_VARIABLE _wv2_native ERROR_VARIABLE _wv2_err
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _wv2_rc EQUAL 0)
    message(FATAL_ERROR "Restoring the WebView2 SDK failed (${_wv2_rc}):\n${_wv2_err}")
  endif()
endif()
if(NOT EXISTS "${_wv2_native}/include/WebView2.h")
  message(FATAL_ERROR "No WebView2.h under ${_wv2_native}/include")
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(_wv2_arch x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
  set(_wv2_arch x86)
else()
  message(FATAL_ERROR "No WebView2 loader for the processor ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(PELMARK_WEBVIEW2_LOADER "${_wv2_native}/${_wv2_arch}/WebView2Loader.dll" CACHE INTERNAL "")
if(NOT EXISTS "${PELMARK_WEBVIEW2_LOADER}")
  message(FATAL_ERROR "No WebView2 loader at ${PELMARK_WEBVIEW2_LOADER}")
endif()

# The runtime version the SDK was made for: the environment options report it to the loader.
file(STRINGS "${_wv2_native}/include/WebView2EnvironmentOptions.h" _wv2_version_line
     REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
string(REGEX MATCH "L\"([0-9.]+)\"" _wv2_match "${_wv2_version_line}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "No runtime version in ${_wv2_native}/include/WebView2EnvironmentOptions.h")
endif()
message(STATUS "WebView2 SDK: ${_wv2_native} (runtime ${CMAKE_MATCH_1}, loader ${_wv2_arch})")

add_library(pelmark_webview2_sdk INTERFACE)
# The SDK's header includes "EventToken.h"; mingw-w64 ships it as eventtoken.h.
target_include_directories(pelmark_webview2_sdk SYSTEM INTERFACE
  "${CMAKE_CURRENT_LIST_DIR}/sdk" "${_wv2_native}/include")
target_compile_definitions(pelmark_webview2_sdk INTERFACE
  "PELMARK_WEBVIEW2_TARGET_VERSION=L\"${CMAKE_MATCH_1}\"")

# The permission kinds of Local Network Access: WebView2.h has them from SDK 1.0.4392-prerelease on
# (COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK and ..._LOOPBACK_NETWORK, new members of the enum whose
# last one in SDK 1.0.4314.35 is COREWEBVIEW2_PERMISSION_KIND_PERSISTENT_STORAGE, 13). NuGet serves no
# such SDK yet: for an SDK without them they are defined here under the header's own names, with the
# values that follow in the enum's order. A runtime that does not know them refuses them (logged).
file(STRINGS "${_wv2_native}/include/WebView2.h" _wv2_lna_kinds REGEX "COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK")
if(NOT _wv2_lna_kinds)
  target_compile_definitions(pelmark_webview2_sdk INTERFACE
    "COREWEBVIEW2_PERMISSION_KIND_LOCAL_NETWORK=COREWEBVIEW2_PERMISSION_KIND(14)"
    "COREWEBVIEW2_PERMISSION_KIND_LOOPBACK_NETWORK=COREWEBVIEW2_PERMISSION_KIND(15)")
endif()

target_link_libraries(pelmark_framework PRIVATE pelmark_webview2_sdk
  ole32 oleaut32 shell32 shlwapi user32 gdi32 dwmapi uuid)
target_compile_definitions(pelmark_framework PRIVATE UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

function(pelmark_copy_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PELMARK_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()

# Once every folder is read: the program gets the loader beside it, and both are kept in
# artifacts/windows/ of the build.
function(_pelmark_webview2_program)
  if(NOT TARGET pelmark)
    return()
  endif()
  set(_dest "${CMAKE_BINARY_DIR}/artifacts/windows")
  add_custom_target(pelmark_webview2_loader ALL
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "${PELMARK_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:pelmark>"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${_dest}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:pelmark>" "${PELMARK_WEBVIEW2_LOADER}" "${_dest}"
    DEPENDS pelmark
    COMMENT "WebView2Loader.dll beside pelmark.exe; both in artifacts/windows"
    VERBATIM)
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _pelmark_webview2_program)
