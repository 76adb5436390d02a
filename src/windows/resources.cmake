# pelmark_windows_resources(<target>): gives the Windows executable <target> its icon (icons/icon.ico),
# its application manifest and its version information, from pelmark.rc.in and pelmark.manifest.in.
# Product name, version and identifier are read from the compiled-in identity
# (app_settings/include/app_settings/settings.hpp), so the resources always say what the program says.
enable_language(RC)

# pelmark_read_identity(): sets identity_ProductName, identity_Version and identity_Identifier in the
# caller's scope from the compiled-in identity.
function(pelmark_read_identity)
  set(header "${PROJECT_SOURCE_DIR}/app_settings/include/app_settings/settings.hpp")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${header}")
  file(STRINGS "${header}" lines REGEX "^inline constexpr std::string_view k(ProductName|Version|Identifier) = ")
  foreach(line ${lines})
    if(line MATCHES "k([A-Za-z]+) = \"([^\"]*)\"")
      set(identity_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}" PARENT_SCOPE)
      set(found_${CMAKE_MATCH_1} TRUE)
    endif()
  endforeach()
  foreach(name ProductName Version Identifier)
    if(NOT found_${name})
      message(FATAL_ERROR "k${name} not found in ${header}")
    endif()
  endforeach()
endfunction()

function(pelmark_windows_resources target)
  pelmark_read_identity()
  # The numeric version of the resources: major, minor and patch of the semantic version, and 0.
  if(NOT identity_Version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)")
    message(FATAL_ERROR "the version ${identity_Version} does not start with major.minor.patch")
  endif()
  foreach(part ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
    if(part GREATER 65535)
      message(FATAL_ERROR "the version ${identity_Version} has a part above 65535")
    endif()
  endforeach()
  set(PELMARK_RES_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
  set(PELMARK_RES_VERSION4 "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
  set(PELMARK_RES_VERSION "${identity_Version}")
  set(PELMARK_RES_PRODUCT "${identity_ProductName}")
  set(PELMARK_RES_IDENTIFIER "${identity_Identifier}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(PELMARK_RES_FILE_NAME "${output_name}.exe")
  set(PELMARK_RES_ICON "${PROJECT_SOURCE_DIR}/icons/icon.ico")
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources")
  set(PELMARK_RES_MANIFEST "${dir}/${target}.manifest")
  configure_file("${PROJECT_SOURCE_DIR}/src/windows/pelmark.manifest.in" "${PELMARK_RES_MANIFEST}" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/src/windows/pelmark.rc.in" "${dir}/${target}.rc" @ONLY)
  target_sources(${target} PRIVATE "${dir}/${target}.rc")
  # windres does not see that the icon or the manifest changed.
  set_source_files_properties("${dir}/${target}.rc" PROPERTIES
    OBJECT_DEPENDS "${PELMARK_RES_ICON};${PELMARK_RES_MANIFEST}")
endfunction()
